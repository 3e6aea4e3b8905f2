/*
 * Builds the operations port's HTTP/1.1 answers (health, readiness and metrics of the WebSocket
 * server) and runs a small TCP server that reads one request per connection, answers it and
 * closes. tvqOperationsAnswer frames a body with its status line and headers. OperationsAnswer
 * picks the body by path, and MetricFamilies gathers the server's counters and the output budget
 * into metric families for tvqWriteMetrics. TtvqOperationsServer is given the answering function
 * at construction; its Execute maps the request's first line to a path and writes that function's
 * answer, or 404 for an unknown path.
 */
#include "tvqWebSocket_Operations.h"

#include <chrono>

#include "tvqWebSocket_Server.h"

namespace {

// Only the statuses this file answers have their own phrase; any other status gets "Error", and
// the status line is still well formed because it carries the number.
const char* ReasonPhrase(int aStatus) {
  switch (aStatus) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// A request that has not come whole in this time is dropped: these paths
// are asked for by machines, in one segment.
constexpr auto kRequestTime = std::chrono::seconds(5);
// The wait for a request also stops once the input buffer is past this many bytes; the request is
// then answered from what was gathered.
constexpr std::size_t kLargestRequest = 8 * 1024;

}  // namespace

std::string tvqOperationsAnswer(int aStatus, std::string_view aContentType, std::string_view aBody,
                                std::string_view aServer) {
  // Content-Length is always sent, 0 for an empty body, so with Connection: close the client knows
  // where the answer ends. For example, tvqOperationsStatusAnswer(404, "x") gives "HTTP/1.1 404
  // Not Found", no Content-Type line and Content-Length: 0.
  std::string answer = "HTTP/1.1 " + std::to_string(aStatus) + " " + ReasonPhrase(aStatus) + "\r\n";
  if (!aContentType.empty()) answer += "Content-Type: " + std::string(aContentType) + "\r\n";
  answer += "Content-Length: " + std::to_string(aBody.size()) + "\r\n";
  answer += "Cache-Control: no-cache\r\nConnection: close\r\nServer: " + std::string(aServer) + "\r\n\r\n";
  answer += aBody;
  return answer;
}

std::string tvqOperationsStatusAnswer(int aStatus, std::string_view aServer) {
  return tvqOperationsAnswer(aStatus, {}, {}, aServer);
}

// ---------------------------------------------------------------- the server's answers

bool TtvqWSServer_Net_Base::Ready() const {
  const TtvqWSCustomServer& tcp = TCPServer();
  // Readiness is refused as soon as a stop has begun, even while the TCP server is still active,
  // whereas health keeps answering 200.
  return !FStopBegun.load() && tcp.Active() && !tcp.Stopping();
}

std::string TtvqWSServer_Net_Base::OperationsAnswer(TtvqOperationsPath aPath) {
  const std::string& server = Options.OperationsServer;
  switch (aPath) {
    case oppHealth: return tvqOperationsAnswer(200, "text/plain; charset=utf-8", "ok\n", server);
    case oppReady:
      return Ready() ? tvqOperationsAnswer(200, "text/plain; charset=utf-8", "ready\n", server)
                     : tvqOperationsAnswer(503, "text/plain; charset=utf-8", "not ready\n", server);
    case oppMetrics: {
      std::vector<TtvqMetricFamily> families = MetricFamilies();
      // OnMetrics gets the families before they are written and may add to or change them.
      if (OnMetrics) OnMetrics(families);
      return tvqOperationsAnswer(200, kTvqMetricsContentType, tvqWriteMetrics(families), server);
    }
    case oppNone: break;
  }
  // oppNone, and any value the switch does not name, ends here with an empty 404.
  return tvqOperationsStatusAnswer(404, server);
}

namespace {

// Indexed by close reason, in the same order as FCounters.Closed, so it must hold kTvqCloseReasons
// names.
const char* const kCloseReasonNames[kTvqCloseReasons] = {"normal", "error", "slow_consumer", "deadline", "refused"};

// Each counter is loaded on its own and relaxed, so one page may mix values read at slightly
// different moments.
double Read(const std::atomic<std::uint64_t>& aCounter) {
  return static_cast<double>(aCounter.load(std::memory_order_relaxed));
}

}  // namespace

// Every label value here is one of a fixed few (the server's own
// sub-protocol names, transports, reasons, statuses): no address, no
// channel, no user, so the page tells a stranger nothing about the clients.
std::vector<TtvqMetricFamily> TtvqWSServer_Net_Base::MetricFamilies() const {
  const std::string prefix = Options.MetricsPrefix + "_";
  // The slots' labels; a slot without a sub-protocol of its own is left out.
  std::array<std::string, kTvqProtocolSlots> slots;
  // Slot 0 is "none" and the last slot is "other"; the slots between take FSlotNames in order.
  // With 4 slots and the single name "a", the labels are none, a, "", other, and the empty slot 2
  // is skipped below.
  slots.front() = "none";
  slots.back() = "other";
  {
    std::lock_guard guard(FSlotLock);
    // The i + 2 bound keeps the last slot for "other"; names beyond the free slots get no label of
    // their own.
    for (std::size_t i = 0; i < FSlotNames.size() && i + 2 < kTvqProtocolSlots; ++i) slots[i + 1] = FSlotNames[i];
  }
  std::vector<TtvqMetricFamily> out;
  const auto family = [&](const char* aName, TtvqMetricType aType, const char* aHelp) -> TtvqMetricFamily& {
    out.push_back({prefix + aName, aHelp, aType, {}, {}});
    return out.back();
  };

  TtvqMetricFamily& open = family("connections_open", mtGauge,
                                  "Open connections by sub-protocol (none before or without one) and transport.");
  // Each named slot gives two samples, plain at index 0 and tls at index 1.
  for (std::size_t slot = 0; slot < slots.size(); ++slot)
    for (int tls = 0; tls < 2 && !slots[slot].empty(); ++tls)
      open.Samples.push_back({{{"protocol", slots[slot]}, {"transport", tls ? "tls" : "plain"}},
                              static_cast<double>(FCounters.Open[slot][tls].load(std::memory_order_relaxed))});
  family("connections_accepted_total", mtCounter, "Connections accepted, those refused at once included.")
      .Samples.push_back({{}, Read(FCounters.Accepted)});
  TtvqMetricFamily& closed = family("connections_closed_total", mtCounter, "Connections closed, by reason.");
  for (int reason = 0; reason < kTvqCloseReasons; ++reason)
    closed.Samples.push_back({{{"reason", kCloseReasonNames[reason]}}, Read(FCounters.Closed[reason])});
  TtvqMetricFamily& refused =
      family("handshakes_refused_total", mtCounter, "Opening handshakes refused, by the HTTP status answered.");
  for (std::size_t i = 0; i < kTvqRefusalStatuses.size(); ++i)
    refused.Samples.push_back({{{"status", std::to_string(kTvqRefusalStatuses[i])}}, Read(FCounters.HandshakesRefused[i])});

  struct TTraffic {
    const char* Name;
    const char* Help;
    // A pointer to member, so that one loop below reads the same counter from every slot.
    std::atomic<std::uint64_t> TtvqTrafficSlot::*Counter;
  };
  const TTraffic traffic[] = {
      {"messages_received_total", "Messages received, by sub-protocol.", &TtvqTrafficSlot::MessagesIn},
      {"messages_sent_total", "Messages sent, by sub-protocol.", &TtvqTrafficSlot::MessagesOut},
      {"received_bytes_total", "WebSocket frame bytes received, by sub-protocol.", &TtvqTrafficSlot::BytesIn},
      {"sent_bytes_total", "WebSocket frame bytes sent, by sub-protocol.", &TtvqTrafficSlot::BytesOut},
  };
  for (const TTraffic& t : traffic) {
    TtvqMetricFamily& f = family(t.Name, mtCounter, t.Help);
    for (std::size_t slot = 0; slot < slots.size(); ++slot)
      if (!slots[slot].empty()) f.Samples.push_back({{{"protocol", slots[slot]}}, Read(FCounters.Traffic.Slots[slot].*t.Counter)});
  }
  family("broadcast_fanout", mtHistogram, "Connections one broadcast was written to.")
      .Histograms.push_back(FCounters.FanOut.Read());
  family("backlog_bytes", mtGauge, "Bytes waiting for their sockets, all connections together.")
      .Samples.push_back({{}, static_cast<double>(FOutputBudget.Total())});
  family("backlog_largest_bytes", mtGauge, "Bytes waiting for the socket of the connection that holds the most.")
      .Samples.push_back({{}, static_cast<double>(FOutputBudget.Largest())});
  return out;
}

// ---------------------------------------------------------------- TtvqOperationsServer

TtvqOperationsServer::TtvqOperationsServer(std::function<std::string(TtvqOperationsPath)> aAnswer, std::string aServer)
    : FAnswer(std::move(aAnswer)), FServer(std::move(aServer)) {
  // Execute runs once per accepted connection on the transport's thread for it.
  FTCP.OnExecute = [this](TNetContext& aContext) { Execute(aContext); };
  FTCP.UseNagle = false;
  // A thread each while it answers: a flood on this port stays bounded.
  FTCP.MaxConnections = 64;
}

TtvqOperationsServer::~TtvqOperationsServer() { Stop(); }

void TtvqOperationsServer::Start(const std::string& aAddress, int aPort) {
  // Start stops first and clears the bindings, so calling it again rebinds to the new address with
  // exactly one binding.
  Stop();
  FTCP.Bindings.Clear();
  TNetSocketHandle& binding = FTCP.Bindings.Add();
  // An address containing ':' is taken as IPv6.
  if (aAddress.find(':') != std::string::npos) binding.SetIPVersion(Net_IPv6);
  binding.IP = aAddress;
  binding.Port = aPort;
  FTCP.SetActive(true);
}

void TtvqOperationsServer::Stop() {
  if (FTCP.Active()) FTCP.SetActive(false);
}

// 0 when no binding was ever added.
int TtvqOperationsServer::Port() const { return FTCP.Bindings.IsEmpty() ? 0 : FTCP.Bindings[0].Port; }

// One request, one answer, closed: no keep-alive, so a connection costs its
// thread only for the moment of its answer.
void TtvqOperationsServer::Execute(TNetContext& aContext) {
  TNetIOHandlerSocket& io = *aContext.Connection().IOHandler();
  const auto until = std::chrono::steady_clock::now() + kRequestTime;
  // Waits in steps of up to 100 ms until the request is no longer incomplete, the peer has closed,
  // the socket is gone, 5 s have passed or the buffer holds more than 8 KiB.
  while (io.InputBuffer.Size() <= kLargestRequest && std::chrono::steady_clock::now() < until) {
    const std::string_view gathered(reinterpret_cast<const char*>(io.InputBuffer.Data()), io.InputBuffer.Size());
    if (tvqFirstRequestState(gathered, 0) != rsIncomplete || io.ClosedGracefully()) break;
    if (!io.Binding().HandleAllocated()) break;
    io.CheckForDataOnSource(100);
  }
  const std::string request = io.InputBuffer.AsString();
  // Only the first line, up to the first CR or LF, chooses the path; an incomplete or oversized
  // request is still answered, usually with 404.
  const std::string firstLine = request.substr(0, request.find_first_of("\r\n"));
  const TtvqOperationsPath path = tvqOperationsPath(firstLine);
  try {
    // A failure of FAnswer or of the write is swallowed, and the connection is closed all the
    // same.
    io.Write(path == oppNone ? tvqOperationsStatusAnswer(404, FServer) : FAnswer(path));
  } catch (...) {
    // the asker is gone: nothing to tell it
  }
  // The input is cleared before the disconnect, so nothing of the request remains in the buffer.
  io.InputBuffer.Clear();
  aContext.Connection().Disconnect(false);
}
