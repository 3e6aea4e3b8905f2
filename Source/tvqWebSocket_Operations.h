// Public: what a monitoring system asks a server for. The answers to
// "/metrics", "/healthz" and "/readyz" (written whole, with a length, and
// closed), and TtvqOperationsServer: a listener of their own, on an address
// apart from the public port, that answers those three paths, 404 to
// anything else, and speaks no WebSocket.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tvqNetCustomTCPServer.h"
#include "tvqWebSocket_Request.h"

// "HTTP/1.1 <status> <reason>" with the body, its type and length, no
// caching, Connection: close, and aServer as the Server header.
std::string tvqOperationsAnswer(int aStatus, std::string_view aContentType, std::string_view aBody,
                                std::string_view aServer);
// A status without a body (404 Not Found, 503 Service Unavailable).
std::string tvqOperationsStatusAnswer(int aStatus, std::string_view aServer);

class TtvqOperationsServer {
 public:
  // aAnswer makes the whole answer to one of the paths; it runs on the
  // asking connection's thread.
  explicit TtvqOperationsServer(std::function<std::string(TtvqOperationsPath)> aAnswer,
                                std::string aServer = "tvqWebSockets");
  ~TtvqOperationsServer();
  TtvqOperationsServer(const TtvqOperationsServer&) = delete;
  TtvqOperationsServer& operator=(const TtvqOperationsServer&) = delete;

  // Listens on aAddress (an IPv4 or IPv6 address) and aPort (0: one the
  // system picks); throws what binding throws.
  void Start(const std::string& aAddress, int aPort);
  void Stop();
  bool Active() const { return FTCP.Active(); }
  // The port listened on.
  int Port() const;

 private:
  void Execute(TNetContext& aContext);
  std::function<std::string(TtvqOperationsPath)> FAnswer;
  std::string FServer;
  TNetTCPServer FTCP;
};
