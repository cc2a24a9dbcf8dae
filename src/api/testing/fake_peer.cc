/*
 * Serves the test peer: a listener on a kernel-chosen loopback port, an accept thread polling it
 * in 50 ms ticks, and one thread per accepted connection that may do the TLS handshake, reads
 * request heads and bodies, records each request and writes the scripted answer. Choose is where
 * connection threads meet the script and the record under mu_, and it signals changed_ so
 * WaitForRequests wakes. Destruction sets stopping_, which each poll loop sees within a tick,
 * joins the accept thread so no new connection thread starts, then shuts down open sockets and
 * joins the rest.
 */
#include "api/testing/fake_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace api::testing {
namespace {

// One accepted connection, plain or TLS, with blocking reads that give up
// when the peer stops.
class Conn {
 public:
  // Does not own fd, which Serve closes; a given SSL object is shut down and freed by the
  // destructor.
  Conn(int fd, SSL* ssl, const std::atomic<bool>& stopping)
      : fd_(fd), ssl_(ssl), stopping_(stopping) {}
  ~Conn() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }

  // Waits until bytes can be read; false when the peer stops or the client
  // is gone.
  bool WaitReadable() {
    // Bytes already decrypted inside the TLS object do not show on the socket, so poll alone could
    // wait for data that is already here.
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // A hang-up also makes poll return positive; the read that follows then gives 0, which
      // callers take as the end.
      const int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0) return false;
    }
    return false;
  }

  // Reads up to n bytes; 0 at end or failure.
  size_t Read(char* buf, size_t n) {
    if (!WaitReadable()) return 0;
    if (ssl_ != nullptr) {
      // Callers pass at most 64 KiB, so the int cast holds.
      const int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? static_cast<size_t>(r) : 0;
    }
    const ssize_t r = ::recv(fd_, buf, n, 0);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }

  // Loops because one send or SSL_write may take fewer bytes than offered; gives false at the
  // first failing write.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      int n = 0;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      } else {
        // MSG_NOSIGNAL keeps a closed client from raising SIGPIPE on a plain socket.
        n = static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Holds the connection until the client closes it or the peer stops.
  void Hold() {
    char buf[4096];
    // Reads and drops whatever arrives, so a client waiting for an answer or a handshake gets
    // nothing until it closes or the peer stops.
    while (Read(buf, sizeof buf) > 0) {
    }
  }

 private:
  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
};

// Sizes are compared first, so strncasecmp never reads past either view, and neither needs a
// terminator.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Strips spaces and tabs in front, and also a trailing carriage return at the back: " gzip\r"
// gives "gzip".
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Parses a request head; false when malformed.
bool ParseHead(const std::string& head, RecordedRequest* request) {
  size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  // The method is before the first space and the target between the first and the last space: "GET
  // /a?b=1 HTTP/1.1" gives method "GET", target "/a?b=1", path "/a", query "b=1". A line with a
  // single space fails.
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  request->method = line.substr(0, sp1);
  request->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t q = request->target.find('?');
  request->path = request->target.substr(0, q);
  request->query = q == std::string::npos ? "" : request->target.substr(q + 1);
  size_t pos = line_end + 2;
  // Each following CRLF-separated line is a header, kept in arrival order with its name's case;
  // blank lines are skipped and a line without a colon rejects the whole head.
  while (pos < head.size()) {
    const size_t end = head.find("\r\n", pos);
    const std::string field = head.substr(pos, end - pos);
    // The last line may lack a CRLF, since Serve cuts the head off before its closing blank line.
    pos = end == std::string::npos ? head.size() : end + 2;
    if (field.empty()) continue;
    const size_t colon = field.find(':');
    if (colon == std::string::npos) return false;
    request->headers.emplace_back(field.substr(0, colon), Trim(field.substr(colon + 1)));
  }
  return true;
}

// The reason phrase for a status line whose answer gives none; any status not listed gets the word
// "Status".
std::string ReasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// A linear scan in arrival order, so a repeated header yields its first value.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return true;
  }
  return false;
}

FakePeer::FakePeer(PeerOptions options) : options_(std::move(options)) {
  // A client that gave up must not end the test process when the peer
  // writes to it (TLS writes go through write(), not send()).
  ::signal(SIGPIPE, SIG_IGN);
  // The certificate and key load before any socket exists, so a bad path throws before a listener
  // is opened.
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx, options_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("fake peer: certificate or key not loaded: " + options_.cert_file);
    }
    ssl_ctx_ = ctx;
  }
  // Binding port 0 lets the kernel pick a free port, which getsockname then reads back into port_.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("fake peer: cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The accept thread starts last, once port_ and ssl_ctx_ are set, since it and the connection
  // threads read them.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

FakePeer::~FakePeer() {
  stopping_ = true;
  // Joining the accept thread first means threads_ and open_fds_ gain no entries while they are
  // drained below.
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    concurrency::MutexLock lock(mu_);
    // shutdown, not close, wakes threads blocked in poll or read, and leaves each descriptor for
    // its own thread to close.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each Serve takes mu_ before
    // it ends.
    threads.swap(threads_);
    changed_.SignalAll();
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  // The TLS context is freed only after every connection using it was joined.
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string FakePeer::base_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Appends behind the answers already queued; used answers stay in the vector while next_queued_
// moves past them.
void FakePeer::Enqueue(Answer answer) {
  concurrency::MutexLock lock(mu_);
  queued_.push_back(std::move(answer));
}

void FakePeer::SetDefault(Answer answer) {
  concurrency::MutexLock lock(mu_);
  default_answer_ = std::move(answer);
}

void FakePeer::SetHandler(std::function<Answer(const RecordedRequest&)> handler) {
  concurrency::MutexLock lock(mu_);
  handler_ = std::move(handler);
}

// Also rewinds next_queued_ and puts the default back to a 200 with an empty body.
void FakePeer::Reset() {
  concurrency::MutexLock lock(mu_);
  queued_.clear();
  next_queued_ = 0;
  default_answer_ = Answer{};
  handler_ = nullptr;
  requests_.clear();
}

std::vector<RecordedRequest> FakePeer::Requests() const {
  concurrency::MutexLock lock(mu_);
  return requests_;
}

// The deadline is fixed before waiting, so wakeups for other changes do not extend the bound; a
// timed-out wait still rechecks the count once.
bool FakePeer::WaitForRequests(size_t count, std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  concurrency::MutexLock lock(mu_);
  while (requests_.size() < count) {
    if (!changed_.WaitUntil(mu_, deadline) && requests_.size() < count) return false;
  }
  return true;
}

// Records the request and signals changed_ before the answer is made, so a waiter can see a
// request whose answer is still pending.
Answer FakePeer::Choose(const RecordedRequest& request) {
  std::function<Answer(const RecordedRequest&)> handler;
  {
    concurrency::MutexLock lock(mu_);
    requests_.push_back(request);
    changed_.SignalAll();
    if (!handler_) {
      // Without a handler, queued answers go out in order, and the default is copied out once they
      // are used up.
      if (next_queued_ < queued_.size()) return queued_[next_queued_++];
      return default_answer_;
    }
    // The handler is copied and called after the lock is released, so mu_ is not held while it
    // runs and other connections are not held up.
    handler = handler_;
  }
  return handler(request);
}

void FakePeer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Timeouts and poll errors just loop, so stopping_ is checked every 50 ms.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    concurrency::MutexLock lock(mu_);
    // The descriptor is registered and its thread started under mu_, so the destructor, draining
    // under mu_, sees both or neither.
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakePeer::Serve(int fd) {
  SSL* ssl = nullptr;
  bool usable = true;
  if (options_.tls) {
    // Reads and drops the client's handshake bytes without answering until the client closes or
    // the peer stops; the connection is then not served.
    if (options_.hold_handshake) {
      Conn(fd, nullptr, stopping_).Hold();
      usable = false;
    } else {
      ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
      SSL_set_fd(ssl, fd);
      // A failed handshake drops the connection unserved.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
        usable = false;
      }
    }
  }
  if (usable) {
    Conn conn(fd, ssl, stopping_);
    std::string buffer;
    char chunk[64 * 1024];
    bool open = true;
    while (open && !stopping_) {
      size_t head_end;
      // Reads until a whole head, ending in a blank line, is buffered; bytes read past it stay for
      // the body or the next request.
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const size_t n = conn.Read(chunk, sizeof chunk);
        if (n == 0) {
          open = false;
          break;
        }
        buffer.append(chunk, n);
      }
      if (!open) break;
      RecordedRequest request;
      // A malformed head ends the connection without an answer.
      if (!ParseHead(buffer.substr(0, head_end), &request)) break;
      buffer.erase(0, head_end + 4);
      // Counted before the body is read, so a test can tell that a head arrived while its body
      // stalls.
      ++requests_started_;
      // Never reads further, so the client's writes block once socket buffers fill; the loop ends
      // only when the peer stops.
      if (options_.stall_body) {
        // Lets the client's sending stall: nothing more is read.
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
      }
      // The 100 Continue goes out after the head and before any body byte is read; a failed write
      // ends the connection.
      if (options_.continue_on_expect &&
          EqualsIgnoreCase(request.Header("Expect"), "100-continue") &&
          !conn.Write("HTTP/1.1 100 Continue\r\n\r\n")) {
        break;
      }
      const std::string length_text = request.Header("Content-Length");
      // Without a Content-Length the request counts as having no body.
      const size_t length = length_text.empty() ? 0 : std::stoull(length_text);
      // Bytes already buffered count toward the first 64 KiB: with 10 KiB buffered, the first
      // pause comes once reads bring the count to 64 KiB or more, after about 54 KiB.
      size_t since_pause = buffer.size();
      while (buffer.size() < length) {
        // Never asks for more than this body still needs, so the next request's bytes stay on the
        // socket.
        const size_t n = conn.Read(chunk, std::min(sizeof chunk, length - buffer.size()));
        if (n == 0) {
          open = false;
          break;
        }
        buffer.append(chunk, n);
        since_pause += n;
        if (options_.body_chunk_pause.count() > 0 && since_pause >= sizeof chunk) {
          since_pause = 0;
          std::this_thread::sleep_for(options_.body_chunk_pause);
        }
      }
      if (!open) break;
      // The buffer may hold bytes beyond this body, read along with the head; they stay for the
      // next request.
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      const Answer answer = Choose(request);
      // Keeps the connection open, draining whatever the client sends, then ends it without
      // writing.
      if (answer.no_answer) {
        conn.Hold();
        break;
      }
      if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
      std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                        (answer.reason.empty() ? ReasonFor(answer.status) : answer.reason) + "\r\n";
      bool has_length = false;
      for (const auto& [k, v] : answer.headers) {
        out += k + ": " + v + "\r\n";
        if (EqualsIgnoreCase(k, "Content-Length")) has_length = true;
      }
      // Content-Length is added from the body unless the script set one, which is written as
      // given, or the status is 204 or 304.
      if (!has_length && answer.status != 204 && answer.status != 304) {
        out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
      }
      out += "\r\n";
      out += answer.body;
      // After writing, the loop reads the next request on the same connection.
      if (!conn.Write(out)) break;
    }
  }
  {
    // Removal and close happen together under mu_, so the destructor never shuts down a descriptor
    // number that was closed and perhaps reused.
    concurrency::MutexLock lock(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
  }
}

std::string TestDataPath(std::string_view file_name) {
  // Built from the LV_SOURCE_DIR macro, so the files are found whatever the working directory is.
  return std::string(LV_SOURCE_DIR) + "/src/api/testdata/" + std::string(file_name);
}

DeployedCertificateDir::DeployedCertificateDir() {
  // The old directory is saved first, so the destructor can return to it.
  previous_ = std::filesystem::current_path().string();
  // mkdtemp replaces the XXXXXX in place with a fresh directory name.
  char pattern[] = "/tmp/lv-api-test.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  std::filesystem::create_directories(path_ + "/config");
  std::filesystem::copy_file(TestDataPath("lan_cert.pem"), path_ + "/config/cert.crt");
  // Changes the working directory of the whole process, so relative paths such as config/cert.crt
  // on every thread resolve here.
  std::filesystem::current_path(path_);
}

DeployedCertificateDir::~DeployedCertificateDir() {
  // Errors are ignored so the destructor cannot throw; it leaves the directory before removing it.
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace api::testing
