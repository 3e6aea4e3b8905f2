// The headless front end: the server window's logic without a window. The
// log lines go to standard output, one per line, timestamped (text or JSON,
// --log-format); an error's message goes to standard error and the program
// goes on. The main-thread queue and the timer run on the library's event
// loop. SIGINT and SIGTERM stop it cleanly: timer off, server off, every
// thread joined, exit code 0; the stop first tells the clients to reconnect
// (1001 "Going Away") and waits up to --drain-seconds for them, and a second
// SIGINT or SIGTERM during that wait drops them at once. Under systemd
// (Type=notify) it reports READY=1 once listening, STOPPING=1 when the stop
// begins, and WATCHDOG=1 from the main loop when the unit asks for the
// watchdog. With TLS, SIGHUP loads the certificate and key
// again (without TLS it keeps its default action). A server that cannot
// start (its port taken, say) ends the program with exit code 1; a bad
// option, or a certificate and key that cannot be used, with 2.
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <thread>

#include "LogLine.h"
#include "Options.h"
#include "fServer.h"
#include "tvqWebSocket_HTTPResponse.h"

namespace {

// Where the program listens, for its first line: "port 5413 on every
// address: open http://localhost:5413/", with a TLS port "...; TLS on port
// 5414: open https://localhost:5414/", and with TLS on the one port
// "port 5413 on every address, TLS: open https://localhost:5413/".
std::string ListeningOn(const TProgramOptions& aOptions) {
  const std::string first = aOptions.Listen.empty() ? "localhost" : aOptions.Listen.front();
  const std::string host = first.find(':') != std::string::npos ? "[" + first + "]" : first;
  const auto open = [&host](bool aTLS, int aPort) {
    return std::string(aTLS ? "https://" : "http://") + host + ":" + std::to_string(aPort) + "/";
  };
  std::string text = "port " + std::to_string(aOptions.Port);
  if (aOptions.Listen.empty()) text += " on every address";
  else {
    text += " on";
    for (const std::string& address : aOptions.Listen) text += " " + address;
  }
  const bool tlsOnly = !aOptions.TLS.CertFile.empty() && aOptions.TLS.Port == 0;
  text += std::string(tlsOnly ? ", TLS" : "") + ": open " + open(tlsOnly, aOptions.Port);
  if (aOptions.TLS.Port != 0)
    text += "; TLS on port " + std::to_string(aOptions.TLS.Port) + ": open " + open(true, aOptions.TLS.Port);
  return text;
}

// With TLS: blocks SIGHUP in the calling thread, and so in every thread it
// starts afterwards, and returns a descriptor that becomes readable when it
// arrives. Without TLS: -1, and SIGHUP keeps its default action.
int ReloadSignalDescriptor(bool aTLS) {
  if (!aTLS) return -1;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The thread that waits for the signals: the first stop signal quits the
// loop, a second one runs aStopAgain there and then (it must be safe on any
// thread); each SIGHUP runs aReload on the main thread. It ends when aDone
// becomes readable; join it then.
std::thread WaitForSignals(TtvqEventLoop& aLoop, int aStop, int aReloadSignal, int aDone,
                           std::function<void()> aReload, std::function<void()> aStopAgain) {
  return std::thread([&aLoop, aStop, aReloadSignal, aDone, reload = std::move(aReload),
                      again = std::move(aStopAgain)] {
    pollfd waits[3] = {{aStop, POLLIN, 0}, {aDone, POLLIN, 0}, {aReloadSignal, POLLIN, 0}};  // -1: not polled
    bool stopping = false;
    for (;;) {
      if (::poll(waits, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (waits[1].revents != 0) break;
      if (waits[0].revents != 0) {
        signalfd_siginfo info;
        [[maybe_unused]] const ssize_t got = ::read(aStop, &info, sizeof info);
        if (stopping) again();
        else aLoop.Queue([&aLoop] { aLoop.Quit(); });
        stopping = true;
      }
      if (waits[2].revents != 0) {
        // SIGHUPs that came together make one reload.
        signalfd_siginfo info;
        while (::read(aReloadSignal, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        aLoop.Queue(reload);
      }
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Large blocks (a client's big message, its parsed text) are mapped of
  // their own and given back when freed: glibc's moving threshold would
  // otherwise keep them in the heap after the first few were freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const TParsedOptions parsed = tvqParseOptions(argc, argv);
  if (parsed.Exit) {
    std::fputs(parsed.Output.c_str(), stdout);
    std::fputs(parsed.Error.c_str(), stderr);
    return parsed.ExitCode;
  }
  const TProgramOptions& options = parsed.Options;
  if (options.HashPassword) return tvqHashPasswordCommand(std::cin, std::cout, std::cerr);

  const int signalFd = tvqStopSignalDescriptor();  // before any thread exists
  const int reloadFd = ReloadSignalDescriptor(!options.TLS.CertFile.empty());
  std::signal(SIGPIPE, SIG_IGN);

  TtvqEventLoop loop;
  tvqSetPlatform(&loop);
  tvqRegisterWebResources();

  const auto sink = [&options](std::FILE* aStream, const char* aLevel, bool aQuiet) {
    return [&options, aStream, aLevel, aQuiet](const std::string& aText) {
      if (aQuiet) return;
      const std::string line =
          tvqFormatLogLine(options.LogFormat, std::chrono::system_clock::now(), aLevel, aText) + "\n";
      std::fputs(line.c_str(), aStream);
      std::fflush(aStream);
    };
  };
  const auto notice = sink(stdout, "notice", options.Quiet);
  TfrmServer frmServer(loop, sink(stdout, "info", options.Quiet), sink(stderr, "error", false), options.Port,
                       options.Listen);
  loop.OnException = [&frmServer](std::exception_ptr aError) { frmServer.ShowError(aError); };
  frmServer.SetTrafficLimits(options.Traffic);
  frmServer.SetConnectionLimits(options.Connections);
  frmServer.SetProtocolLimits(options.Protocol);
  frmServer.SetMaxFilesPerRequest(options.MaxFilesPerRequest);
  // A users file, a certificate or a key that cannot be used stops the
  // program before it serves.
  try {
    frmServer.SetTLS(options.TLS);
    frmServer.SetAccess(options.Access);
    frmServer.SetMetrics(tvqProgramVersion(), tvqProgramCommit(), options.MetricsAddress, options.MetricsPort);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }

  frmServer.SetDrainSeconds(options.DrainSeconds);
  frmServer.SetReusePort(options.ReusePort);
  const int signalsDone = ::eventfd(0, EFD_CLOEXEC);
  std::thread stopper = WaitForSignals(
      loop, signalFd, reloadFd, signalsDone, [&frmServer] { frmServer.ReloadTLS(); },
      [&frmServer] { frmServer.WSServer.CutDrainShort(); });

  int exitCode = 0;
  loop.Queue([&] {
    frmServer.FormCreate();
    if (frmServer.WSServer.Active()) {
      notice("Tickerhall " + tvqProgramVersion() + " listening on " + ListeningOn(options));
      sd_notify(0, "READY=1");
      // Pinged from the main loop, so that a main thread that hangs stops them.
      std::uint64_t watchdogUsec = 0;
      if (sd_watchdog_enabled(0, &watchdogUsec) > 0)
        loop.StartTimer(static_cast<int>(std::max<std::uint64_t>(watchdogUsec / 2000, 1)),
                        [] { sd_notify(0, "WATCHDOG=1"); });
      return;
    }
    // The error has been reported: nothing to serve.
    exitCode = 1;
    loop.Quit();
  });
  loop.Run();
  if (exitCode == 0) sd_notify(0, "STOPPING=1");
  frmServer.Run(&TfrmServer::btnStopClick);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(signalsDone, &one, sizeof one);
  stopper.join();
  ::close(signalsDone);
  ::close(signalFd);
  if (reloadFd >= 0) ::close(reloadFd);
  return exitCode;
}
