// The client side of a TLS connection over memory, for driving a server
// session (TtvqTLSSession) without a socket: its flights and records are
// taken as bytes and the server's are given back as bytes, so a test decides
// exactly where every record is split.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <string>

namespace test {

class MemoryTLSClient {
 public:
  // Trusts aCAFile and checks the server's name when given; otherwise
  // verifies nothing (a fuzz target has no use for the check's cost).
  explicit MemoryTLSClient(const std::string& aCAFile = {}) {
    FContext = SSL_CTX_new(TLS_client_method());
    if (!aCAFile.empty()) {
      SSL_CTX_load_verify_locations(FContext, aCAFile.c_str(), nullptr);
      SSL_CTX_set_verify(FContext, SSL_VERIFY_PEER, nullptr);
    }
    FSSL = SSL_new(FContext);
    FIn = BIO_new(BIO_s_mem());
    FOut = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(FIn, -1);
    SSL_set_bio(FSSL, FIn, FOut);
    SSL_set_tlsext_host_name(FSSL, "localhost");
    SSL_set_connect_state(FSSL);
  }
  ~MemoryTLSClient() {
    SSL_free(FSSL);
    SSL_CTX_free(FContext);
  }
  MemoryTLSClient(const MemoryTLSClient&) = delete;
  MemoryTLSClient& operator=(const MemoryTLSClient&) = delete;

  // What the client has produced for the server since the last call.
  std::string TakeOutput() {
    char* data = nullptr;
    const long size = BIO_get_mem_data(FOut, &data);
    std::string out(data, static_cast<std::size_t>(std::max(size, 0L)));
    (void)BIO_reset(FOut);
    return out;
  }
  void Give(const std::string& aBytes) { BIO_write(FIn, aBytes.data(), static_cast<int>(aBytes.size())); }
  // One step of the handshake; true once it is complete.
  bool Step() {
    const bool done = SSL_do_handshake(FSSL) == 1;
    ERR_clear_error();
    return done;
  }
  // Each call makes at least one record of its own.
  void Write(const std::string& aPlain) { SSL_write(FSSL, aPlain.data(), static_cast<int>(aPlain.size())); }
  std::string Read() {
    std::string got;
    char buffer[4096];
    int count;
    while ((count = SSL_read(FSSL, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(count));
    ERR_clear_error();
    return got;
  }
  SSL* Native() const { return FSSL; }

 private:
  SSL_CTX* FContext;
  SSL* FSSL;
  BIO* FIn;   // the server's bytes for the client (owned by FSSL)
  BIO* FOut;  // the client's bytes for the server (owned by FSSL)
};

}  // namespace test
