// Tickerhall's server as the benchmark meets it: the quote table bound to
// the dataset sub-protocol on a loopback port, without the ticker (the
// reference server has none), events on the library's event loop as in
// the program. Prints "port N" once listening; SIGTERM or SIGINT end it.
//   bench_server [PORT] [--tls-cert FILE --tls-key FILE]
// With a certificate and key, the port speaks TLS.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "tvqNetTLS.h"
#include "tvqWebSocket_Platform.h"
#include "tvqWebSocket_Protocol_Dataset_Server.h"
#include "tvqWebSocket_Server.h"
#include "uDMQuotes.h"

int main(int argc, char** argv) {
  int port = 0;
  std::string certFile, keyFile;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--tls-cert" && i + 1 < argc) certFile = argv[++i];
    else if (argument == "--tls-key" && i + 1 < argc) keyFile = argv[++i];
    else port = std::atoi(argv[i]);
  }
  if (certFile.empty() != keyFile.empty()) {
    std::fprintf(stderr, "bench_server: --tls-cert and --tls-key go together\n");
    return 2;
  }
  std::shared_ptr<TtvqTLSContext> tls;
  if (!certFile.empty()) {
    try {
      tls = TtvqTLSContext::Load(certFile, keyFile);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "bench_server: %s\n", error.what());
      return 2;
    }
  }

  const int signalFd = tvqStopSignalDescriptor();  // before any thread exists
  TtvqEventLoop loop;
  tvqSetPlatform(&loop);
  TDMQuotes quotes;
  TtvqWebSocketServer server;
  TtvqWSPServer_Dataset dataset;
  dataset.SetDataSet(&quotes.cdsQuotes);
  server.SetPort(port);
  // One binding, so no TLSPorts: with a context set, every port speaks TLS.
  if (tls) server.SetTLS(tls);
  TNetSocketHandle& binding = server.Bindings().Add();
  binding.IP = "127.0.0.1";
  dataset.SetServer(&server);
  server.SetActive(true);
  quotes.FillQuotes();
  std::printf("port %d\n", binding.Port);
  std::fflush(stdout);
  std::thread stopper = tvqQuitOnStopSignal(loop, signalFd);
  loop.Run();
  server.SetActive(false);
  dataset.SetDataSet(nullptr);
  stopper.join();
  return 0;
}
