// The benchmark's load generator: many WebSocket clients on one epoll
// thread, speaking the dataset sub-protocol as a browser does (masked
// frames, the connect sequence, subscribe, record edits). One scenario per
// run; the result is one line "result key=value ..." on standard output.
//
//   bench_loadgen --port P --pid SERVER_PID --scenario fanout|steady|idle|connect|handshake
//                 [--clients N] [--edits K] [--rate R] [--seconds S] [--tls [--ca FILE]]
//
// fanout:  N subscribers, one writer sends K edits as fast as the server
//          takes them; each edit carries its sequence number and send time
//          in NAME, so every receipt gives a latency.
// steady:  N subscribers, R edits per second for S seconds, each sent when
//          it is due.
// idle:    N subscribed, silent clients for S seconds.
// connect: N clients, at most 50 connecting at a time, each until its end
//          marker.
// handshake (TLS only): the server's CPU per TLS handshake, full (fresh
//          sessions) and resumed (every connection offers the session a
//          warm-up connection was given), N of each, 4 at a time, each
//          closed once its handshake is done (close_notify, then waiting
//          for the server to close).
//
// --tls: every client speaks TLS first (TLS 1.2 or 1.3, ALPN http/1.1, SNI
// localhost), through OpenSSL over memory buffers, so the socket reads stay
// as in plain, kernel timestamps included. The certificate is not checked
// unless --ca names the CA to trust (then the name must be localhost):
// checking costs the client, not the server. The handshake is part of
// connecting.
//
// A latency ends when the message reaches the client's socket (the
// kernel's receive timestamp); gen_p50_ms and gen_p99_ms also count the
// time until this one thread, serving every client, read it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point kStart = Clock::now();

std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - kStart).count();
}

std::int64_t Microseconds(const timespec& aTime) { return std::int64_t{aTime.tv_sec} * 1000000 + aTime.tv_nsec / 1000; }

// Wall-clock microseconds: the clock of the kernel's receive timestamps,
// which edits carry as their send time.
std::int64_t WallUs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return Microseconds(now);
}

// ---- the server's CPU time and memory

// The kernel's CPU clock of the whole process (every thread, ended ones
// too), in nanoseconds: /proc counts in 10 ms ticks, too coarse for a few
// hundred handshakes. /proc when that clock cannot be read.
double ProcessCpuSeconds(int aPid) {
  clockid_t clock{};
  timespec used{};
  if (clock_getcpuclockid(aPid, &clock) == 0 && clock_gettime(clock, &used) == 0)
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
  std::ifstream stat("/proc/" + std::to_string(aPid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long ProcessRssKiB(int aPid) {
  std::ifstream status("/proc/" + std::to_string(aPid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---- frames

std::string MaskedText(const std::string& aText) {
  std::string frame;
  frame.reserve(aText.size() + 14);
  frame += static_cast<char>(0x81);
  const std::size_t n = aText.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  const unsigned char key[4] = {0x37, 0xFA, 0x21, 0x3D};
  frame.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(aText[i] ^ key[i % 4]);
  return frame;
}

struct Client {
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { SSL_free(ssl); }

  int fd = -1;
  bool open = false;        // handshake answered
  bool synced = false;      // end marker of the connect sequence seen
  bool subscribed = false;  // subscribe reply seen
  std::int64_t started = 0, syncedAt = 0;
  std::string in, out;      // with TLS: plaintext in, ciphertext out
  std::size_t received = 0;  // record messages counted by the scenario
  std::int64_t arrivedUs = 0;  // kernel receive time of the last read (wall clock)
  bool peerClosed = false;   // the socket read its end, or failed

  // TLS only.
  SSL* ssl = nullptr;
  std::string plainOut;        // plaintext written before the handshake ended
  bool tlsDone = false;        // the handshake is done on this side
  bool reused = false;         // the server resumed the offered session
  bool handshakeOnly = false;  // no WebSocket: closes once the handshake is done
  bool waitTicket = false;     // ... and a session ticket came
  bool ticketSeen = false;
  bool closing = false;        // close_notify sent; what comes now is dropped
  bool finished = false;       // the server closed too; the socket is closed
};

// The newest session a server gave (a ticket), kept for resumption.
SSL_SESSION* gLatestSession = nullptr;

int KeepSession(SSL* aSSL, SSL_SESSION* aSession) {
  if (auto* client = static_cast<Client*>(SSL_get_app_data(aSSL))) client->ticketSeen = true;
  SSL_SESSION_free(gLatestSession);
  gLatestSession = aSession;
  return 1;  // the reference is ours
}

// The TLS client context: the cost of checking the certificate falls on
// the client, so without a CA it is not checked.
SSL_CTX* NewClientTLS(const std::string& aCAFile, bool aKeepSessions) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  static const unsigned char kALPN[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(context, kALPN, sizeof kALPN - 1);
  if (!aCAFile.empty()) {
    if (SSL_CTX_load_verify_locations(context, aCAFile.c_str(), nullptr) != 1) {
      std::fprintf(stderr, "bench_loadgen: %s: cannot be loaded as a CA\n", aCAFile.c_str());
      std::exit(2);
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  } else {
    // Unchecked means not even built: OpenSSL would otherwise still walk
    // the chain and record why it is untrusted.
    SSL_CTX_set_cert_verify_callback(context, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
  }
  if (aKeepSessions) {
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, KeepSession);
  }
  return context;
}

class LoadGenerator {
 public:
  // aTLS (not owned; null: plain) is the client context every connection uses.
  LoadGenerator(int aPort, const std::string& aScenario, SSL_CTX* aTLS, bool aVerify)
      : FPort(aPort), FEpoll(epoll_create1(EPOLL_CLOEXEC)), FScenario(aScenario), FTLS(aTLS), FVerify(aVerify) {}

  std::function<void(Client&, const std::string&)> OnText;
  std::vector<std::unique_ptr<Client>> clients;
  std::size_t finished = 0;  // handshake-only clients done
  // What the first TLS handshake negotiated: " tls=... cipher=... group=...".
  std::string tlsInfo;

  // A client connecting; with TLS, aResume is the session it offers and
  // aHandshakeOnly makes it close after the handshake instead of upgrading.
  Client& Open(SSL_SESSION* aResume = nullptr, bool aHandshakeOnly = false) {
    auto client = std::make_unique<Client>();
    client->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(client->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The kernel stamps what arrives, so a latency ends when the bytes reach
    // the client's socket, not when this one thread gets round to them.
    ::setsockopt(client->fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(FPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(client->fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    client->started = NowUs();
    const char* request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://127.0.0.1\r\n"
        "Sec-WebSocket-Protocol: dataset.tvq.tickerhall\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (FTLS) {
      client->ssl = SSL_new(FTLS);
      BIO* in = BIO_new(BIO_s_mem());
      BIO* out = BIO_new(BIO_s_mem());
      BIO_set_mem_eof_return(in, -1);  // no bytes yet is not the end
      SSL_set_bio(client->ssl, in, out);
      SSL_set_connect_state(client->ssl);
      SSL_set_tlsext_host_name(client->ssl, "localhost");
      if (FVerify && SSL_set1_host(client->ssl, "localhost") != 1) std::abort();
      SSL_set_app_data(client->ssl, client.get());
      if (aResume) {
        // A copy each: a connection given a new ticket marks the session it
        // resumed as spent, which would end resumption for the rest.
        SSL_SESSION* copy = SSL_SESSION_dup(aResume);
        SSL_set_session(client->ssl, copy);
        SSL_SESSION_free(copy);
      }
      client->handshakeOnly = aHandshakeOnly;
      if (!aHandshakeOnly) client->plainOut = request;
      PumpTLS(*client);  // the ClientHello, sent once the socket is connected
    } else {
      client->out = request;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLET;  // edge-triggered: no wake-up per writable socket
    event.data.ptr = client.get();
    epoll_ctl(FEpoll, EPOLL_CTL_ADD, client->fd, &event);
    clients.push_back(std::move(client));
    return *clients.back();
  }

  void Send(Client& aClient, const std::string& aText) {
    if (aClient.ssl) WriteTLS(aClient, MaskedText(aText));
    else aClient.out += MaskedText(aText);
    Flush(aClient);
  }

  // Runs until aDone holds or aTimeoutMs pass; false on time-out.
  bool RunUntil(const std::function<bool()>& aDone, int aTimeoutMs) {
    const std::int64_t deadline = NowUs() + std::int64_t{aTimeoutMs} * 1000;
    epoll_event events[256];
    while (!aDone()) {
      const std::int64_t left = deadline - NowUs();
      if (left <= 0) return false;
      // Waits no longer than until the next paced send is due, so that
      // sends go out on time and not only when traffic wakes this thread.
      std::int64_t wait = std::min<std::int64_t>(left, 20000);
      if (NextDueUs) wait = std::clamp<std::int64_t>(NextDueUs() - NowUs(), 0, wait);
      const int n = epoll_wait(FEpoll, events, 256, static_cast<int>((wait + 999) / 1000));
      for (int i = 0; i < n; ++i) {
        Client& client = *static_cast<Client*>(events[i].data.ptr);
        if (events[i].events & EPOLLOUT) Flush(client);
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Read(client);
      }
      if (OnIdle) OnIdle();
    }
    return true;
  }
  std::function<void()> OnIdle;
  // When the next paced send is due (NowUs time), if anything is paced.
  std::function<std::int64_t()> NextDueUs;

 private:
  void Flush(Client& aClient) {
    while (!aClient.out.empty()) {
      const ssize_t n = ::send(aClient.fd, aClient.out.data(), aClient.out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      aClient.out.erase(0, static_cast<std::size_t>(n));
    }
  }

  void Read(Client& aClient) {
    char buffer[65536];
    while (true) {
      iovec part{buffer, sizeof buffer};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(aClient.fd, &message, 0);
      if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) aClient.peerClosed = true;
        break;
      }
      if (!aClient.ssl) aClient.in.append(buffer, static_cast<std::size_t>(n));
      else if (!aClient.closing) BIO_write(SSL_get_rbio(aClient.ssl), buffer, static_cast<int>(n));
      aClient.arrivedUs = WallUs();
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec stamp{};
          std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
          aClient.arrivedUs = Microseconds(stamp);
        }
      // A short read took everything the socket had; the next arrival
      // raises a new edge. A closing client reads on to see the end, which
      // may have come with the last bytes.
      if (static_cast<std::size_t>(n) < sizeof buffer && !aClient.closing) break;
    }
    if (aClient.ssl) {
      if (!aClient.closing) {
        PumpTLS(aClient);
        Flush(aClient);  // the handshake's answers: the socket raises no new writable edge for them
      }
      if (aClient.handshakeOnly) {
        CloseAfterHandshake(aClient);
        return;
      }
    }
    if (!aClient.open) {
      const std::size_t end = aClient.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      aClient.open = true;
      aClient.in.erase(0, end + 4);
    }
    std::size_t at = 0;
    while (aClient.in.size() - at >= 2) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(aClient.in.data() + at);
      std::uint64_t length = bytes[1] & 0x7F;
      std::size_t header = 2;
      if (length == 126) {
        if (aClient.in.size() - at < 4) break;
        length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
        header = 4;
      } else if (length == 127) {
        if (aClient.in.size() - at < 10) break;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | bytes[2 + i];
        header = 10;
      }
      if (aClient.in.size() - at < header + length) break;
      if ((bytes[0] & 0x0F) == 1 && OnText) OnText(aClient, aClient.in.substr(at + header, length));
      at += header + length;
    }
    aClient.in.erase(0, at);
  }

  // Runs the session on what came: the handshake, then the plaintext into
  // in; what OpenSSL has to send goes to out.
  void PumpTLS(Client& aClient) {
    if (!aClient.tlsDone) {
      const int result = SSL_do_handshake(aClient.ssl);
      if (result == 1) {
        aClient.tlsDone = true;
        aClient.reused = SSL_session_reused(aClient.ssl) == 1;
        if (tlsInfo.empty()) {
          const int group = SSL_get_negotiated_group(aClient.ssl);
          tlsInfo = std::string(" tls=") + SSL_get_version(aClient.ssl) + " cipher=" + SSL_get_cipher_name(aClient.ssl) +
                    " group=" + (group > 0 ? OBJ_nid2sn(group) : "none");
        }
        if (!aClient.plainOut.empty()) {
          WriteTLS(aClient, aClient.plainOut);
          aClient.plainOut.clear();
        }
      } else {
        Settle(aClient, result);
      }
    }
    if (aClient.tlsDone) {
      char buffer[65536];
      int n;
      while ((n = SSL_read(aClient.ssl, buffer, sizeof buffer)) > 0) aClient.in.append(buffer, static_cast<std::size_t>(n));
      Settle(aClient, n);
    }
    TakeCiphertext(aClient);
  }

  void WriteTLS(Client& aClient, const std::string& aPlain) {
    if (!aClient.tlsDone) {
      aClient.plainOut += aPlain;
      return;
    }
    // Into a memory buffer, so it is taken whole.
    const int result = SSL_write(aClient.ssl, aPlain.data(), static_cast<int>(aPlain.size()));
    if (result <= 0) Settle(aClient, result);
    TakeCiphertext(aClient);
  }

  void TakeCiphertext(Client& aClient) {
    BIO* out = SSL_get_wbio(aClient.ssl);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    if (n <= 0) return;
    aClient.out.append(data, static_cast<std::size_t>(n));
    (void)BIO_reset(out);
  }

  // A step that wants more bytes waits for them; anything else ends the
  // run, since the figures would not count what they claim to.
  void Settle(Client& aClient, int aResult) {
    const int error = SSL_get_error(aClient.ssl, aResult);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
    std::string reason = error == SSL_ERROR_ZERO_RETURN ? "the server closed the session" : "";
    if (const unsigned long code = ERR_get_error()) reason = ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "";
    if (const long verify = SSL_get_verify_result(aClient.ssl); verify != X509_V_OK)
      reason += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    std::fprintf(stderr, "bench_loadgen: TLS: %s\n", reason.empty() ? "error" : reason.c_str());
    std::printf("result scenario=%s error=tls\n", FScenario.c_str());
    std::exit(1);
  }

  // A handshake-only client sends close_notify once its handshake is done
  // (and, when asked, a ticket came), then waits for the server to close.
  void CloseAfterHandshake(Client& aClient) {
    if (aClient.finished) return;
    if (!aClient.closing) {
      if (aClient.peerClosed) {
        std::fprintf(stderr, "bench_loadgen: the server closed during the TLS handshake\n");
        std::printf("result scenario=%s error=tls\n", FScenario.c_str());
        std::exit(1);
      }
      if (!aClient.tlsDone || (aClient.waitTicket && !aClient.ticketSeen)) return;
      SSL_shutdown(aClient.ssl);
      TakeCiphertext(aClient);
      aClient.closing = true;
      Flush(aClient);
      if (aClient.out.empty()) ::shutdown(aClient.fd, SHUT_WR);
    }
    if (aClient.peerClosed) {
      ::close(aClient.fd);
      SSL_free(aClient.ssl);
      aClient.ssl = nullptr;
      aClient.finished = true;
      ++finished;
    }
  }

  int FPort;
  int FEpoll;
  std::string FScenario;
  SSL_CTX* FTLS;
  bool FVerify;
};

std::string Edit(std::int64_t aSequence) {
  char name[40];
  std::snprintf(name, sizeof name, "s%lld t%lld", static_cast<long long>(aSequence), static_cast<long long>(WallUs()));
  return std::string(R"({"jsonrpc":"2.0", "result":{"method":"tvq@dataset","channel":"tvq@dataset@update","dataset":{"ID":)") +
         std::to_string(aSequence % 20 + 1) + R"(,"NAME":")" + name + R"("}}})";
}

const char* kSubscribe =
    R"({"jsonrpc":"2.0", "method":"tvq@subscribe", "params":{"channel":"tvq@dataset@update", "message":""}, "id":"s"})";

double Percentile(std::vector<double> aValues, double aShare) {
  if (aValues.empty()) return 0;
  std::sort(aValues.begin(), aValues.end());
  return aValues[std::min(aValues.size() - 1, static_cast<std::size_t>(aShare * static_cast<double>(aValues.size())))];
}

struct HandshakePhase {
  bool completed = false;
  double serverCpuUs = 0;  // per handshake
  double perSecond = 0;
  double reusedShare = 0;  // of the connections, those the server resumed
  double ownCpuUs = 0;     // the generator's, per handshake
};

// aCount handshake-only connections, 4 open at a time; each offers aResume
// when given. The server's CPU is read after a short settle, so that work
// it defers past the close (freeing, collecting) is counted too.
HandshakePhase Handshakes(LoadGenerator& aGenerator, int aPid, int aCount, SSL_SESSION* aResume, bool aWaitTicket) {
  constexpr int kInFlight = 4;
  HandshakePhase phase;
  const std::size_t first = aGenerator.clients.size(), finishedBefore = aGenerator.finished;
  int opened = 0;
  const auto done = [&] { return static_cast<int>(aGenerator.finished - finishedBefore); };
  aGenerator.OnIdle = [&] {
    while (opened < aCount && opened - done() < kInFlight) {
      aGenerator.Open(aResume, true).waitTicket = aWaitTicket;
      ++opened;
    }
  };
  const double serverBefore = ProcessCpuSeconds(aPid), ownBefore = OwnCpuSeconds();
  const std::int64_t start = NowUs();
  aGenerator.OnIdle();
  phase.completed = aGenerator.RunUntil([&] { return done() == aCount; }, 120000);
  const std::int64_t end = NowUs();
  aGenerator.OnIdle = nullptr;
  aGenerator.RunUntil([] { return false; }, 200);
  const double count = std::max(1, done());
  phase.serverCpuUs = (ProcessCpuSeconds(aPid) - serverBefore) * 1e6 / count;
  phase.ownCpuUs = (OwnCpuSeconds() - ownBefore) * 1e6 / count;
  phase.perSecond = count / (static_cast<double>(std::max<std::int64_t>(end - start, 1)) / 1e6);
  const auto reused = std::count_if(aGenerator.clients.begin() + static_cast<std::ptrdiff_t>(first), aGenerator.clients.end(),
                                    [](const auto& c) { return c->reused; });
  phase.reusedShare = static_cast<double>(reused) / count;
  return phase;
}

// The handshake scenario: a warm-up (which also gives the session to
// resume), then N full handshakes, then N resumed ones.
int RunHandshakeScenario(LoadGenerator& aGenerator, int aPid, int aClients) {
  const int warmUp = std::clamp(aClients / 10, 10, 100);
  const HandshakePhase warm = Handshakes(aGenerator, aPid, warmUp, nullptr, true);
  SSL_SESSION* saved = gLatestSession;
  if (!warm.completed || !saved) {
    std::printf("result scenario=handshake error=%s\n", warm.completed ? "no-session-ticket" : "warm-up");
    return 1;
  }
  SSL_SESSION_up_ref(saved);  // later tickets replace the latest, not this one
  const HandshakePhase full = Handshakes(aGenerator, aPid, aClients, nullptr, false);
  const HandshakePhase resumed = Handshakes(aGenerator, aPid, aClients, saved, false);
  SSL_SESSION_free(saved);
  if (!full.completed || !resumed.completed) {
    std::printf("result scenario=handshake error=timeout full_done=%d resumed_done=%d\n", full.completed,
                resumed.completed);
    return 1;
  }
  std::printf("result scenario=handshake clients=%d%s server_cpu_us_per_handshake_full=%.1f "
              "server_cpu_us_per_handshake_resumed=%.1f resumed_share=%.3f full_reused_share=%.3f "
              "handshakes_per_s_full=%.0f handshakes_per_s_resumed=%.0f gen_cpu_us_per_handshake_full=%.1f "
              "gen_cpu_us_per_handshake_resumed=%.1f\n",
              aClients, aGenerator.tlsInfo.c_str(), full.serverCpuUs, resumed.serverCpuUs, resumed.reusedShare,
              full.reusedShare, full.perSecond, resumed.perSecond, full.ownCpuUs, resumed.ownCpuUs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, pid = 0, clients = 1000, edits = 2000, rate = 50, seconds = 10;
  std::string scenario = "fanout", caFile;
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--tls") {
      tls = true;
      continue;
    }
    const std::string value = i + 1 < argc ? argv[++i] : "";
    if (option == "--port") port = std::atoi(value.c_str());
    else if (option == "--pid") pid = std::atoi(value.c_str());
    else if (option == "--scenario") scenario = value;
    else if (option == "--clients") clients = std::atoi(value.c_str());
    else if (option == "--edits") edits = std::atoi(value.c_str());
    else if (option == "--rate") rate = std::atoi(value.c_str());
    else if (option == "--seconds") seconds = std::atoi(value.c_str());
    else if (option == "--ca") caFile = value;
  }
  if (scenario == "handshake" && !tls) {
    std::printf("result scenario=handshake error=needs-tls\n");
    return 1;
  }
  SSL_CTX* context = tls ? NewClientTLS(caFile, scenario == "handshake") : nullptr;
  LoadGenerator generator(port, scenario, context, !caFile.empty());
  if (scenario == "handshake") return RunHandshakeScenario(generator, pid, clients);
  std::vector<double> latenciesMs;  // send to arrival at the client's socket
  std::vector<double> handledMs;    // send to this generator reading it
  std::size_t delivered = 0;
  std::int64_t lastReceipt = 0;
  bool measuring = false;
  generator.OnText = [&](Client& aClient, const std::string& aText) {
    if (!aClient.synced) {
      if (aText.find("records@end") != std::string::npos) {
        aClient.synced = true;
        aClient.syncedAt = NowUs();
      }
      return;
    }
    if (!aClient.subscribed) {
      if (aText.find(R"("method":"tvq@subscribe")") != std::string::npos) aClient.subscribed = true;
      return;
    }
    const std::size_t name = aText.find(R"("NAME":"s)");
    if (!measuring || name == std::string::npos) return;
    const char* text = aText.c_str() + name + 9;
    char* end = nullptr;
    std::strtoll(text, &end, 10);
    const long long sent = std::strtoll(end + 2, nullptr, 10);
    latenciesMs.push_back(static_cast<double>(aClient.arrivedUs - sent) / 1000.0);
    handledMs.push_back(static_cast<double>(WallUs() - sent) / 1000.0);
    ++aClient.received;
    ++delivered;
    lastReceipt = NowUs();
  };

  const long rssBefore = ProcessRssKiB(pid);
  const double ownBefore = OwnCpuSeconds(), serverConnectBefore = ProcessCpuSeconds(pid);
  const std::int64_t connectStart = NowUs();
  // Connect (at most 50 at a time for the connect scenario, 200 otherwise),
  // each client until the end marker of its connect sequence.
  const int inFlight = scenario == "connect" ? 50 : 200;
  const auto syncedCount = [&] {
    return static_cast<int>(std::count_if(generator.clients.begin(), generator.clients.end(),
                                          [](const auto& c) { return c->synced; }));
  };
  generator.OnIdle = [&] {
    while (static_cast<int>(generator.clients.size()) < clients &&
           static_cast<int>(generator.clients.size()) - syncedCount() < inFlight)
      generator.Open();
  };
  generator.OnIdle();
  if (!generator.RunUntil([&] { return syncedCount() == clients; }, 120000)) {
    std::printf("result scenario=%s error=connect synced=%d\n", scenario.c_str(), syncedCount());
    return 1;
  }
  generator.OnIdle = nullptr;
  const std::int64_t connectEnd = NowUs();
  if (scenario == "connect") {
    std::vector<double> times;
    for (const auto& c : generator.clients) times.push_back(static_cast<double>(c->syncedAt - c->started) / 1000.0);
    std::printf("result scenario=connect clients=%d%s connections_per_s=%.1f p99_ms=%.2f server_cpu_us_per_connection=%.1f "
                "gen_cpu_share=%.3f\n",
                clients, generator.tlsInfo.c_str(), clients / (static_cast<double>(connectEnd - connectStart) / 1e6),
                Percentile(times, 0.99), (ProcessCpuSeconds(pid) - serverConnectBefore) * 1e6 / clients,
                (OwnCpuSeconds() - ownBefore) / (static_cast<double>(connectEnd - connectStart) / 1e6));
    return 0;
  }

  for (auto& c : generator.clients) generator.Send(*c, kSubscribe);
  if (!generator.RunUntil([&] {
        return std::all_of(generator.clients.begin(), generator.clients.end(), [](const auto& c) { return c->subscribed; });
      }, 60000)) {
    std::printf("result scenario=%s error=subscribe\n", scenario.c_str());
    return 1;
  }
  const std::size_t subscribers = generator.clients.size();

  if (scenario == "idle") {
    const double serverBefore = ProcessCpuSeconds(pid), own = OwnCpuSeconds();
    const std::int64_t start = NowUs();
    generator.RunUntil([] { return false; }, seconds * 1000);
    const double elapsed = static_cast<double>(NowUs() - start) / 1e6;
    std::printf("result scenario=idle clients=%d%s server_cpu_share=%.4f rss_kib_per_connection=%.1f gen_cpu_share=%.3f\n",
                clients, generator.tlsInfo.c_str(), (ProcessCpuSeconds(pid) - serverBefore) / elapsed,
                static_cast<double>(ProcessRssKiB(pid) - rssBefore) / clients, (OwnCpuSeconds() - own) / elapsed);
    return 0;
  }

  // The writer is a client of its own, not subscribed.
  Client& writer = generator.Open();
  generator.RunUntil([&] { return writer.synced; }, 30000);
  writer.subscribed = true;  // it never subscribes; its texts are not counted
  measuring = true;
  const double serverBefore = ProcessCpuSeconds(pid), own = OwnCpuSeconds();
  const std::int64_t start = NowUs();
  std::int64_t sent = 0;
  const std::int64_t total = scenario == "steady" ? std::int64_t{rate} * seconds : edits;
  if (scenario == "steady") {
    generator.OnIdle = [&] {
      const std::int64_t due = (NowUs() - start) * rate / 1000000;
      while (sent < std::min(due, total)) generator.Send(writer, Edit(sent++));
    };
    generator.NextDueUs = [&] {  // OnIdle sends edit `sent` once it is due
      return sent < total ? start + ((sent + 1) * 1000000 + rate - 1) / rate : NowUs() + 20000;
    };
  } else {
    // As fast as the server takes them: a new edit whenever the writer's
    // socket has taken everything so far.
    generator.OnIdle = [&] {
      while (sent < total && writer.out.empty()) generator.Send(writer, Edit(sent++));
    };
  }
  generator.OnIdle();
  const std::size_t expected = static_cast<std::size_t>(total) * subscribers;
  generator.RunUntil([&] { return delivered >= expected; },
                     scenario == "steady" ? (seconds + 30) * 1000 : 120000);
  const double elapsed = static_cast<double>(std::max(lastReceipt, start + 1) - start) / 1e6;
  const double serverCpu = ProcessCpuSeconds(pid) - serverBefore;
  std::printf("result scenario=%s clients=%d%s edits=%lld delivered=%zu lost=%zu delivered_per_s=%.0f "
              "server_cpu_us_per_msg=%.3f server_cpu_share=%.3f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f "
              "gen_p50_ms=%.2f gen_p99_ms=%.2f gen_cpu_share=%.3f\n",
              scenario.c_str(), clients, generator.tlsInfo.c_str(), static_cast<long long>(total), delivered, expected - std::min(expected, delivered),
              static_cast<double>(delivered) / elapsed, delivered ? serverCpu * 1e6 / static_cast<double>(delivered) : 0.0,
              serverCpu / elapsed, Percentile(latenciesMs, 0.5), Percentile(latenciesMs, 0.99),
              Percentile(latenciesMs, 1.0), Percentile(handledMs, 0.5), Percentile(handledMs, 0.99),
              (OwnCpuSeconds() - own) / elapsed);
  return 0;
}
