// Fuzz target of the TLS record layer. The input's first byte chooses:
// - even: a real client's handshake flights and records, cut where the
//   input says (record sizes, and the pieces the server receives them in):
//   the server session must complete the handshake and yield exactly the
//   client's plaintext, and the WebSocket reader the same messages, however
//   the bytes are split;
// - odd: the input itself is what the server receives, before or after a
//   completed handshake: it must end the session or give plaintext, never
//   crash, and an ended session stays ended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../support/MemoryConnection.h"
#include "../support/MemoryTLSClient.h"
#include "../support/TestCertificates.h"
#include "../support/WebSocketFrames.h"
#include "tvqNetTLS.h"

namespace {

const std::shared_ptr<TtvqTLSContext>& Context() {
  static test::TestCertificates certificates;
  static const auto context = TtvqTLSContext::Load(certificates.CertFile, certificates.KeyFile);
  return context;
}

// Sizes read from the input, one byte each; once it runs out, everything
// that is left goes in one piece.
class Cuts {
 public:
  Cuts(const std::uint8_t* aData, std::size_t aSize) : FData(aData), FSize(aSize) {}
  std::size_t Next(std::size_t aLeft, std::size_t aScale) {
    if (FAt == FSize) return aLeft;
    return std::min(aLeft, (static_cast<std::size_t>(FData[FAt++]) + 1) * aScale);
  }
  const std::uint8_t* Rest() const { return FData + FAt; }
  std::size_t RestSize() const { return FSize - FAt; }

 private:
  const std::uint8_t* FData;
  std::size_t FSize;
  std::size_t FAt = 0;
};

void Check(bool aHolds) {
  if (!aHolds) std::abort();
}

// Feeds aBytes to the server in the pieces the input says; false when the
// session ended.
bool FeedInCuts(TtvqTLSSession& aServer, const std::string& aBytes, Cuts& aCuts, std::vector<std::uint8_t>& aPlain) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(aBytes.data());
  for (std::size_t at = 0; at < aBytes.size();) {
    const std::size_t piece = aCuts.Next(aBytes.size() - at, 1);
    if (!aServer.Feed(data + at, piece, aPlain)) return false;
    at += piece;
  }
  return true;
}

// The handshake, the client's flights reaching the server in cuts.
bool Handshake(test::MemoryTLSClient& aClient, TtvqTLSSession& aServer, Cuts& aCuts) {
  std::vector<std::uint8_t> plain;
  for (int round = 0; round < 10; ++round) {
    const bool clientDone = aClient.Step();
    if (clientDone && aServer.HandshakeDone()) return plain.empty();
    if (!FeedInCuts(aServer, aClient.TakeOutput(), aCuts, plain)) return false;
    std::vector<std::uint8_t> answer;
    aServer.TakeOutput(answer);
    aClient.Give(std::string(answer.begin(), answer.end()));
  }
  return false;
}

void SplitRecords(const std::uint8_t* aData, std::size_t aSize) {
  using test::ClientFrame;
  static const std::string kBinary = [] {
    std::string bytes(20000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    return bytes;
  }();
  static const std::string kFrames = ClientFrame(0x81, "hello") + ClientFrame(0x81, std::string(300, 'q')) +
                                     ClientFrame(0x82, kBinary) + ClientFrame(0x89, "ping") +
                                     ClientFrame(0x01, "frag") + ClientFrame(0x80, "mented");
  Cuts cuts(aData, aSize);
  test::MemoryTLSClient client;
  TtvqTLSSession server(Context());
  Check(Handshake(client, server, cuts));

  // Records of the sizes the input says: most end inside a frame.
  for (std::size_t at = 0; at < kFrames.size();) {
    const std::size_t record = cuts.Next(kFrames.size() - at, 97);
    client.Write(kFrames.substr(at, record));
    at += record;
  }
  std::vector<std::uint8_t> plain;
  Check(FeedInCuts(server, client.TakeOutput(), cuts, plain));
  Check(std::string(plain.begin(), plain.end()) == kFrames);

  test::MemoryConnection reader;
  std::vector<std::string> messages;
  reader.OnMessage = [&](TtvqWSConnection&, const std::string& aText) { messages.push_back(aText); };
  reader.OnBinary = [&](TtvqWSConnection&, const TtvqBytes& aData) { messages.emplace_back(aData.begin(), aData.end()); };
  reader.Feed(kFrames);
  reader.Read();
  Check(messages == (std::vector<std::string>{"hello", std::string(300, 'q'), kBinary, "fragmented"}));
}

void HostileBytes(const std::uint8_t* aData, std::size_t aSize, bool aAfterHandshake) {
  Cuts cuts(aData, 0);  // the handshake's flights whole
  test::MemoryTLSClient client;
  TtvqTLSSession server(Context());
  if (aAfterHandshake) Check(Handshake(client, server, cuts));
  std::vector<std::uint8_t> plain;
  const std::size_t piece = aSize > 0 ? aData[0] % 64 + 1 : 1;
  bool ended = false;
  for (std::size_t at = 0; at < aSize; at += piece) {
    const bool going = server.Feed(aData + at, std::min(piece, aSize - at), plain);
    Check(going != server.Ended());
    Check(!(ended && going));  // an ended session stays ended
    ended = !going;
  }
  std::vector<std::uint8_t> output;
  server.TakeOutput(output);
  static const std::uint8_t kByte = 0;
  if (ended) Check(!server.Encrypt(&kByte, 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize == 0) return 0;
  const std::uint8_t mode = aData[0];
  if (mode % 2 == 0)
    SplitRecords(aData + 1, aSize - 1);
  else
    HostileBytes(aData + 1, aSize - 1, mode & 2);
  return 0;
}
