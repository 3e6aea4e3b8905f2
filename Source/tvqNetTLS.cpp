/*
 * Runs TLS for accepted TCP connections through OpenSSL's libssl. TtvqTLSContext::Load reads a PEM
 * certificate chain and a key once into one SSL_CTX, which every session shares through a
 * shared_ptr. TtvqTLSSession drives one connection over two memory BIOs: socket bytes go in,
 * plaintext is appended to the caller's vector, and ciphertext collects until TakeOutput moves it
 * out. TNetIOHandlerTLS takes over a plain handler's socket. Pump reads without waiting and feeds
 * the session under FLock, reads are served from the decrypted FPlain, and writes are encrypted
 * into FPending, which SendPending sends in order under FSendLock.
 */
#include "tvqNetTLS.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// For TLS 1.2: forward secrecy and an AEAD cipher only. TLS 1.3 keeps
// OpenSSL's default suites.
constexpr const char* kCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// ALPN's wire form of the one protocol served.
constexpr unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// A client offering only other protocols gets no ALPN in the answer; the
// handshake goes on.
int SelectALPN(SSL*, const unsigned char** aOut, unsigned char* aOutLength, const unsigned char* aIn,
               unsigned int aInLength, void*) {
  // SSL_select_next_proto writes through a non-const pointer, so the choice lands in a local
  // first; it points into one of the two lists passed in.
  unsigned char* out = nullptr;
  // Any result other than OPENSSL_NPN_NEGOTIATED means the lists share no protocol. NOACK then
  // leaves ALPN out of the answer instead of failing the handshake.
  if (SSL_select_next_proto(&out, aOutLength, kALPN, sizeof kALPN, aIn, aInLength) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *aOut = out;
  return SSL_TLSEXT_ERR_OK;
}

// A key file with a pass phrase is not read: there is nobody to ask.
int NoPassPhrase(char*, int, int, void*) { return 0; }

// Reads the whole file in binary. A missing or unreadable file throws runtime_error with
// strerror's reason; an empty file returns an empty string, which Load then rejects as holding no
// certificate or key.
std::string ReadWholeFile(const std::string& aFile) {
  // Cleared so that the reason in the message belongs to this open and not to an earlier call.
  errno = 0;
  std::FILE* file = std::fopen(aFile.c_str(), "rb");
  if (!file) throw std::runtime_error(aFile + ": cannot be read (" + std::strerror(errno) + ")");
  std::string text;
  char buffer[8192];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, count);
  const bool failed = std::ferror(file) != 0;
  // errno is saved before fclose, which may change it.
  const int error = errno;
  std::fclose(file);
  if (failed) throw std::runtime_error(aFile + ": cannot be read (" + std::strerror(error) + ")");
  return text;
}

// A read-only memory BIO over the string's own bytes, so aText must outlive the BioOf; the
// destructor frees the BIO when a parse throws.
struct BioOf {
  explicit BioOf(const std::string& aText) : bio(BIO_new_mem_buf(aText.data(), static_cast<int>(aText.size()))) {
    if (!bio) throw std::bad_alloc();
  }
  ~BioOf() { BIO_free(bio); }
  BIO* bio;
};

// Takes the newest code from the thread's error queue and clears the whole queue, so the next
// OpenSSL call starts clean. An empty queue gives "TLS error"; longer texts are cut to fit the
// 256-byte buffer.
std::string OpenSSLError() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

// ---------------------------------------------------------------- TtvqTLSContext

TtvqTLSContext::~TtvqTLSContext() { SSL_CTX_free(FContext); }

// Both files are read before any OpenSSL object exists, so a read failure throws with nothing to
// free. The certificates and the key are parsed before the context is made, and they are installed
// only after every setting is in place.
std::shared_ptr<TtvqTLSContext> TtvqTLSContext::Load(const std::string& aCertFile, const std::string& aKeyFile) {
  const std::string certText = ReadWholeFile(aCertFile);
  const std::string keyText = ReadWholeFile(aKeyFile);
  // Drops leftover errors so that OpenSSLError reports only this load's failures.
  ERR_clear_error();

  // The unique_ptrs free every parsed certificate on each throw below.
  std::unique_ptr<X509, decltype(&X509_free)> leaf(nullptr, X509_free);
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> chain;
  {
    BioOf in(certText);
    leaf.reset(PEM_read_bio_X509(in.bio, nullptr, NoPassPhrase, nullptr));
    if (!leaf) {
      ERR_clear_error();
      throw std::runtime_error(aCertFile + ": no PEM certificate in it");
    }
    while (X509* next = PEM_read_bio_X509(in.bio, nullptr, NoPassPhrase, nullptr)) chain.emplace_back(next, X509_free);
    ERR_clear_error();  // the end of the file reads as an error
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(nullptr, EVP_PKEY_free);
  {
    BioOf in(keyText);
    key.reset(PEM_read_bio_PrivateKey(in.bio, nullptr, NoPassPhrase, nullptr));
    if (!key) {
      ERR_clear_error();
      throw std::runtime_error(aKeyFile + ": no PEM private key in it");
    }
  }

  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<TtvqTLSContext> result(new TtvqTLSContext());
  result->FCertFile = aCertFile;
  result->FKeyFile = aKeyFile;
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context) throw std::runtime_error("TLS: " + OpenSSLError());
  // Stored at once, so the destructor frees the context if a later step throws.
  result->FContext = context;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  // The list governs TLS 1.2 only; TLS 1.3 suites have their own setting and keep their defaults.
  if (SSL_CTX_set_cipher_list(context, kCiphers12) != 1) throw std::runtime_error("TLS: " + OpenSSLError());
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(context, SelectALPN, nullptr);
  // Resumption: session tickets (on by default) and the server's cache.
  static const unsigned char kSessionContext[] = "tickerhall";
  // sizeof minus one leaves the terminating NUL out of the id.
  SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);

  if (SSL_CTX_use_certificate(context, leaf.get()) != 1)
    throw std::runtime_error(aCertFile + ": the certificate cannot be used (" + OpenSSLError() + ")");
  // add1 takes its own reference, so the unique_ptr may still free its copy on return.
  for (auto& certificate : chain)
    if (SSL_CTX_add1_chain_cert(context, certificate.get()) != 1)
      throw std::runtime_error(aCertFile + ": the chain cannot be used (" + OpenSSLError() + ")");
  // A key that fails to load and a key that fails the pairing check both get the same mismatch
  // message, with the error queue cleared.
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    ERR_clear_error();
    throw std::runtime_error(aKeyFile + ": the key does not match the certificate in " + aCertFile);
  }
  return result;
}

// ---------------------------------------------------------------- TtvqTLSSession

TtvqTLSSession::TtvqTLSSession(std::shared_ptr<TtvqTLSContext> aContext) : FContext(std::move(aContext)) {
  FSSL = SSL_new(FContext->Native());
  FIn = BIO_new(BIO_s_mem());
  FOut = BIO_new(BIO_s_mem());
  // Before SSL_set_bio the BIOs belong to nobody, so each is freed here; all three free functions
  // accept null.
  if (!FSSL || !FIn || !FOut) {
    SSL_free(FSSL);
    BIO_free(FIn);
    BIO_free(FOut);
    throw std::bad_alloc();
  }
  // An empty input asks for more instead of reading as the end.
  BIO_set_mem_eof_return(FIn, -1);
  // The same applies to the output side: an empty buffer reads as "retry", not as the end of the
  // stream.
  BIO_set_mem_eof_return(FOut, -1);
  // From here FSSL owns both BIOs, and SSL_free in the destructor releases them.
  SSL_set_bio(FSSL, FIn, FOut);
  // Makes the session the server side, so the first handshake call waits for the client's hello.
  SSL_set_accept_state(FSSL);
}

TtvqTLSSession::~TtvqTLSSession() { SSL_free(FSSL); }

// WANT_READ and WANT_WRITE only mean more input is needed or output is waiting, so the session
// goes on. ZERO_RETURN is the peer's close_notify and leaves FError empty; any other result ends
// the session with OpenSSL's text.
bool TtvqTLSSession::Settle(int aResult) {
  switch (SSL_get_error(FSSL, aResult)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return true;
    case SSL_ERROR_ZERO_RETURN:
      FEnded = true;
      ERR_clear_error();
      return false;
    default:
      FEnded = true;
      FError = OpenSSLError();
      return false;
  }
}

bool TtvqTLSSession::Feed(const std::uint8_t* aData, std::size_t aLength, std::vector<std::uint8_t>& aPlain) {
  if (FEnded) return false;
  while (aLength > 0) {
    // BIO_write takes an int, so huge inputs go in INT_MAX pieces.
    const int part = static_cast<int>(std::min<std::size_t>(aLength, INT_MAX));
    const int written = BIO_write(FIn, aData, part);
    // A memory BIO write fails only when it cannot grow.
    if (written <= 0) throw std::bad_alloc();
    aData += written;
    aLength -= static_cast<std::size_t>(written);
  }
  // SSL_get_error reads the thread's error queue, so it must hold nothing older than the call
  // being judged.
  ERR_clear_error();
  if (!SSL_is_init_finished(FSSL)) {
    const int result = SSL_do_handshake(FSSL);
    // When the handshake completes in this call, control falls through to read any application
    // data that came in the same input.
    if (result != 1) return Settle(result);
  }
  // 16384 is the largest plaintext a single TLS record carries.
  std::uint8_t buffer[16384];
  while (true) {
    ERR_clear_error();
    const int count = SSL_read(FSSL, buffer, sizeof buffer);
    // An empty input BIO ends the loop with WANT_READ, so Feed returns true with everything
    // decrypted so far already appended.
    if (count <= 0) return Settle(count);
    aPlain.insert(aPlain.end(), buffer, buffer + count);
  }
}

bool TtvqTLSSession::Encrypt(const std::uint8_t* aData, std::size_t aLength) {
  if (FEnded || !SSL_is_init_finished(FSSL)) return false;
  while (aLength > 0) {
    ERR_clear_error();
    const int part = static_cast<int>(std::min<std::size_t>(aLength, INT_MAX));
    const int written = SSL_write(FSSL, aData, part);
    if (written <= 0) {
      // Settle records a real end; a WANT result still reports false here.
      Settle(written);
      return false;
    }
    aData += written;
    aLength -= static_cast<std::size_t>(written);
  }
  return true;
}

// BIO_get_mem_data exposes the waiting bytes in place; after the copy, BIO_reset empties the BIO
// so no byte is taken twice.
void TtvqTLSSession::TakeOutput(std::vector<std::uint8_t>& aOut) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(FOut, &data);
  if (size <= 0) return;
  aOut.insert(aOut.end(), data, data + size);
  (void)BIO_reset(FOut);
}

void TtvqTLSSession::Shutdown() {
  if (FEnded) return;
  // Set before the handshake test, so Feed and Encrypt refuse even a session that never finished
  // its handshake, which writes no close_notify.
  FEnded = true;
  if (SSL_is_init_finished(FSSL) != 1) return;
  ERR_clear_error();
  SSL_shutdown(FSSL);  // 0: ours is written; the peer's is not awaited
  ERR_clear_error();
}

bool TtvqTLSSession::HandshakeDone() const { return SSL_is_init_finished(FSSL) == 1; }

std::string TtvqTLSSession::ALPN() const {
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(FSSL, &data, &length);
  // A null pointer means ALPN chose nothing, which gives an empty string.
  return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

std::string TtvqTLSSession::Version() const { return SSL_get_version(FSSL); }

// ---------------------------------------------------------------- TNetIOHandlerTLS

TNetIOHandlerTLS::TNetIOHandlerTLS(TNetIOHandlerSocket& aPlain, std::shared_ptr<TtvqTLSContext> aContext)
    : FSession(std::move(aContext)) {
  // Takes the plain handler's socket and copies its read timeout and buffer sizes, so the
  // connection behaves as before apart from the encryption.
  TakeBinding(aPlain);
  ReadTimeout = aPlain.ReadTimeout;
  RecvBufferSize = aPlain.RecvBufferSize;
  SendBufferSize = aPlain.SendBufferSize;
  Open();
}

bool TNetIOHandlerTLS::HasBufferedInput() const {
  std::lock_guard guard(FLock);
  // An ended session counts as readable, so a waiting reader wakes and ReadDataFromSource returns
  // 0 as the close.
  return FPlainAt < FPlain.size() || FEnded;
}

bool TNetIOHandlerTLS::HasPendingOutput() const {
  std::lock_guard guard(FLock);
  return !FPending.empty();
}

bool TNetIOHandlerTLS::HandshakeDone() const {
  std::lock_guard guard(FLock);
  return FSession.HandshakeDone();
}

std::string TNetIOHandlerTLS::ALPN() const {
  std::lock_guard guard(FLock);
  return FSession.ALPN();
}

std::string TNetIOHandlerTLS::Version() const {
  std::lock_guard guard(FLock);
  return FSession.Version();
}

// Waits for plaintext, not raw bytes; a negative aTimeoutMs waits without limit. For example, with
// 500 ms and half a record arriving at 100 ms, Pump yields nothing and poll is called again with
// about 400 ms left.
bool TNetIOHandlerTLS::SourceIsReadable(int aTimeoutMs) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(std::max(aTimeoutMs, 0));
  while (true) {
    // A socket that is gone reports readable, so the following read meets the failure.
    if (HasBufferedInput() || !SocketAllocated()) return true;
    int wait = -1;
    if (aTimeoutMs >= 0) {
      // The time left is clamped at 0, so a late pass polls once without blocking.
      wait = static_cast<int>(std::max<long long>(0, duration_cast<milliseconds>(deadline - steady_clock::now()).count()));
    }
    // POLLOUT is asked for only while ciphertext waits, so this thread's wait also moves pending
    // sends along.
    pollfd entry{Binding().Handle(), static_cast<short>(POLLIN | (HasPendingOutput() ? POLLOUT : 0)), 0};
    const int ready = ::poll(&entry, 1, wait);
    if (ready < 0) {
      // After EINTR the wait is recomputed from the same deadline.
      if (errno == EINTR) continue;
      throw ENetSocketError(errno);
    }
    if (ready > 0) {
      if (entry.revents & POLLOUT) SendPending(false);
      // POLLHUP and POLLERR are pumped too, so recv reports the close or the error.
      if (entry.revents & (POLLIN | POLLHUP | POLLERR)) Pump();
      if (HasBufferedInput()) return true;
    }
    if (aTimeoutMs >= 0 && steady_clock::now() >= deadline) return false;
  }
}

// One non-blocking recv of up to 16384 bytes per call; the callers loop on readiness.
void TNetIOHandlerTLS::Pump() {
  std::uint8_t buffer[16384];
  ssize_t count;
  while (true) {
    count = ::recv(Binding().Handle(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (count >= 0) break;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (errno != EINTR) throw ENetSocketError(errno);
  }
  // recv returning 0 is the peer's orderly close.
  if (count == 0) {
    std::lock_guard guard(FLock);
    FEnded = true;
    return;
  }
  if (!FFirstByteSeen) {
    FFirstByteSeen = true;
    // Every TLS client begins with a handshake record.
    if (buffer[0] != 0x16) {
      // An uppercase first byte is taken as an HTTP method and answered; any other first byte that
      // is not a handshake record ends the connection silently.
      if (buffer[0] >= 'A' && buffer[0] <= 'Z') AnswerPlainRequest();
      std::lock_guard guard(FLock);
      FEnded = true;
      return;
    }
  }
  {
    std::lock_guard guard(FLock);
    if (!FSession.Feed(buffer, static_cast<std::size_t>(count), FPlain)) FEnded = true;
    // Handshake replies and alerts are moved out even when Feed has just ended the session, so a
    // fatal alert still reaches the peer.
    FSession.TakeOutput(FPending);
  }
  // The send runs outside FLock, so reading and encrypting never wait on the socket.
  SendPending(false);
}

// The request is read to its end first, so that closing the socket does not
// reset the connection before the client has read the answer.
void TNetIOHandlerTLS::AnswerPlainRequest() {
  std::uint8_t rest[4096];
  // At most 16 reads of 4096 bytes, none waiting, so a large or slow request cannot hold this
  // thread.
  for (int i = 0; i < 16 && ::recv(Binding().Handle(), rest, sizeof rest, MSG_DONTWAIT) > 0; ++i) {
  }
  static const std::string kBody = "This port speaks TLS: use https:// or wss://.\n";
  const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                             "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
  try {
    // The answer goes only as far as the socket takes it now.
    Binding().SendNoWait(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
  } catch (const ENetException&) {
    // the client is gone already
  }
}

// Copies from the read position FPlainAt. When everything is consumed, the buffer is emptied and
// reused instead of erasing from its front.
std::size_t TNetIOHandlerTLS::ReadDataFromSource(std::uint8_t* aBuffer, std::size_t aLength) {
  std::lock_guard guard(FLock);
  const std::size_t count = std::min(aLength, FPlain.size() - FPlainAt);
  if (count == 0) return 0;  // only once the session has ended
  std::memcpy(aBuffer, FPlain.data() + FPlainAt, count);
  FPlainAt += count;
  if (FPlainAt == FPlain.size()) {
    FPlain.clear();
    FPlainAt = 0;
    // After a burst the vector is given a fresh, empty allocation, so a connection does not keep
    // more than 64 KiB it no longer needs.
    if (FPlain.capacity() > 65536) std::vector<std::uint8_t>().swap(FPlain);
  }
  return count;
}

bool TNetIOHandlerTLS::SendPending(bool aWait) {
  std::unique_lock send(FSendLock, std::defer_lock);
  // Blocking callers queue on FSendLock; a non-blocking caller backs off when another sender holds
  // it.
  if (aWait) send.lock();
  else if (!send.try_lock()) return false;  // another sender is at it, and sends this too
  while (true) {
    std::vector<std::uint8_t> chunk;
    {
      std::lock_guard guard(FLock);
      if (FPending.empty()) return true;
      // The ciphertext is swapped out, so the socket call runs without FLock and new ciphertext
      // collects in a fresh FPending.
      chunk.swap(FPending);
    }
    std::size_t done = 0;
    // Puts the unsent tail back ahead of anything queued meanwhile. With a 10-byte chunk, 4 bytes
    // sent and 3 new bytes queued, FPending becomes those 6 bytes followed by the 3 new ones.
    const auto keepRest = [&] {
      std::lock_guard guard(FLock);
      FPending.insert(FPending.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(done), chunk.end());
    };
    try {
      if (aWait) {
        while (done < chunk.size()) {
          const std::size_t count = Binding().Send(chunk.data() + done, chunk.size() - done);
          // A blocking send that moves nothing is read as the peer's close.
          if (count == 0) throw ENetConnClosedGracefully();
          done += count;
        }
      } else {
        done = Binding().SendNoWait(chunk.data(), chunk.size());
      }
    } catch (...) {
      // On any exception the unsent bytes stay queued before the error goes up.
      keepRest();
      throw;
    }
    // A partial send leaves the rest for the next try; after a full send the loop picks up
    // whatever was queued during it.
    if (done < chunk.size()) {
      keepRest();
      return false;
    }
  }
}

void TNetIOHandlerTLS::Close() {
  {
    std::lock_guard guard(FLock);
    FSession.Shutdown();
    FSession.TakeOutput(FPending);
  }
  if (SocketAllocated()) {
    try {
      // A single try that never waits, so closing cannot stall on a slow peer.
      SendPending(false);
    } catch (const ENetException&) {
      // the peer is gone: there is no one to tell
    }
  }
  TNetIOHandlerStack::Close();
}

bool TNetIOHandlerTLS::FlushPendingOutput() { return SendPending(false); }

std::size_t TNetIOHandlerTLS::WriteNoWait(const std::uint8_t* aData, std::size_t aLength) {
  // While older ciphertext still waits, nothing new is taken, and the caller keeps the bytes in
  // its own backlog.
  if (aLength == 0 || !SendPending(false)) return 0;
  // At most kChunk bytes per call. For a 200000-byte write on an idle socket, 65536 are encrypted
  // and reported, and the caller offers the rest again.
  const std::size_t count = std::min(aLength, kChunk);
  {
    std::lock_guard guard(FLock);
    if (!FSession.Encrypt(aData, count)) {
      // An ended session throws as a closed connection; an unfinished handshake returns 0, so the
      // caller retries.
      if (FSession.Ended() || FEnded) throw ENetConnClosedGracefully();
      return 0;  // the handshake is not done yet: the bytes wait in the backlog
    }
    FSession.TakeOutput(FPending);
  }
  // Whatever the socket does not take now waits in FPending for FlushPendingOutput or the POLLOUT
  // branch.
  SendPending(false);
  return count;
}

// The blocking write of the plain handler: all of it, after what waits.
std::size_t TNetIOHandlerTLS::WriteDataToTarget(const std::uint8_t* aData, std::size_t aLength) {
  // Waits for all older ciphertext first, so this write's records follow it on the wire.
  SendPending(true);
  {
    std::lock_guard guard(FLock);
    if (!FSession.Encrypt(aData, aLength)) return 0;  // read as a closed connection
    FSession.TakeOutput(FPending);
  }
  // Blocks until every byte of this write has left, which gives the plain handler's all-or-nothing
  // result.
  SendPending(true);
  return aLength;
}
