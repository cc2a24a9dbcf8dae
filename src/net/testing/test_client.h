// Test helpers for net: a raw HTTP/1.1 client over a real socket (plain or
// TLS), a server running on its own thread, and a throw-away certificate.
// Each object is used by one test thread.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "net/http.h"
#include "net/server.h"

namespace net::testing {

struct TestResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// What a TLS client offers: one protocol version (0: any the library
// speaks) and, when not empty, its TLS 1.2 cipher list and TLS 1.3 suites in
// OpenSSL's syntax, most preferred first.
struct TlsOffer {
  int version = 0;  // TLS1_2_VERSION, TLS1_3_VERSION
  std::string ciphers;
  std::string suites;
};

class TestConn {
 public:
  // Connects to 127.0.0.1:port; every read waits at most 10 s.
  static std::unique_ptr<TestConn> Connect(uint16_t port, bool tls = false);
  // Connects over TLS with `offer`; null when the handshake fails.
  static std::unique_ptr<TestConn> ConnectTls(uint16_t port, const TlsOffer& offer);
  ~TestConn();

  // The cipher suite the TLS handshake settled on ("" for plain).
  std::string cipher() const;

  bool Send(std::string_view data);
  // Reads one response; `head` for an answer without body (HEAD, 101).
  std::optional<TestResponse> ReadResponse(bool head = false);
  // Reads `n` raw bytes; false on EOF or error.
  bool ReadSome(size_t n);
  // Reads until the bytes received and not yet consumed hold `text`, and
  // keeps them for the next read; false on EOF or error first.
  bool ReadUntil(std::string_view text);
  // True when the server closed the connection (EOF within the bound).
  bool WaitClosed();
  // Ends the sending side; a Send blocked on another thread returns.
  void Shutdown();

 private:
  TestConn() = default;
  long Recv(char* data, size_t n);
  bool Fill();  // reads more into buf_; false on EOF/error
  bool ReadLine(std::string* line);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// Sends one request and reads the answer on a new connection.
std::optional<TestResponse> Fetch(uint16_t port, const std::string& request_text, bool tls = false,
                                  bool head = false);
std::string GetRequest(const std::string& target, const std::string& extra_headers = "");

// A server serving on a thread of its own until the object ends.
class TestServer {
 public:
  static std::unique_ptr<TestServer> Start(ServerOptions options, Handler handler);
  ~TestServer();
  uint16_t port() const { return server_->port(); }
  Server& server() { return *server_; }
  // Shuts down and returns what Serve returned.
  apperrors::Status Stop();

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  apperrors::Status served_;
  bool stopped_ = false;
};

// A self-signed certificate and key (PEM) in a fresh folder.
struct TestCert {
  std::string dir;
  std::string cert_file;
  std::string key_file;
  std::string cert_pem;
};
enum class KeyType { kEcP256, kRsa2048 };
TestCert MakeTestCert(const std::string& common_name = "localhost",
                      KeyType key_type = KeyType::kEcP256);
std::string ReadFileText(const std::string& path);
std::string MakeTempDir();

}  // namespace net::testing
