// A loopback connection for tests that speaks TLS when it is given a client
// context and plain TCP otherwise, with LoopbackClient's calls (Send,
// Receive, ReceiveUntil, WaitForClose, Reset, Close), so that a client
// written against those (BasicWebSocketClient) runs over either.
//
// Over TLS each Send is one SSL_write: its bytes leave in records of their
// own, so a frame sent in pieces is cut inside the plaintext, not inside a
// record. Close and Reset end the connection without a close_notify, as a
// peer that vanishes does. The socket is non-blocking underneath, so every
// read keeps its deadline however the records are split.
#pragma once

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "LoopbackClient.h"
#include "TLSClient.h"

namespace test {

// TLSClientOptions made into one SSL_CTX that many connections share: the
// CA file is read once, not once a connection.
class TLSClientContext {
 public:
  explicit TLSClientContext(const TLSClientOptions& aOptions) : FServerName(aOptions.ServerName) {
    FContext = SSL_CTX_new(TLS_client_method());
    if (!FContext) throw std::runtime_error("SSL_CTX_new failed");
    if (aOptions.MinVersion < TLS1_2_VERSION) {
      SSL_CTX_set_security_level(FContext, 0);
      SSL_CTX_set_cipher_list(FContext, "DEFAULT:@SECLEVEL=0");
    }
    SSL_CTX_set_min_proto_version(FContext, aOptions.MinVersion);
    SSL_CTX_set_max_proto_version(FContext, aOptions.MaxVersion);
    if (!aOptions.CAFile.empty()) {
      if (SSL_CTX_load_verify_locations(FContext, aOptions.CAFile.c_str(), nullptr) != 1) {
        SSL_CTX_free(FContext);
        throw std::runtime_error("cannot load " + aOptions.CAFile);
      }
      SSL_CTX_set_verify(FContext, SSL_VERIFY_PEER, nullptr);
      FVerifyName = true;
    }
    if (!aOptions.ALPN.empty()) {
      std::string wire;
      for (const std::string& p : aOptions.ALPN) wire += static_cast<char>(p.size()) + p;
      SSL_CTX_set_alpn_protos(FContext, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size()));
    }
  }
  ~TLSClientContext() { SSL_CTX_free(FContext); }
  TLSClientContext(const TLSClientContext&) = delete;
  TLSClientContext& operator=(const TLSClientContext&) = delete;

  // A session for one connection: SNI, and with a CA the certificate's
  // name checked against it too.
  SSL* NewSession() const {
    SSL* ssl = SSL_new(FContext);
    if (!ssl) throw std::runtime_error("SSL_new failed");
    if (!FServerName.empty()) {
      SSL_set_tlsext_host_name(ssl, FServerName.c_str());
      if (FVerifyName) SSL_set1_host(ssl, FServerName.c_str());
    }
    return ssl;
  }

 private:
  SSL_CTX* FContext = nullptr;
  std::string FServerName;
  bool FVerifyName = false;
};

class LoopbackStream {
 public:
  using Clock = std::chrono::steady_clock;

  // Connected, and with a context past the TLS handshake (within
  // aHandshakeTimeout); throws when either fails.
  explicit LoopbackStream(int aPort, std::shared_ptr<const TLSClientContext> aTLS = nullptr,
                          std::chrono::milliseconds aHandshakeTimeout = std::chrono::seconds(10))
      : FSocket(aPort), FTLS(std::move(aTLS)) {
    if (!FTLS) return;
    FSSL = FTLS->NewSession();
    SSL_set_fd(FSSL, FSocket.Fd());
    ::fcntl(FSocket.Fd(), F_SETFL, ::fcntl(FSocket.Fd(), F_GETFL) | O_NONBLOCK);
    const auto deadline = Clock::now() + aHandshakeTimeout;
    while (true) {
      ERR_clear_error();
      const int result = SSL_connect(FSSL);
      if (result == 1) break;
      if (!Await(SSL_get_error(FSSL, result), deadline)) {
        const unsigned long code = ERR_peek_last_error();
        char text[256] = "timed out or ended";
        if (code != 0) ERR_error_string_n(code, text, sizeof text);
        ERR_clear_error();
        SSL_free(FSSL);
        throw std::runtime_error(std::string("TLS handshake failed: ") + text);
      }
    }
  }
  ~LoopbackStream() { SSL_free(FSSL); }
  LoopbackStream(const LoopbackStream&) = delete;
  LoopbackStream& operator=(const LoopbackStream&) = delete;

  int Fd() const { return FSocket.Fd(); }

  // All of aBytes (one SSL_write over TLS); throws when it cannot go.
  void Send(const std::string& aBytes) const {
    if (!FSSL) return FSocket.Send(aBytes);
    if (aBytes.empty()) return;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (true) {
      ERR_clear_error();
      // Without partial writes SSL_write takes all or nothing; a refused
      // write is retried with the same bytes, as OpenSSL requires.
      const int result = SSL_write(FSSL, aBytes.data(), static_cast<int>(aBytes.size()));
      if (result > 0) return;
      if (!Await(SSL_get_error(FSSL, result), deadline)) {
        ERR_clear_error();
        throw std::runtime_error("send failed");
      }
    }
  }

  // Bytes received until aCount have come, the peer ended, or aTimeout.
  std::string Receive(std::size_t aCount, std::chrono::milliseconds aTimeout = std::chrono::seconds(10)) {
    if (!FSSL) return FSocket.Receive(aCount, aTimeout);
    std::string bytes;
    const auto deadline = Clock::now() + aTimeout;
    while (bytes.size() < aCount && ReadSome(bytes, aCount - bytes.size(), deadline)) {
    }
    return bytes;
  }

  // Bytes received up to and including aDelimiter (or all until aTimeout);
  // nothing after the delimiter is taken.
  std::string ReceiveUntil(const std::string& aDelimiter,
                           std::chrono::milliseconds aTimeout = std::chrono::seconds(10)) {
    if (!FSSL) return FSocket.ReceiveUntil(aDelimiter, aTimeout);
    std::string bytes;
    const auto deadline = Clock::now() + aTimeout;
    while (bytes.find(aDelimiter) == std::string::npos && ReadSome(bytes, 1, deadline)) {
    }
    return bytes;
  }

  // Whether the peer ends the connection within aTimeout (what comes first
  // is dropped): its close, a close_notify, an alert or a reset.
  bool WaitForClose(std::chrono::milliseconds aTimeout = std::chrono::seconds(10)) {
    if (!FSSL) return FSocket.WaitForClose(aTimeout);
    const auto deadline = Clock::now() + aTimeout;
    std::string ignored;
    while (ReadSome(ignored, 65536, deadline)) ignored.clear();
    return FPeerEnded;
  }

  // An abortive close: the peer gets a reset, and no close_notify.
  void Reset() {
    EndSession();
    FSocket.Reset();
  }
  // An orderly TCP close, but no close_notify: the TLS stream is cut short.
  void Close() {
    EndSession();
    FSocket.Close();
  }

 private:
  // One SSL_read of at most aMax bytes appended to aTo, waiting until
  // aDeadline for it; false on time-out or once the peer has ended.
  bool ReadSome(std::string& aTo, std::size_t aMax, Clock::time_point aDeadline) {
    while (FSSL && !FPeerEnded) {
      char chunk[16384];
      ERR_clear_error();
      const int count = SSL_read(FSSL, chunk, static_cast<int>(std::min(aMax, sizeof chunk)));
      if (count > 0) {
        aTo.append(chunk, static_cast<std::size_t>(count));
        return true;
      }
      const int error = SSL_get_error(FSSL, count);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        FPeerEnded = true;  // close_notify, EOF, a reset or an alert
        ERR_clear_error();
      } else if (!Await(error, aDeadline)) {
        return false;
      }
    }
    return false;
  }

  // Waits until the socket can do what aError asks for, or aDeadline; false
  // for any other error and on time-out.
  bool Await(int aError, Clock::time_point aDeadline) const {
    if (aError != SSL_ERROR_WANT_READ && aError != SSL_ERROR_WANT_WRITE) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{FSocket.Fd(), static_cast<short>(aError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    return ::poll(&entry, 1, static_cast<int>(left)) > 0;
  }

  void EndSession() {
    SSL_free(FSSL);
    FSSL = nullptr;
  }

  LoopbackClient FSocket;
  std::shared_ptr<const TLSClientContext> FTLS;  // kept while the session lives
  SSL* FSSL = nullptr;
  bool FPeerEnded = false;
};

}  // namespace test
