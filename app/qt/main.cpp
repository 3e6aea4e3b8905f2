// The program: the server window as the main window, the main loop until
// it is closed. Qt takes its own arguments first (-platform, -style, ...);
// the rest are the program's options, as the headless program has them:
// --port and --listen (and --config) apply here, and TLS (--tls-cert,
// --tls-key, --tls-port); --quiet and --log-format concern only the
// headless program's standard output. With TLS, SIGHUP loads the
// certificate and key again, as in the headless program (connections
// accepted afterwards get the new pair; a broken pair keeps the old one and
// says why); without TLS, SIGHUP keeps its default action.
#include <QApplication>
#include <QSocketNotifier>

#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "Options.h"
#include "frmServer.h"
#include "tvqNetTLS.h"
#include "tvqWebSocket_HTTPResponse.h"

namespace {

// Reads SIGHUP on the main loop: each signal (or several that came together)
// reloads the certificate and key. The signal must be blocked in every
// thread, so before Qt starts any.
std::unique_ptr<QSocketNotifier> ReloadOnHangUp(const sigset_t& aHangUp, TfrmServer& aForm) {
  const int descriptor = signalfd(-1, &aHangUp, SFD_CLOEXEC | SFD_NONBLOCK);
  if (descriptor < 0) {
    std::perror("signalfd");
    return nullptr;
  }
  auto notifier = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, [descriptor, &aForm] {
    signalfd_siginfo info;
    while (::read(descriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    aForm.ReloadTLS();
  });
  return notifier;
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);  // big blocks given back when freed, as in the headless program
  sigset_t hangUp;
  sigemptyset(&hangUp);
  sigaddset(&hangUp, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangUp, nullptr);
  QApplication application(argc, argv);
  const TParsedOptions parsed = tvqParseOptions(argc, argv);
  if (parsed.Exit) {
    std::fputs(parsed.Output.c_str(), stdout);
    std::fputs(parsed.Error.c_str(), stderr);
    return parsed.ExitCode;
  }
  if (parsed.Options.HashPassword) return tvqHashPasswordCommand(std::cin, std::cout, std::cerr);
  // A users file that cannot be used stops the program before the window.
  if (!parsed.Options.Access.UsersFile.empty()) {
    try {
      tvqReadUsersFile(parsed.Options.Access.UsersFile);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 2;
    }
  }
  // Nor does a certificate or key that cannot be used.
  if (!parsed.Options.TLS.CertFile.empty()) {
    try {
      TtvqTLSContext::Load(parsed.Options.TLS.CertFile, parsed.Options.TLS.KeyFile);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 2;
    }
  }
  TQtPlatform platform;
  tvqSetPlatform(&platform);
  tvqRegisterWebResources();
  // The settings reach the window logic before the window starts the server.
  const TProgramOptions& options = parsed.Options;
  TfrmServerWindow frmServer(platform, options.Port, options.Listen, [&options](TfrmServer& aForm) {
    aForm.SetTLS(options.TLS);
    aForm.SetTrafficLimits(options.Traffic);
    aForm.SetConnectionLimits(options.Connections);
    aForm.SetAccess(options.Access);
    aForm.SetMaxFilesPerRequest(options.MaxFilesPerRequest);
    aForm.SetDrainSeconds(options.DrainSeconds);
    aForm.SetReusePort(options.ReusePort);
    aForm.SetProtocolLimits(options.Protocol);
    aForm.SetMetrics(tvqProgramVersion(), tvqProgramCommit(), options.MetricsAddress, options.MetricsPort);
  });
  std::unique_ptr<QSocketNotifier> reload;
  if (!options.TLS.CertFile.empty())
    reload = ReloadOnHangUp(hangUp, frmServer.Form());
  else
    pthread_sigmask(SIG_UNBLOCK, &hangUp, nullptr);  // Qt's threads keep it blocked: the main thread takes it
  frmServer.show();
  return application.exec();
}
