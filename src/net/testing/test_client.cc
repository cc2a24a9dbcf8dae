/*
 * A blocking client and server harness for tests. TestConn connects over loopback TCP, optionally
 * wraps the socket in OpenSSL, and collects received bytes in buf_, which ReadLine, ReadSome,
 * ReadUntil and ReadResponse consume from the front. ReadResponse parses a status line and
 * headers, then a chunked, length-delimited or until-close body. TestServer runs Serve on its own
 * thread until Stop. MakeTempDir and MakeTestCert prepare files for TLS tests.
 */
#include "net/testing/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace net::testing {

// With `tls`, the work goes to ConnectTls with a default offer. The 10 s receive and send timeouts
// make a stalled server fail a read or write instead of hanging the test. On any failure the
// returned-to-nobody unique_ptr's destructor closes the socket.
std::unique_ptr<TestConn> TestConn::Connect(uint16_t port, bool tls) {
  if (tls) return ConnectTls(port, {});
  auto conn = std::unique_ptr<TestConn>(new TestConn());
  conn->fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (conn->fd_ < 0) return nullptr;
  timeval tv{10, 0};
  setsockopt(conn->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(conn->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(conn->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  return conn;
}

// Builds on a plain connection. Verification is off, so self-signed test certificates are
// accepted. A nonzero offer.version pins both the minimum and maximum protocol to that one
// version. Each early nullptr return leaves the context and socket to the destructor.
std::unique_ptr<TestConn> TestConn::ConnectTls(uint16_t port, const TlsOffer& offer) {
  std::unique_ptr<TestConn> conn = Connect(port, /*tls=*/false);
  if (conn == nullptr) return nullptr;
  conn->ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(conn->ctx_, SSL_VERIFY_NONE, nullptr);
  if (offer.version != 0 && (SSL_CTX_set_min_proto_version(conn->ctx_, offer.version) != 1 ||
                             SSL_CTX_set_max_proto_version(conn->ctx_, offer.version) != 1)) {
    return nullptr;
  }
  if (!offer.ciphers.empty() && SSL_CTX_set_cipher_list(conn->ctx_, offer.ciphers.c_str()) != 1) {
    return nullptr;
  }
  if (!offer.suites.empty() && SSL_CTX_set_ciphersuites(conn->ctx_, offer.suites.c_str()) != 1) {
    return nullptr;
  }
  conn->ssl_ = SSL_new(conn->ctx_);
  SSL_set_fd(conn->ssl_, conn->fd_);
  if (SSL_connect(conn->ssl_) != 1) return nullptr;
  return conn;
}

std::string TestConn::cipher() const { return ssl_ == nullptr ? "" : SSL_get_cipher_name(ssl_); }

TestConn::~TestConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

bool TestConn::Send(std::string_view data) {
  while (!data.empty()) {
    // SSL_write and send may take less than asked, so the loop sends the rest. MSG_NOSIGNAL turns
    // a closed peer into an error instead of SIGPIPE.
    long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                             : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long TestConn::Recv(char* data, size_t n) {
  if (ssl_ != nullptr) return SSL_read(ssl_, data, static_cast<int>(n));
  return ::recv(fd_, data, n, 0);
}

// Appends one read's bytes to buf_. Returns false on end of stream, on error, or once the 10 s
// receive timeout passes.
bool TestConn::Fill() {
  char chunk[65536];
  const long n = Recv(chunk, sizeof chunk);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

bool TestConn::ReadLine(std::string* line) {
  while (true) {
    const size_t end = buf_.find("\r\n");
    if (end != std::string::npos) {
      *line = buf_.substr(0, end);
      buf_.erase(0, end + 2);
      return true;
    }
    if (!Fill()) return false;
  }
}

// Discards the next n bytes once they are buffered, reading more as needed.
bool TestConn::ReadSome(size_t n) {
  while (buf_.size() < n) {
    if (!Fill()) return false;
  }
  buf_.erase(0, n);
  return true;
}

bool TestConn::ReadUntil(std::string_view text) {
  while (buf_.find(text) == std::string::npos) {
    if (!Fill()) return false;
  }
  return true;
}

void TestConn::Shutdown() { ::shutdown(fd_, SHUT_WR); }

// True on a zero read or a reset. Under TLS any failed read counts as closed. A plain socket's
// receive timeout gives false.
bool TestConn::WaitClosed() {
  buf_.clear();
  char chunk[4096];
  while (true) {
    const long n = Recv(chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET || ssl_ != nullptr;
  }
}

std::optional<TestResponse> TestConn::ReadResponse(bool head) {
  TestResponse response;
  std::string line;
  do {
    if (!ReadLine(&line)) return std::nullopt;
    // Skip interim answers (100 Continue); 101 ends the HTTP exchange.
    if (line.rfind("HTTP/1.1 1", 0) == 0 && line.rfind("HTTP/1.1 101", 0) != 0) {
      while (ReadLine(&line) && !line.empty()) {
      }
      line.clear();
    }
  } while (line.empty());
  // "HTTP/1.1 200 OK" has the code at offset 9, so atoi reads "200 OK" as 200. A shorter line
  // cannot hold "HTTP/1.1 NNN".
  if (line.size() < 12) return std::nullopt;
  response.status = std::atoi(line.c_str() + 9);
  while (true) {
    if (!ReadLine(&line)) return std::nullopt;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.Add(line.substr(0, colon), value);
  }
  // HEAD answers and 204 or 304 carry no body, so reading stops after the headers.
  if (head || response.status == 204 || response.status == 304) return response;
  if (response.headers.Get("Transfer-Encoding") == "chunked") {
    while (true) {
      if (!ReadLine(&line)) return std::nullopt;
      // The size is hex: "1a" gives 26, and 28 bytes are awaited for the chunk and its CRLF. The
      // zero chunk takes its final CRLF and ends the body; trailers are not read. stoul throws on
      // a line that is not hex.
      const size_t size = std::stoul(line, nullptr, 16);
      while (buf_.size() < size + 2) {
        if (!Fill()) return std::nullopt;
      }
      response.body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
      if (size == 0) break;
    }
    return response;
  }
  if (response.headers.Has("Content-Length")) {
    const size_t length = std::stoull(response.headers.Get("Content-Length"));
    while (buf_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    response.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return response;
  }
  // Without a length or chunking, the body runs until the connection ends or times out.
  while (Fill()) {
  }
  response.body = std::move(buf_);
  buf_.clear();
  return response;
}

std::optional<TestResponse> Fetch(uint16_t port, const std::string& request_text, bool tls,
                                  bool head) {
  auto conn = TestConn::Connect(port, tls);
  if (conn == nullptr || !conn->Send(request_text)) return std::nullopt;
  return conn->ReadResponse(head);
}

std::string GetRequest(const std::string& target, const std::string& extra_headers) {
  return "GET " + target + " HTTP/1.1\r\nHost: test.local\r\n" + extra_headers + "\r\n";
}

std::unique_ptr<TestServer> TestServer::Start(ServerOptions options, Handler handler) {
  auto listened = Server::Listen(std::move(options), std::move(handler));
  if (!listened.ok()) return nullptr;
  auto server = std::unique_ptr<TestServer>(new TestServer());
  server->server_ = std::move(listened).value();
  // Serve's status is kept in served_ for Stop to return.
  server->thread_ = std::thread([s = server.get()] { s->served_ = s->server_->Serve(); });
  return server;
}

// Repeated calls shut down and join only once; each returns the same status.
apperrors::Status TestServer::Stop() {
  if (!stopped_) {
    stopped_ = true;
    server_->Shutdown();
    thread_.join();
  }
  return served_;
}

// A test that cares how serving ended calls Stop itself.
TestServer::~TestServer() { Stop().IgnoreError(); }

std::string MakeTempDir() {
  // mkdtemp replaces the trailing XXXXXX in place; an empty string means it failed.
  std::string dir = "/tmp/lv-net-test-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return "";
  return dir;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs openssl to write a self-signed certificate and an unencrypted key valid for two days. If
// the command fails, the paths are set but cert_pem stays empty.
TestCert MakeTestCert(const std::string& common_name, KeyType key_type) {
  TestCert cert;
  cert.dir = MakeTempDir();
  cert.cert_file = cert.dir + "/cert.crt";
  cert.key_file = cert.dir + "/key.key";
  const std::string command =
      std::string("openssl req -x509 -newkey ") +
      (key_type == KeyType::kRsa2048 ? "rsa:2048" : "ec -pkeyopt ec_paramgen_curve:prime256v1") +
      " -nodes -days 2 -subj /CN=" + common_name + " -keyout " + cert.key_file + " -out " +
      cert.cert_file + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return cert;
  cert.cert_pem = ReadFileText(cert.cert_file);
  return cert;
}

}  // namespace net::testing
