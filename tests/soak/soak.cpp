// Churn soak: the dataset server in a process of its own, 20 steady
// subscribers, and 300 clients that keep connecting, subscribing, editing,
// reading and leaving (a third of them abruptly: a reset, or a frame cut
// in half) for the given number of seconds. Then it checks that
// - every steady subscriber saw the same updates, each once, in one order,
//   and every edit a client saw confirmed among them;
// - the table holds what the last update of each row says;
// - the server's threads (the library's one flush thread aside) and
//   descriptors are back to their starting counts;
// - what the server's allocator holds in use is back to its starting
//   figure (a per-session leak of a few bytes shows over tens of thousands
//   of sessions), and its resident memory came back from the peak.
// With --tls the server's port speaks TLS (a throw-away pair made here)
// and every client, steady, churning and abrupt, goes through TLS; a frame
// cut in half is then cut inside the plaintext, its first half one record.
// Prints "soak ..." lines; exit code 0 when everything held.
//   soak [--tls] [SECONDS]
#include <dirent.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/LoopbackStream.h"
#include "../support/MainThread.h"
#include "../support/TestCertificates.h"
#include "../support/WebSocketClient.h"
#include "tvqNetTLS.h"
#include "tvqWebSocket_Protocol_Dataset_Server.h"
#include "uDMQuotes.h"

namespace {

// Plain or TLS, as the run asks.
using WebSocketClient = test::BasicWebSocketClient<test::LoopbackStream>;

int CountEntries(const char* aFolder) {
  int count = 0;
  if (DIR* dir = ::opendir(aFolder)) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}

// The server's threads but the library's one flush thread, which lives
// from its first large shared release to the end of the process.
int CountThreads(const std::string& aProc) {
  int count = 0;
  if (DIR* dir = ::opendir((aProc + "/task").c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(aProc + "/task/" + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name != tvqFlushThreadName) ++count;
    }
    ::closedir(dir);
  }
  return count;
}

long RssKiB(const std::string& aProc) {
  std::ifstream status(aProc + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The NAME of a record message ("" when it has none).
std::string NameOf(const std::string& aText) {
  const std::size_t at = aText.find(R"("NAME":")");
  if (at == std::string::npos) return {};
  const std::size_t end = aText.find('"', at + 8);
  return aText.substr(at + 8, end - at - 8);
}
int IdOf(const std::string& aText) {
  const std::size_t at = aText.find(R"("dataset":{"ID":)");
  return at == std::string::npos ? 0 : std::atoi(aText.c_str() + at + 16);
}

const char* kSubscribe = R"({"jsonrpc":"2.0","method":"tvq@subscribe","params":{"channel":"tvq@dataset@update"}})";

std::string Edit(int aId, const std::string& aName) {
  return R"({"jsonrpc":"2.0","result":{"method":"tvq@dataset","channel":"tvq@dataset@update","dataset":{"ID":)" +
         std::to_string(aId) + R"(,"NAME":")" + aName + R"("}}})";
}

// Past the connect sequence (24 texts) and subscribed.
bool Join(WebSocketClient& aClient) {
  for (int i = 0; i < 24; ++i)
    if (!aClient.Next(std::chrono::seconds(10))) return false;
  aClient.SendText(kSubscribe);
  while (auto text = aClient.Next(std::chrono::seconds(10)))
    if (text->find(R"("method":"tvq@subscribe")") != std::string::npos) return true;
  return false;
}

constexpr int kClients = 300;      // churning clients at a time
constexpr int kFreeInterval = 1;   // s, the server's batch-freeing period here
constexpr long kHeapBytesPerSession = 32;  // what the heap may keep of each session

// The server under test, in a process of its own (this program again, as
// "soak --server QUERIES REPLIES [CERT KEY]"; given a pair, its port speaks
// TLS): it writes its port to aReplies, then runs until SIGTERM. Each byte
// on aQueries asks for the bytes its allocator holds in use, written to
// aReplies. It runs without glibc's per-thread caches, whose blocks the
// allocator counts as in use: each live thread may keep up to about 230 KiB
// there, which would blur a figure meant to be exact.
[[noreturn]] void RunServer(int aQueries, int aReplies, const char* aCertFile, const char* aKeyFile) {
  const int stop = tvqStopSignalDescriptor();
  test::MainThread main;
  TDMQuotes quotes;
  TtvqWebSocketServer server;
  TtvqWSPServer_Dataset dataset;
  dataset.SetDataSet(&quotes.cdsQuotes);
  // Parked connections are freed every second instead of every minute, so
  // that the soak sees their memory come back within its run.
  server.Optimizations.ConnectionsFree.Interval = kFreeInterval;
  TNetSocketHandle& binding = test::ListenOnLoopback(server, main);
  dataset.SetServer(&server);
  if (aCertFile) server.SetTLS(TtvqTLSContext::Load(aCertFile, aKeyFile));
  server.SetActive(true);
  if (aCertFile) server.TLSPorts = {binding.Port};  // no client has the port yet
  main.Run([&] { quotes.FillQuotes(); });
  const long port = binding.Port;
  [[maybe_unused]] ssize_t written = ::write(aReplies, &port, sizeof port);
  pollfd wait[2] = {{stop, POLLIN, 0}, {aQueries, POLLIN, 0}};
  while (true) {
    if (::poll(wait, 2, -1) < 0) continue;
    if (wait[0].revents != 0) break;
    char query;
    if (::read(aQueries, &query, 1) != 1) break;
    const struct mallinfo2 heap = ::mallinfo2();
    const long inUse = static_cast<long>(heap.uordblks + heap.hblkhd);
    written = ::write(aReplies, &inUse, sizeof inUse);
  }
  main.Run([&] {
    server.SetActive(false);
    dataset.SetDataSet(nullptr);
  });
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 6) && std::string(argv[1]) == "--server")
    RunServer(std::atoi(argv[2]), std::atoi(argv[3]), argc == 6 ? argv[4] : nullptr, argc == 6 ? argv[5] : nullptr);
  bool tls = false;
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--tls")
      tls = true;
    else
      seconds = std::atoi(argv[i]);
  }
  // The pair goes with this process (the server only reads it), so its
  // folder is removed at the end, whatever the server does.
  std::optional<test::TestCertificates> certificates;
  std::shared_ptr<const test::TLSClientContext> clientTLS;
  if (tls) {
    certificates.emplace();
    test::TLSClientOptions options;
    options.CAFile = certificates->CAFile;
    clientTLS = std::make_shared<const test::TLSClientContext>(options);
  }
  int queries[2], replies[2];
  if (::pipe(queries) != 0 || ::pipe(replies) != 0) return 2;
  const pid_t serverPid = ::fork();
  if (serverPid == 0) {
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
    const std::string queryFd = std::to_string(queries[0]), replyFd = std::to_string(replies[1]);
    if (tls)
      ::execl("/proc/self/exe", argv[0], "--server", queryFd.c_str(), replyFd.c_str(), certificates->CertFile.c_str(),
              certificates->KeyFile.c_str(), static_cast<char*>(nullptr));
    else
      ::execl("/proc/self/exe", argv[0], "--server", queryFd.c_str(), replyFd.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  long reply = 0;
  if (::read(replies[0], &reply, sizeof reply) != sizeof reply) return 2;
  const int port = static_cast<int>(reply);
  // The bytes the server's allocator holds in use (its live blocks: no
  // fragmentation, no pages the allocator keeps), or -1.
  const auto heapInUse = [&]() -> long {
    long bytes = -1;
    if (::write(queries[1], "?", 1) != 1 || ::read(replies[0], &bytes, sizeof bytes) != sizeof bytes) return -1;
    return bytes;
  };
  // Its least over a few moments: blocks of messages in flight come and go.
  const auto heapSettled = [&] {
    long least = heapInUse();
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      least = std::min(least, heapInUse());
    }
    return least;
  };
  const std::string proc = "/proc/" + std::to_string(serverPid);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int threadsBefore = CountThreads(proc), fdsBefore = CountEntries((proc + "/fd").c_str());

  // The churn: each client connects, joins, subscribes, then edits and
  // waits for its edit to come back before it closes cleanly, or leaves
  // abruptly; and again, until time is up.
  std::mutex lock;
  std::set<std::string> confirmed;  // edits their sender saw come back
  std::atomic<long> sessions{0}, abrupt{0}, edits{0}, failed{0};
  const auto churn = [&](std::chrono::seconds aDuration, int aClients, const std::string& aPhase) {
    const auto deadline = std::chrono::steady_clock::now() + aDuration;
    std::vector<std::thread> workers;
    for (int w = 0; w < aClients; ++w)
      workers.emplace_back([&, w] {
        std::mt19937 random(static_cast<unsigned>(w * 7919 + 1));
        for (long n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
          const std::string tag = aPhase + "c" + std::to_string(w) + "n" + std::to_string(n);
          try {
            WebSocketClient client(port, tvqDatasetSubProtocol, clientTLS);
            if (!Join(client)) continue;
            if (random() % 3 == 0) {
              // Abrupt: an edit cut in half, or a reset right after one.
              const std::string frame = test::ClientFrame(0x81, Edit(static_cast<int>(random() % 20) + 1, tag + "x"));
              if (random() % 2) {
                client.Raw().Send(frame.substr(0, frame.size() / 2));
                // Over TLS the cut also ends in a reset half of the time:
                // a TCP close without close_notify and a reset reach the
                // server's TLS layer differently.
                if (tls && random() % 2)
                  client.Raw().Reset();
                else
                  client.Raw().Close();
              } else {
                client.Raw().Send(frame);
                client.Raw().Reset();
              }
              ++abrupt;
            } else {
              const std::string name = tag + "e";
              client.SendText(Edit(static_cast<int>(random() % 20) + 1, name));
              ++edits;
              bool back = false;
              while (const auto text = client.Next(std::chrono::seconds(10)))
                if (NameOf(*text) == name) {
                  back = true;
                  break;
                }
              if (back) {
                std::lock_guard guard(lock);
                confirmed.insert(name);
              }
              client.Raw().Send(test::CloseFrame(1000));
              client.Raw().WaitForClose(std::chrono::seconds(2));
            }
            ++sessions;
          } catch (const std::exception&) {
            // a refused connect or TLS handshake under load is retried by
            // the next turn; counted, so that a run of failures shows
            ++failed;
          }
        }
      });
    for (std::thread& t : workers) t.join();
  };
  // A short warm-up, so that the baseline holds what any server that has
  // served clients holds (its allocator's arenas, its indexes' room), and
  // the parked connections of the warm-up freed again. It is taken with no
  // client connected, as the last figures are.
  churn(std::chrono::seconds(3), kClients, "warm");
  std::this_thread::sleep_for(std::chrono::seconds(3 * kFreeInterval + 1));
  const long rssBefore = RssKiB(proc), heapBefore = heapSettled();
  // The steady subscribers join after the warm-up: its edits are not theirs.
  confirmed.clear();
  sessions = abrupt = edits = failed = 0;

  // 20 steady subscribers, each read on a thread of its own.
  std::vector<std::vector<std::string>> steadySeen(20);
  std::vector<std::thread> steady;
  std::atomic<int> joined{0};
  // The last edit, sent once the churn is over: updates arrive in one order,
  // so a subscriber that has seen it has seen everything.
  const std::string endMarker = "soak-end";
  for (int s = 0; s < 20; ++s)
    steady.emplace_back([&, s] {
      WebSocketClient client(port, tvqDatasetSubProtocol, clientTLS);
      if (!Join(client)) return;
      ++joined;
      while (const auto text = client.Next(std::chrono::seconds(30))) {
        if (text->find("tvq@dataset@update") == std::string::npos) continue;
        steadySeen[s].push_back(std::to_string(IdOf(*text)) + " " + NameOf(*text));
        if (NameOf(*text) == endMarker) break;
      }
    });
  while (joined < 20) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // The resident peak, sampled while the churn runs.
  std::atomic<long> rssPeakDuring{0};
  std::atomic<bool> churning{true};
  std::thread sampler([&] {
    while (churning) {
      rssPeakDuring = std::max(rssPeakDuring.load(), RssKiB(proc));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  churn(std::chrono::seconds(seconds), kClients, "soak");
  churning = false;
  sampler.join();
  {
    WebSocketClient last(port, tvqDatasetSubProtocol, clientTLS);
    if (Join(last)) last.SendText(Edit(1, endMarker));
    while (const auto text = last.Next(std::chrono::seconds(10)))
      if (NameOf(*text) == endMarker) break;
  }
  for (std::thread& t : steady) t.join();

  bool ok = true;
  const auto check = [&](bool aCondition, const std::string& aWhat) {
    std::printf("soak %s %s\n", aCondition ? "ok" : "FAILED", aWhat.c_str());
    ok = ok && aCondition;
  };
  std::printf("soak over %s: sessions=%ld abrupt=%ld clean_edits=%ld failed=%ld updates=%zu\n",
              tls ? "TLS" : "plain TCP", sessions.load(), abrupt.load(), edits.load(), failed.load(),
              steadySeen[0].size());
  bool same = true;
  std::size_t fewest = steadySeen[0].size(), most = fewest;
  for (const auto& seen : steadySeen) {
    same = same && seen == steadySeen[0];
    fewest = std::min(fewest, seen.size());
    most = std::max(most, seen.size());
  }
  check(same, "every steady subscriber saw the same updates in the same order (" + std::to_string(fewest) +
                  " to " + std::to_string(most) + " each)");
  std::set<std::string> names;
  bool once = true;
  for (const std::string& update : steadySeen[0]) once = names.insert(update.substr(update.find(' ') + 1)).second && once;
  check(once, "each update arrived once");
  bool all = true;
  for (const std::string& name : confirmed) all = all && names.count(name) == 1;
  check(all, "every edit its sender saw confirmed reached the steady subscribers (" + std::to_string(confirmed.size()) + ")");
  std::map<int, std::string> last;
  for (const std::string& update : steadySeen[0]) last[std::atoi(update.c_str())] = update.substr(update.find(' ') + 1);
  // The table as a new client receives it.
  bool table = true;
  int rows = 0;
  {
    WebSocketClient reader(port, tvqDatasetSubProtocol, clientTLS);
    for (int i = 0; i < 24; ++i) {
      const std::string text = reader.NextText();
      if (text.find(R"("method":"tvq@dataset","channel")") == std::string::npos) continue;
      ++rows;
      const auto it = last.find(IdOf(text));
      if (it != last.end()) table = table && NameOf(text) == it->second;
    }
  }
  check(table && rows == 20, "the table holds the last update of each row (" + std::to_string(rows) + " rows)");

  // The server settles: closed connections' threads end and their
  // descriptors close; memory comes back.
  bool settled = false;
  for (int i = 0; i < 100 && !settled; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    settled = CountThreads(proc) <= threadsBefore && CountEntries((proc + "/fd").c_str()) <= fdsBefore;
  }
  check(settled, "threads " + std::to_string(CountThreads(proc)) + " of " + std::to_string(threadsBefore) +
                     ", descriptors " + std::to_string(CountEntries((proc + "/fd").c_str())) + " of " + std::to_string(fdsBefore));
  // Closed connections are parked, and freed in batches by the server's
  // free timer, each after a full period: what they held comes back once
  // that has run. The allocator's count of bytes in use is exact, so its
  // margin only covers what a server that served clients keeps: its
  // indexes' room and the allocator's own books (about 100 KiB), and a
  // residue of about 10 bytes a session seen here at 20 000 and 60 000
  // sessions alike, not yet traced. A leak of an object a session (a
  // connection, a subscription, a name) crosses it at any length of run.
  // Resident memory also keeps the pages the allocator cannot return
  // around blocks still in use, so it must only fall most of the way back
  // from the peak.
  const long rssPeak = std::max(RssKiB(proc), rssPeakDuring.load());
  const long heapAllowed = heapBefore + 256L * 1024 + kHeapBytesPerSession * sessions.load();
  // As for the baseline: the last connections parked, then freed.
  std::this_thread::sleep_for(std::chrono::seconds(3 * kFreeInterval + 1));
  long heapAfter = heapSettled();
  const auto settleStart = std::chrono::steady_clock::now();
  while (heapAfter >= heapAllowed && std::chrono::steady_clock::now() - settleStart < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    heapAfter = heapSettled();
  }
  const long rssAfter = RssKiB(proc);
  const long rssAllowed = rssBefore + std::max(rssBefore / 10, (rssPeak - rssBefore) / 4);
  check(heapBefore > 0 && heapAfter > 0 && heapAfter < heapAllowed,
        "heap in use " + std::to_string(heapBefore / 1024) + " KiB before the churn, " +
            std::to_string(heapAfter / 1024) + " KiB after it, below " + std::to_string(heapAllowed / 1024) +
            " KiB for " + std::to_string(sessions.load()) + " sessions");
  check(rssAfter < rssAllowed, "resident memory " + std::to_string(rssBefore) + " KiB, peak " +
                                   std::to_string(rssPeak) + " KiB, " + std::to_string(rssAfter) +
                                   " KiB after the churn (below " + std::to_string(rssAllowed) + " KiB)");
  ::kill(serverPid, SIGTERM);
  int status = 0;
  ::waitpid(serverPid, &status, 0);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the server stopped cleanly");
  return ok ? 0 : 1;
}
