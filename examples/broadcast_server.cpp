// A WebSocket broadcast server: every text message a client sends goes to
// every connected client, the sender included.
//   broadcast_server [PORT]
// Listens on 127.0.0.1 (PORT 0 or none: a free port, printed once
// listening); Ctrl-C or SIGTERM end it.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tvqVersion.h"
#include "tvqWebSocket_Platform.h"
#include "tvqWebSocket_Server.h"

int main(int argc, char** argv) {
  // Blocks the stop signals, so it comes before any thread is started.
  const int stopSignal = tvqStopSignalDescriptor();
  // The server raises its events on this loop's thread (the main thread).
  TtvqEventLoop loop;
  tvqSetPlatform(&loop);

  TtvqWebSocketServer server;
  server.OnConnect = [](TtvqWSConnection* aClient) {
    std::printf("%s:%d connected\n", aClient->IP().c_str(), aClient->Port());
    std::fflush(stdout);
  };
  server.OnMessage = [&server](TtvqWSConnection*, const std::string& aText) { server.Broadcast(aText); };

  server.SetPort(argc > 1 ? std::atoi(argv[1]) : 0);
  TNetSocketHandle& binding = server.Bindings().Add();
  binding.IP = "127.0.0.1";
  server.SetActive(true);  // throws when the port cannot be bound
  std::printf("broadcast_server (Tickerhall %s) listening on ws://127.0.0.1:%d/\n", tvqLibraryVersion().c_str(),
              binding.Port);
  std::fflush(stdout);

  std::thread stopper = tvqQuitOnStopSignal(loop, stopSignal);
  loop.Run();
  server.SetActive(false);
  stopper.join();
  return 0;
}
