// Private to net: the session template behind StartPlainSession and
// StartTlsSession (one instantiation per stream type, one .cc each).
// A session reads, parses and writes on its strand of one lane of the
// server's loop; its handler runs on that lane too, outside the strand (see
// ServingLoop). While the handler runs the strand only sends what the
// handler queues (AnswerQueue) and closes the stream: the pieces reach the
// peer while the handler goes on, and what is still queued when it returns
// (a file, typically) is sent after it, so a slow download holds no thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <type_traits>
#include <vector>

#include "logging/log.h"
#include "net/internal/session.h"
#include "net/internal/ws_conn.h"
#include "net/websocket.h"

namespace net::internal {

namespace http = beast::http;

// The Date header, formatted once a second per thread.
inline const std::string& CurrentHttpDate() {
  thread_local time_t cached_second = 0;
  thread_local std::string cached;
  const time_t now = time(nullptr);
  if (now != cached_second) {
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cached_second = now;
  }
  return cached;
}

inline bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// A header value with line breaks replaced, so a value cannot start a new
// header or the body.
inline std::string SafeHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

inline std::string SniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  size_t i = 0;
  while (i < head.size() &&
         (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n'))
    ++i;
  auto starts_with_fold = [&](std::string_view prefix) {
    if (head.size() - i < prefix.size()) return false;
    for (size_t k = 0; k < prefix.size(); ++k) {
      if (std::tolower(static_cast<unsigned char>(head[i + k])) != prefix[k]) return false;
    }
    return true;
  };
  if (starts_with_fold("<!doctype html") || starts_with_fold("<html") ||
      starts_with_fold("<head") || starts_with_fold("<body"))
    return "text/html; charset=utf-8";
  for (unsigned char c : head) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) || c == 0x7f)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

inline bool StartsWithFold(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower_prefix[i]) return false;
  }
  return true;
}

// Where a request body goes: memory up to the limit, then a spool file.
class BodySink {
 public:
  // `expected` (when known) is the declared length: memory is taken once.
  BodySink(size_t memory_limit, std::string spool_dir, std::optional<uint64_t> expected)
      : memory_limit_(memory_limit), spool_dir_(std::move(spool_dir)) {
    if (expected && *expected <= memory_limit_) memory_.reserve(static_cast<size_t>(*expected));
  }
  ~BodySink() { Remove(); }

  // Removes the spool file (once the handler is done with it).
  void Remove() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  bool Append(const char* data, size_t n) {
    if (fd_ < 0 && memory_.size() + n > memory_limit_) {
      if (!OpenSpool()) return false;
      if (!WriteFd(memory_.data(), memory_.size())) return false;
      std::string().swap(memory_);
    }
    if (fd_ >= 0) return WriteFd(data, n);
    memory_.append(data, n);
    return true;
  }
  // Moves the body into the request; the spool file stays until the sink ends.
  bool Finish(Request& request) {
    if (fd_ >= 0) {
      const int fd = fd_;
      fd_ = -1;
      if (::close(fd) != 0) return false;
      request.body_file = path_;
      return true;
    }
    request.body = std::move(memory_);
    return true;
  }

 private:
  bool OpenSpool() {
    std::string dir = spool_dir_;
    if (dir.empty()) {
      const char* tmp = getenv("TMPDIR");
      dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string name = dir + "/lv-body-XXXXXX";
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
      logging::Error("http: cannot create a body spool file in ", dir, ": ", strerror(errno));
      return false;
    }
    path_ = std::move(name);
    return true;
  }
  bool WriteFd(const char* data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        logging::Error("http: cannot write the body spool file ", path_, ": ", strerror(errno));
        return false;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  const size_t memory_limit_;
  const std::string spool_dir_;
  std::string memory_;
  int fd_ = -1;
  std::string path_;
};

// An open file some of whose bytes are still to be sent.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// One piece of an answer: bytes, or `length` bytes of a file from `offset`.
struct OutPiece {
  std::string bytes;
  std::shared_ptr<OpenFile> file;
  uint64_t offset = 0;
  uint64_t length = 0;
};
using Outbox = std::vector<OutPiece>;

// A handler's job waits here for a step it posted to the strand.
template <class T>
class Rendezvous {
 public:
  void Set(T value) {
    concurrency::MutexLock lock(mu_);
    value_ = std::move(value);
    cv_.SignalAll();
  }
  // The strand always completes what it was given (closing fails it), so
  // this wait ends.
  T Wait() {
    concurrency::MutexLock lock(mu_);
    while (!value_) cv_.Wait(mu_);
    return std::move(*value_);
  }

 private:
  concurrency::Mutex mu_;
  concurrency::CondVar cv_;
  std::optional<T> value_ GUARDED_BY(mu_);
};

// The pieces of the answer being written, on their way from the handler's
// job to the strand, which takes and sends them as they come. The job waits
// only while a batch's worth is queued and not yet taken, so an answer holds
// at most two batches in memory however it is written (a file piece is an
// open file, not its bytes).
// Safe for concurrent use: one handler's job adds, the strand takes.
class AnswerQueue {
 public:
  static constexpr size_t kMaxBytes = 64 * 1024;
  static constexpr size_t kMaxFiles = 8;

  struct Added {
    bool ok = false;    // false: the connection failed, nothing was queued
    bool wake = false;  // the strand is idle: the caller must wake it
    bool full = false;  // the caller must wait for room
  };
  Added Add(OutPiece piece) EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    if (failed_) return {};
    if (piece.file) {
      ++files_;
    } else {
      bytes_ += piece.bytes.size();
    }
    pending_.push_back(std::move(piece));
    Added added;
    added.ok = true;
    added.wake = !pumping_;
    pumping_ = true;
    added.full = FullLocked();
    return added;
  }

  // Waits until the strand has taken the queued pieces; false once the
  // connection failed. The strand always takes or fails them, so this ends.
  bool WaitForRoom() EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    while (!failed_ && FullLocked()) room_.Wait(mu_);
    return !failed_;
  }

  // The handler is done: `tail` ends the answer. True when the caller must
  // wake the strand.
  bool Finish(Outbox tail, bool keep_alive) EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    if (failed_) return false;
    for (OutPiece& piece : tail) pending_.push_back(std::move(piece));
    finished_ = true;
    keep_alive_ = keep_alive;
    const bool wake = !pumping_;
    pumping_ = true;
    return wake;
  }

  struct Batch {
    Outbox pieces;
    bool finished = false;  // the answer ends with these pieces
    bool keep_alive = false;
  };
  // On the strand: what is queued. Once it has taken the last batch of an
  // answer the queue is ready for the next one; with nothing queued the
  // strand is idle until woken.
  Batch Take() EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    Batch batch;
    batch.pieces.swap(pending_);
    batch.finished = finished_;
    batch.keep_alive = keep_alive_;
    bytes_ = 0;
    files_ = 0;
    if (finished_ || batch.pieces.empty()) pumping_ = false;
    finished_ = false;
    room_.SignalAll();
    return batch;
  }

  // On the strand: the connection failed; what is queued goes.
  void Fail() EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    failed_ = true;
    pending_.clear();
    room_.SignalAll();
  }

 private:
  bool FullLocked() const REQUIRES(mu_) { return bytes_ >= kMaxBytes || files_ >= kMaxFiles; }

  concurrency::Mutex mu_;
  concurrency::CondVar room_;
  Outbox pending_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  size_t files_ GUARDED_BY(mu_) = 0;
  bool pumping_ GUARDED_BY(mu_) = false;  // the strand sends, or is woken
  bool finished_ GUARDED_BY(mu_) = false;
  bool keep_alive_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
};

template <class Stream>
class Session final : public ConnHandle, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, ServerTlsStream>;
  using Parser = http::request_parser<http::buffer_body>;
  using BeastRequest = http::request<http::buffer_body>;
  using Self = Session<Stream>;

  Session(ServerCore& core, ServerSocket socket)
      : core_(core), options_(core.options), executor_(socket.get_executor()) {
    CloseOnExec(socket.native_handle());
    beast::error_code ec;
    // Answers go out in few writes; waiting for more would only add latency.
    socket.set_option(tcp::no_delay(true), ec);
    const auto ep = socket.remote_endpoint(ec);
    remote_ = ec ? "" : FormatEndpoint(ep);
    peer_fd_ = socket.native_handle();
    if constexpr (kTls) {
      stream_.emplace(std::move(socket), *core_.tls);
    } else {
      stream_.emplace(std::move(socket));
    }
  }

  ~Session() override {
    if (registered_) core_.registry.Remove(this);
  }

  // Registers the session and starts it on its strand; false (the socket is
  // closed) when the registry refuses it.
  bool Start() {
    idle_since = Now();
    if (!core_.registry.Add(this, std::max<size_t>(1, options_.max_connections))) return false;
    registered_ = true;
    asio::dispatch(executor_, [self = this->shared_from_this()] { self->Begin(); });
    return true;
  }

  void PostClose() override {
    std::shared_ptr<Self> self = this->weak_from_this().lock();
    if (!self) return;  // already ending
    // Moved into the queued work: the last hold must not go under the
    // registry's lock.
    asio::post(executor_, [self = std::move(self)] {
      self->closing_ = true;
      self->CloseSocket();
    });
  }

 private:
  class Writer;

  static constexpr size_t kReadSize = 4096;
  static constexpr size_t kChunkSize = 128 * 1024;
  static constexpr size_t kMaxDrain = 256 * 1024;
  // The most a file piece sends before the loop turns to other work.
  static constexpr uint64_t kFileSlice = 4 * 1024 * 1024;

  ServerPlainStream& Lowest() { return beast::get_lowest_layer(*stream_); }
  asio::io_context& Lane() { return executor_.get_inner_executor().context(); }
  std::shared_ptr<Self> shared() { return this->shared_from_this(); }

  char* Chunk() {
    if (!chunk_) chunk_ = std::make_unique<std::array<char, kChunkSize>>();
    return chunk_->data();
  }

  // ---- on the strand ----

  void Begin() {
    header_deadline_ = Now() + std::chrono::nanoseconds(options_.header_timeout).count();
    if constexpr (kTls) {
      deadline.store(header_deadline_, std::memory_order_relaxed);
      stream_->async_handshake(asio::ssl::stream_base::server,
                               [self = shared()](beast::error_code ec) {
                                 if (ec) return self->CloseSocket();
                                 self->ReadHeader();
                               });
    } else {
      ReadHeader();
    }
  }

  // Between keep-alive requests the idle deadline applies until the next
  // request's first bytes arrive; its header deadline starts then.
  void WaitForNextRequest() {
    if (closing_ || !stream_) return CloseSocket();
    if (buffer_.size() > 0) {
      header_deadline_ = Now() + std::chrono::nanoseconds(options_.header_timeout).count();
      idle_since = Now();
      return ReadHeader();
    }
    idle_since = Now();
    SetDeadlineAfter(options_.idle_timeout);
    stream_->async_read_some(
        buffer_.prepare(kReadSize), [self = shared()](beast::error_code ec, size_t n) {
          if (ec) return self->CloseSocket();
          self->buffer_.commit(n);
          self->header_deadline_ =
              Now() + std::chrono::nanoseconds(self->options_.header_timeout).count();
          self->ReadHeader();
        });
  }

  void ReadHeader() {
    if (closing_) return CloseSocket();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(options_.header_limit, std::numeric_limits<uint32_t>::max())));
    // The limit that applies is known once the head is read.
    parser_->body_limit(std::max<uint64_t>(options_.body_limit, options_.upload_limit));
    deadline.store(header_deadline_, std::memory_order_relaxed);
    http::async_read_header(*stream_, buffer_, *parser_,
                            [self = shared()](beast::error_code ec, size_t) {
                              if (ec) return self->RejectOnReadError(ec);
                              self->OnHeader();
                            });
  }

  void OnHeader() {
    idle_since = 0;
    BeastRequest& message = parser_->get();
    request_.emplace();
    if (!BuildRequest(message, *request_)) return;
    // Only a body can be an upload: a request without one skips the test.
    upload_ = !parser_->is_done() && options_.is_upload && options_.is_upload(*request_);
    if (parser_->is_done()) return FinishBody();  // no body
    if (options_.check_head) {
      // Who sends it is settled before its size: a caller the screen
      // refuses gets that answer. Nothing is read meanwhile, however long
      // the screen takes.
      ClearDeadline();
      if (!core_.loop.RunHandler(Lane(), [self = shared()] { self->RunHeadCheck(); })) {
        CloseSocket();
      }
      return;
    }
    StartBody();
  }

  // The body of a request whose head passed its screen (or had none).
  void StartBody() {
    if (closing_ || !stream_) return CloseSocket();
    BeastRequest& message = parser_->get();
    const uint64_t limit = upload_ ? options_.upload_limit : options_.body_limit;
    const auto declared = parser_->content_length();
    if (declared && *declared > limit) {
      return RejectRequest(413, "Request Entity Too Large");
    }
    parser_->body_limit(limit);
    sink_ =
        std::make_unique<BodySink>(upload_ ? 0 : options_.memory_body_limit, options_.spool_dir,
                                   declared ? std::optional<uint64_t>(*declared) : std::nullopt);
    if (beast::iequals(message[http::field::expect], "100-continue")) {
      Outbox out(1);
      out[0].bytes = "HTTP/1.1 100 Continue\r\n\r\n";
      return Send(std::move(out), Then(Then::kReadBody));
    }
    ReadBody();
  }

  void ReadBody() {
    if (closing_) return CloseSocket();
    BeastRequest& message = parser_->get();
    message.body().data = Chunk();
    message.body().size = kChunkSize;
    SetDeadlineAfter(options_.read_timeout);
    http::async_read(*stream_, buffer_, *parser_, [self = shared()](beast::error_code ec, size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return self->RejectOnReadError(ec);
      const size_t n = kChunkSize - self->parser_->get().body().size;
      if (n > 0 && !self->sink_->Append(self->chunk_->data(), n)) {
        return self->RejectRequest(500, "Internal Server Error");
      }
      if (!self->parser_->is_done()) return self->ReadBody();
      self->FinishBody();
    });
  }

  void FinishBody() {
    if (sink_ && !sink_->Finish(*request_)) return RejectRequest(500, "Internal Server Error");
    ClearDeadline();
    // The server stays while the handler runs, however long (Orphan).
    if (!core_.loop.RunHandler(Lane(), [self = shared()] { self->RunHandler(); })) CloseSocket();
  }

  void CloseSocket() {
    if (!stream_) return;
    ForgetPeerFd();
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().socket().close(ignored);
  }

  // Ends the sending side first and reads what the peer still sends for a
  // moment, so that an answer sent before unread request bytes (a 413) is
  // not destroyed by a reset.
  void GracefulClose() {
    if (!stream_ || !Lowest().socket().is_open()) return;
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    SetDeadlineAfter(std::chrono::milliseconds(500));
    Drain(0);
  }

  void Drain(size_t drained) {
    if (closing_ || drained >= kMaxDrain) return CloseSocket();
    Lowest().async_read_some(asio::buffer(Chunk(), kChunkSize),
                             [self = shared(), drained](beast::error_code ec, size_t n) {
                               if (ec) return self->CloseSocket();
                               self->Drain(drained + n);
                             });
  }

  // Answers a request that never reaches the handler, and ends the session.
  void RejectRequest(int status, std::string_view text) {
    std::string body = std::to_string(status) + " " + std::string(text);
    Outbox out(1);
    out[0].bytes = "HTTP/1.1 " + body +
                   "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                   "Content-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
    Send(std::move(out), Then(Then::kGracefulClose));
  }

  void RejectOnReadError(const beast::error_code& ec) {
    if (closing_) return CloseSocket();
    if (ec == http::error::header_limit) {
      RejectRequest(431, "Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      RejectRequest(413, "Request Entity Too Large");
    } else if (ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      RejectRequest(400, "Bad Request");
    } else {
      CloseSocket();
    }
  }

  bool BuildRequest(const BeastRequest& message, Request& request) {
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    std::string_view target = request.target;
    std::optional<std::string> authority;
    std::string origin_form;
    for (std::string_view scheme : {"http://", "https://"}) {
      if (!StartsWithFold(target, scheme)) continue;
      // An absolute-form target names the host it is meant for; that, not
      // the Host header, is the request's host.
      std::string_view rest = target.substr(scheme.size());
      const size_t end = rest.find_first_of("/?");
      authority = std::string(rest.substr(0, end));
      if (end == std::string_view::npos) {
        origin_form = "/";
      } else {
        origin_form = (rest[end] == '?' ? "/" : "") + std::string(rest.substr(end));
      }
      target = origin_form;
      break;
    }
    if (authority && (authority->empty() || authority->find('@') != std::string::npos)) {
      RejectRequest(400, "Bad Request");
      return false;
    }
    const size_t question = target.find('?');
    request.raw_path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
      request.raw_query = std::string(target.substr(question + 1));
    const bool asterisk = request.raw_path == "*" && request.method == "OPTIONS";
    if ((request.raw_path.empty() || request.raw_path.front() != '/') && !asterisk) {
      RejectRequest(400, "Bad Request");
      return false;
    }
    if (!PercentDecode(request.raw_path, &request.path)) {
      RejectRequest(400, "Bad Request");
      return false;
    }
    const size_t hosts = message.count(http::field::host);
    if ((message.version() >= 11 && hosts == 0) || hosts > 1) {
      RejectRequest(400, "Bad Request: missing required Host header");
      return false;
    }
    request.host = authority ? *authority : std::string(message[http::field::host]);
    for (const auto& field : message) {
      request.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    request.remote_address = remote_;
    request.tls = kTls;
    return true;
  }

  // What follows a Send.
  struct Then {
    enum Kind {
      kReadBody,       // the body after "100 Continue"
      kGracefulClose,  // after a refusal
      kNextRequest,    // after an answer: the next request, or the end
      kPump,           // more of the answer the handler writes
    };
    explicit Then(Kind k, bool keep = false) : kind(k), keep_alive(keep) {}
    Kind kind;
    bool keep_alive;
  };

  // Sends `pieces` in order, then goes on as `then` says.
  void Send(Outbox pieces, Then then) {
    send_then_ = std::move(then);
    if (closing_ || !stream_) return Sent(false);
    sending_ = std::move(pieces);
    send_index_ = 0;
    SendNext();
  }

  void Sent(bool ok) { Continue(ok, send_then_); }

  void Continue(bool ok, Then then) {
    switch (then.kind) {
      case Then::kPump:
        if (!ok) {
          answer_.Fail();
          return CloseSocket();
        }
        return Pump();
      case Then::kReadBody:
        if (!ok) return CloseSocket();
        return ReadBody();
      case Then::kGracefulClose:
        if (!ok) return CloseSocket();
        return GracefulClose();
      case Then::kNextRequest:
        if (!ok) return CloseSocket();
        if (then.keep_alive) return WaitForNextRequest();
        return GracefulClose();
    }
  }

  void SendNext() {
    if (closing_) return SendFailed();
    if (send_index_ == sending_.size()) {
      sending_.clear();
      return Sent(true);
    }
    if (sending_[send_index_].file) {
      file_sent_ = 0;
      return SendFilePiece();
    }
    // Consecutive byte pieces go out in one write.
    gather_.clear();
    size_t end = send_index_;
    while (end < sending_.size() && !sending_[end].file && gather_.size() < 64) {
      if (!sending_[end].bytes.empty()) gather_.push_back(asio::buffer(sending_[end].bytes));
      ++end;
    }
    if (gather_.empty()) {
      send_index_ = end;
      return SendNext();
    }
    if constexpr (!kTls) {
      // Bytes right before a file (an answer's head) are handed to the
      // kernel now as more to come: they leave in the file's first packet,
      // not in one of their own.
      if (end < sending_.size() && sending_[end].file && SendBeforeFile(end)) {
        send_index_ = end;
        return SendNext();
      }
    }
    SetDeadlineAfter(options_.write_timeout);
    asio::async_write(*stream_, gather_, [self = shared(), end](beast::error_code ec, size_t) {
      if (ec) return self->SendFailed();
      self->send_index_ = end;
      self->SendNext();
    });
  }

  void SendFailed() {
    sending_.clear();
    Sent(false);
  }

  // Sends gather_ (the byte pieces before sending_[end], a file) without
  // waiting, marked as more to come. True when all of it went; otherwise
  // what went is taken off those pieces and gather_ holds the rest, for the
  // usual write (which also reports a failure).
  bool SendBeforeFile(size_t end) {
    std::array<iovec, 64> parts;
    size_t total = 0;
    for (size_t i = 0; i < gather_.size(); ++i) {
      parts[i].iov_base = const_cast<void*>(gather_[i].data());
      parts[i].iov_len = gather_[i].size();
      total += gather_[i].size();
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = gather_.size();
    ssize_t n;
    do {
      n = ::sendmsg(Lowest().socket().native_handle(), &message,
                    MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    size_t left = n > 0 ? static_cast<size_t>(n) : 0;
    if (left == total) return true;
    gather_.clear();
    for (size_t i = send_index_; i < end; ++i) {
      std::string& bytes = sending_[i].bytes;
      const size_t taken = std::min(left, bytes.size());
      bytes.erase(0, taken);
      left -= taken;
      if (!bytes.empty()) gather_.push_back(asio::buffer(bytes));
    }
    return false;
  }

  void SendFilePiece() {
    const OutPiece& piece = sending_[send_index_];
    if (file_sent_ == piece.length) {
      ++send_index_;
      return SendNext();
    }
    if constexpr (!kTls) {
      // The kernel copies the file to the socket; the loop only waits for room.
      auto& socket = Lowest().socket();
      if (!native_non_blocking_) {
        beast::error_code ec;
        socket.native_non_blocking(true, ec);
        if (ec) return SendFailed();
        native_non_blocking_ = true;
      }
      uint64_t slice = 0;
      while (file_sent_ < piece.length) {
        if (slice >= kFileSlice) {
          // Other connections on this loop get their turn.
          return asio::post(executor_, [self = shared()] { self->SendFilePiece(); });
        }
        off_t off = static_cast<off_t>(piece.offset + file_sent_);
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(piece.length - file_sent_, kFileSlice));
        const ssize_t n = ::sendfile(socket.native_handle(), piece.file->fd(), &off, want);
        if (n > 0) {
          file_sent_ += static_cast<uint64_t>(n);
          slice += static_cast<uint64_t>(n);
          continue;
        }
        if (n == 0) {
          logging::Error("http: the file being sent ended early");
          return SendFailed();
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return SendFailed();
        return WaitWritable();
      }
      ++send_index_;
      return SendNext();
    } else {
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(piece.length - file_sent_, kChunkSize));
      ssize_t n;
      do {
        n = ::pread(piece.file->fd(), Chunk(), want, static_cast<off_t>(piece.offset + file_sent_));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        logging::Error("http: cannot read the file being sent: ",
                       n == 0 ? "unexpected end of file" : strerror(errno));
        return SendFailed();
      }
      SetDeadlineAfter(options_.write_timeout);
      asio::async_write(*stream_, asio::buffer(chunk_->data(), static_cast<size_t>(n)),
                        [self = shared()](beast::error_code ec, size_t sent) {
                          if (ec) return self->SendFailed();
                          self->file_sent_ += sent;
                          self->SendFilePiece();
                        });
    }
  }

  // Waits until the socket takes more bytes, at most the write deadline.
  void WaitWritable() {
    SetDeadlineAfter(options_.write_timeout);
    Lowest().socket().async_wait(tcp::socket::wait_write, [self = shared()](beast::error_code ec) {
      if (ec) return self->SendFailed();
      self->SendFilePiece();
    });
  }

  // Sends what the handler has queued; after its answer's last piece, the
  // next request or the end.
  void Pump() {
    AnswerQueue::Batch batch = answer_.Take();
    if (!batch.pieces.empty()) {
      return Send(std::move(batch.pieces),
                  Then(batch.finished ? Then::kNextRequest : Then::kPump, batch.keep_alive));
    }
    if (batch.finished) return Continue(true, Then(Then::kNextRequest, batch.keep_alive));
    // Idle while the handler works, however long: no write is overdue.
    ClearDeadline();
  }

  // From the handler's job: queues a piece of the answer, waiting while a
  // batch waits already. False once the connection failed.
  bool Enqueue(OutPiece piece) {
    const AnswerQueue::Added added = answer_.Add(std::move(piece));
    if (!added.ok) return false;
    // Posted, not deferred: another thread of the lane may send it while
    // the job goes on.
    if (added.wake) asio::post(executor_, [self = shared()] { self->Pump(); });
    if (!added.full) return true;
    ServingLoop::EnterBlocking();
    return answer_.WaitForRoom();
  }

  // From the handler's job, as it ends: the answer's last pieces.
  void FinishAnswer(Outbox tail, bool keep_alive) {
    // Deferred: the strand work runs next on this thread, once the job ends.
    if (answer_.Finish(std::move(tail), keep_alive)) {
      asio::defer(executor_, [self = shared()] { self->Pump(); });
    }
  }

  // From the handler's job: whether the peer has closed or broken its end.
  bool PeerGone() EXCLUDES(fd_mu_) {
    concurrency::MutexLock lock(fd_mu_);
    if (peer_fd_ < 0) return true;
    // Polled without waiting, under the lock, so that the descriptor is not
    // closed (and reused) meanwhile.
    pollfd p{peer_fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  // On the strand, before the socket is closed or handed over.
  void ForgetPeerFd() EXCLUDES(fd_mu_) {
    concurrency::MutexLock lock(fd_mu_);
    peer_fd_ = -1;
  }

  using UpgradeResult = apperrors::Result<std::unique_ptr<WebSocketConn>>;

  // From the handler's job: the WebSocket handshake on the strand. From
  // here on the stream belongs to the WebSocket conn.
  UpgradeResult Upgrade(const BeastRequest& message, const UpgradeOptions& options,
                        std::string subprotocol) {
    http::request<http::empty_body> handshake;
    handshake.method(message.method());
    handshake.target(message.target());
    handshake.version(message.version());
    for (const auto& field : message) handshake.insert(field.name_string(), field.value());
    ServingLoop::EnterBlocking();
    auto done = std::make_shared<Rendezvous<UpgradeResult>>();
    asio::post(executor_, [self = shared(), handshake = std::move(handshake), options,
                           subprotocol = std::move(subprotocol), done]() mutable {
      self->StartUpgrade(std::move(handshake), options, std::move(subprotocol), done);
    });
    return done->Wait();
  }

  void StartUpgrade(http::request<http::empty_body> handshake, const UpgradeOptions& options,
                    std::string subprotocol, std::shared_ptr<Rendezvous<UpgradeResult>> done) {
    std::shared_ptr<ServerCore> core = core_.weak_from_this().lock();
    if (closing_ || !stream_ || !core) {
      return done->Set(apperrors::Status::Unavailable("websocket: connection closed"));
    }
    // The WebSocket conn registers itself in the session's place.
    core_.registry.Remove(this);
    registered_ = false;
    ForgetPeerFd();
    using WsStream = websocket::stream<Stream>;
    struct Pending {
      std::unique_ptr<WsStream> ws;
      http::request<http::empty_body> handshake;
    };
    auto pending = std::make_shared<Pending>();
    pending->ws = std::make_unique<WsStream>(std::move(*stream_));
    pending->handshake = std::move(handshake);
    stream_.reset();
    WsStream& ws = *pending->ws;
    beast::get_lowest_layer(ws).expires_after(options_.read_timeout);
    // No library name and version in our answers.
    ws.set_option(websocket::stream_base::decorator(
        [subprotocol = std::move(subprotocol)](websocket::response_type& response) {
          response.erase(beast::http::field::server);
          if (!subprotocol.empty())
            response.set(beast::http::field::sec_websocket_protocol, subprotocol);
        }));
    if (options.write_buffer_size > 0)
      ws.write_buffer_bytes(std::max<size_t>(options.write_buffer_size, 8));
    const size_t read_buffer = options.read_buffer_size;
    ws.async_accept(pending->handshake, [self = shared(), pending, core = std::move(core),
                                         read_buffer, done](beast::error_code ec) mutable {
      if (ec) {
        pending->ws.reset();
        return done->Set(apperrors::Status::Unavailable("websocket: handshake: " + ec.message()));
      }
      ConnectionRegistry& registry = core->registry;
      // The conn's callbacks run where handlers run.
      // (The conn holds the core, and runs jobs only from its own lane.)
      JobRunner run_job = [loop = &core->loop, lane = &self->Lane()](std::function<void()> job) {
        return loop->RunHandler(*lane, std::move(job), /*keep_when_orphaned=*/true);
      };
      WebSocketSlots& slots = core->websockets;
      done->Set(std::unique_ptr<WebSocketConn>(
          new WebSocketConnImpl<Stream>(std::move(pending->ws), self->remote_, std::move(core),
                                        read_buffer, &registry, &slots, std::move(run_job))));
    });
  }

  // ---- in the handler's job ----

  // The screen of a request's head: its answer ends the connection; with
  // none, the strand goes on to the body.
  void RunHeadCheck() {
    BeastRequest& message = parser_->get();
    Request& request = *request_;
    Writer writer(*this, message, request.method == "HEAD", message.version(),
                  /*keep_alive=*/false);
    try {
      options_.check_head(writer, request);
    } catch (const std::exception& e) {
      logging::Error("http: panic screening ", remote_, ": ", e.what());
      writer.Recover();
    } catch (...) {
      logging::Error("http: panic screening ", remote_, ": unknown exception");
      writer.Recover();
    }
    if (writer.upgraded()) return;
    if (!writer.committed()) {
      asio::post(executor_, [self = shared()] { self->StartBody(); });
      return;
    }
    request_.reset();
    const bool keep_alive = writer.Finish();
    FinishAnswer(writer.TakeTail(), keep_alive);
  }

  void RunHandler() {
    BeastRequest& message = parser_->get();
    Request& request = *request_;
    Writer writer(*this, message, request.method == "HEAD", message.version(),
                  message.keep_alive());
    try {
      core_.handler(writer, request);
    } catch (const std::exception& e) {
      logging::Error("http: panic serving ", remote_, ": ", e.what());
      writer.Recover();
    } catch (...) {
      logging::Error("http: panic serving ", remote_, ": unknown exception");
      writer.Recover();
    }
    sink_.reset();  // removes a spooled body
    request_.reset();
    if (writer.upgraded()) return;
    const bool keep_alive = writer.Finish();
    FinishAnswer(writer.TakeTail(), keep_alive);
  }

  ServerCore& core_;
  const ServerOptions& options_;
  const ServerExecutor executor_;  // the connection's strand
  std::string remote_;
  bool registered_ = false;

  // Used on the strand, and by the handler's job while the strand waits for it.
  std::optional<Stream> stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::optional<Request> request_;
  std::unique_ptr<BodySink> sink_;
  bool upload_ = false;  // the body being read is an upload
  std::unique_ptr<std::array<char, kChunkSize>> chunk_;

  // Between the handler's job and the strand.
  AnswerQueue answer_;
  concurrency::Mutex fd_mu_;
  int peer_fd_ GUARDED_BY(fd_mu_) = -1;  // -1 once closed or handed over

  // Used on the strand only.
  bool closing_ = false;
  int64_t header_deadline_ = 0;  // as ConnHandle::deadline
  Outbox sending_;
  size_t send_index_ = 0;
  Then send_then_{Then::kNextRequest};
  std::vector<asio::const_buffer> gather_;
  uint64_t file_sent_ = 0;
  bool native_non_blocking_ = false;  // set once, for sendfile
};

// Used by the handler's job. Once the answer streams (a file, or more bytes
// than are buffered), its pieces go to the session's AnswerQueue as they are
// written; the pieces that complete it travel with the handler's end.
template <class Stream>
class Session<Stream>::Writer final : public ResponseWriter {
 public:
  Writer(Session& session, const BeastRequest& message, bool head, unsigned version,
         bool keep_alive)
      : session_(session),
        message_(message),
        head_(head),
        version_(version),
        close_after_(!keep_alive) {}

  Headers& header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) {
      logging::Error("http: invalid WriteHeader code ", status);
      status = 500;
    }
    status_ = status;
    committed_ = headers_;
  }

  void Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (upgraded_ || failed_) return;
    if (!BodyAllowed()) {
      head_written_ += data.size();
      return;
    }
    if (streaming_) {
      SendBody(data);
      return;
    }
    buffer_.append(data);
    if (buffer_.size() >= kBufferLimit) StartStreaming();
  }

  apperrors::Status WriteFile(const std::string& path, uint64_t offset, uint64_t length) override {
    if (std::optional<apperrors::Status> settled = SettleWithoutFile(length)) return *settled;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return apperrors::Status::NotFound("open " + path + ": " + strerror(errno));
    }
    auto file = std::make_shared<OpenFile>(fd);
    apperrors::Status status;
    struct stat st;
    if (length > kInlineFile && ::fstat(fd, &st) == 0 &&
        static_cast<uint64_t>(st.st_size) < offset + length) {
      // The promised length can no longer be kept.
      status = apperrors::Status::Internal("read " + path + ": unexpected end of file");
      broken_ = true;
      length = static_cast<uint64_t>(st.st_size) > offset ? st.st_size - offset : 0;
    }
    return WriteOpened(std::move(file), path, offset, length, std::move(status));
  }

  apperrors::Status WriteOpenFile(int fd, const std::string& path, uint64_t offset,
                                  uint64_t length) override {
    auto file = std::make_shared<OpenFile>(fd);
    if (std::optional<apperrors::Status> settled = SettleWithoutFile(length)) return *settled;
    return WriteOpened(std::move(file), path, offset, length, apperrors::Status::Ok());
  }

  // What a file's `length` bytes come to before the file is read: the head
  // goes first; none when they are to be sent.
  std::optional<apperrors::Status> SettleWithoutFile(uint64_t length) {
    if (status_ == 0) WriteHeader(200);
    if (upgraded_) return apperrors::Status::FailedPrecondition("http: connection upgraded");
    if (failed_) return apperrors::Status::Unavailable("http: connection failed");
    if (!BodyAllowed()) {
      head_written_ += length;
      return apperrors::Status::Ok();
    }
    return std::nullopt;
  }

  // The body part of WriteFile once the file is open: `length` bytes from
  // `offset`, `status` the outcome so far.
  apperrors::Status WriteOpened(std::shared_ptr<OpenFile> file, const std::string& path,
                                uint64_t offset, uint64_t length, apperrors::Status status) {
    const int fd = file->fd();
    if (length == 0) return status;
    if (!streaming_) StartStreaming();
    if (length <= kInlineFile) {
      // Small files travel with the bytes around them.
      std::string bytes(static_cast<size_t>(length), '\0');
      size_t got = 0;
      while (got < bytes.size()) {
        const ssize_t n =
            ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          broken_ = true;
          bytes.resize(got);
          status = apperrors::Status::Internal(
              "read " + path + ": " + (n == 0 ? "unexpected end of file" : strerror(errno)));
          break;
        }
        got += static_cast<size_t>(n);
      }
      SendBody(bytes);
    } else {
      SendFileBody(std::move(file), offset, length);
    }
    if (status.ok() && failed_) status = apperrors::Status::Unavailable("http: write failed");
    return status;
  }

  bool committed() const override { return status_ != 0; }
  int status() const override { return status_; }

  // The socket has hung up, or has seen the peer's end of data: a request
  // that is being answered sends nothing more, so the peer went away. Safe
  // for concurrent use (a task watching for the peer while the handler
  // waits); an upgraded connection's socket is the WebSocket's, so gone.
  bool PeerGone() const override { return session_.PeerGone(); }

  apperrors::Result<std::unique_ptr<WebSocketConn>> UpgradeWebSocket(
      const Request& request, const UpgradeOptions& options) override {
    if (status_ != 0) {
      return apperrors::Status::FailedPrecondition("websocket: response already written");
    }
    if (!beast::websocket::is_upgrade(message_)) {
      Error(*this, "Bad Request", 400);
      return apperrors::Status::InvalidArgument("websocket: not a websocket handshake");
    }
    // The handshake itself takes any key of up to 24 characters.
    if (!IsWebSocketKey(request.headers.Get("Sec-WebSocket-Key"))) {
      Error(*this, "Bad Request", 400);
      return apperrors::Status::InvalidArgument("websocket: the key is not base64 of 16 bytes");
    }
    const bool accepted =
        options.check_origin ? options.check_origin(request) : SameOriginOrNone(request);
    if (!accepted) {
      Error(*this, "Forbidden", 403);
      return apperrors::Status::PermissionDenied("websocket: request origin not allowed");
    }
    WebSocketSlots& slots = session_.core_.websockets;
    uint64_t log_refusal = 0;
    if (!slots.TryTake(&log_refusal)) {
      if (log_refusal > 0) {
        logging::Error("http: WebSocket upgrade from ", session_.remote_,
                       " refused with 503: ", slots.limit(),
                       " WebSocket connections are open, the most this server holds (", log_refusal,
                       " refused since this line was last written, once a minute at most)");
      }
      close_after_ = true;
      Error(*this,
            "The server holds as many WebSocket connections as it can (" +
                std::to_string(slots.limit()) + "); try again later.",
            503);
      return apperrors::Status::Unavailable(
          "websocket: the server holds its most WebSocket connections");
    }
    status_ = 101;
    upgraded_ = true;
    // On success the conn holds the slot; it goes back as the conn goes.
    auto conn = session_.Upgrade(
        message_, options,
        ChooseSubprotocol(request.headers.Values("Sec-WebSocket-Protocol"), options.subprotocols));
    if (!conn.ok()) slots.Give();
    // The handler now serves the WebSocket for as long as it likes, so its
    // thread leaves the pool's count.
    if (conn.ok()) ServingLoop::LendCurrentThread();
    return conn;
  }

  bool upgraded() const { return upgraded_; }
  // The pieces that complete the answer (after Finish).
  Outbox TakeTail() { return std::move(tail_); }

  // After an exception escaped the handler: a 500 when nothing was committed,
  // and the connection closes after this response.
  void Recover() {
    close_after_ = true;
    if (status_ == 0 && !upgraded_) {
      headers_ = Headers();
      Error(*this, "Internal Server Error", 500);
    }
  }

  // Completes the response; its last pieces wait in the tail. True when the
  // connection may serve another.
  bool Finish() {
    finishing_ = true;
    if (status_ == 0) WriteHeader(200);
    if (failed_) return false;
    if (close_after_ == false) {
      for (const auto& v : committed_.Values("Connection")) {
        if (beast::iequals(v, "close")) close_after_ = true;
      }
    }
    if (!streaming_) {
      if (BodyAllowed()) {
        committed_.Set("Content-Length", std::to_string(buffer_.size()));
      } else if (head_ && status_ >= 200 && status_ != 204 && status_ != 304) {
        if (!committed_.Has("Content-Length") && head_written_ > 0)
          committed_.Set("Content-Length", std::to_string(head_written_));
      } else {
        committed_.Del("Content-Length");
      }
      SendHead(std::move(buffer_));
      return !failed_ && !close_after_;
    }
    if (chunked_ && !failed_) AddBytes("0\r\n\r\n");
    if (declared_ && sent_ != *declared_) broken_ = true;
    return !failed_ && !close_after_ && !broken_;
  }

 private:
  static constexpr size_t kBufferLimit = 64 * 1024;
  // Files up to this size travel as bytes, with the bytes around them.
  static constexpr uint64_t kInlineFile = 64 * 1024;

  bool BodyAllowed() const { return !head_ && status_ >= 200 && status_ != 204 && status_ != 304; }

  void StartStreaming() {
    streaming_ = true;
    const std::string length = committed_.Get("Content-Length");
    uint64_t declared = 0;
    if (!length.empty() && ParseLength(length, &declared)) {
      declared_ = declared;
    } else {
      committed_.Del("Content-Length");
      if (version_ >= 11) {
        chunked_ = true;
        committed_.Set("Transfer-Encoding", "chunked");
      } else {
        close_after_ = true;
      }
    }
    std::string buffered = std::move(buffer_);
    buffer_.clear();
    SendHead({});
    if (!buffered.empty()) SendBody(buffered);
  }

  static bool ParseLength(const std::string& text, uint64_t* out) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
  }

  void SendHead(std::string body) {
    if (!committed_.Has("Content-Type") && !body.empty() && BodyAllowed())
      committed_.Set("Content-Type", SniffContentType(body));
    std::string head;
    head.reserve(256);
    head += "HTTP/1.1 ";
    head += std::to_string(status_);
    head += ' ';
    const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status_)));
    head.append(reason.data(), reason.size());
    head += "\r\n";
    if (!committed_.Has("Date")) {
      head += "Date: ";
      head += CurrentHttpDate();
      head += "\r\n";
    }
    for (const auto& [name, value] : committed_.all()) {
      if (!ValidHeaderName(name) || beast::iequals(name, "Connection")) continue;
      head += name;
      head += ": ";
      head += SafeHeaderValue(value);
      head += "\r\n";
    }
    if (close_after_) {
      head += "Connection: close\r\n";
    } else if (version_ < 11) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    AddBytes(std::move(head));
    if (!body.empty()) AddBytes(std::move(body));
  }

  // How much of `length` more body bytes the promised length still takes.
  uint64_t Room(uint64_t length) {
    if (!declared_) return length;
    const uint64_t room = *declared_ - sent_;
    if (length > room) {
      // More than the promised Content-Length: the rest is dropped.
      broken_ = true;
      return room;
    }
    return length;
  }

  void SendBody(std::string_view data) {
    if (failed_ || data.empty()) return;
    data = data.substr(0, static_cast<size_t>(Room(data.size())));
    if (data.empty()) return;
    sent_ += data.size();
    if (chunked_) {
      char size_line[32];
      const int n = snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
      std::string framed;
      framed.reserve(static_cast<size_t>(n) + data.size() + 2);
      framed.append(size_line, static_cast<size_t>(n));
      framed.append(data);
      framed.append("\r\n");
      AddBytes(std::move(framed));
      return;
    }
    AddBytes(std::string(data));
  }

  void SendFileBody(std::shared_ptr<OpenFile> file, uint64_t offset, uint64_t length) {
    if (failed_) return;
    length = Room(length);
    if (length == 0) return;
    sent_ += length;
    if (chunked_) {
      char size_line[32];
      const int n = snprintf(size_line, sizeof size_line, "%llx\r\n",
                             static_cast<unsigned long long>(length));
      AddBytes(std::string(size_line, static_cast<size_t>(n)));
    }
    OutPiece piece;
    piece.file = std::move(file);
    piece.offset = offset;
    piece.length = length;
    AddPiece(std::move(piece));
    if (chunked_) AddBytes("\r\n");
  }

  void AddBytes(std::string bytes) {
    OutPiece piece;
    piece.bytes = std::move(bytes);
    AddPiece(std::move(piece));
  }

  // To the peer now, or with the handler's end once it finishes.
  void AddPiece(OutPiece piece) {
    if (failed_) return;
    if (finishing_) {
      tail_.push_back(std::move(piece));
    } else if (!session_.Enqueue(std::move(piece))) {
      failed_ = true;
    }
  }

  Session& session_;
  const BeastRequest& message_;
  const bool head_;
  const unsigned version_;
  bool close_after_;
  Headers headers_;
  Headers committed_;  // the headers as they were at commit
  int status_ = 0;
  std::string buffer_;
  bool streaming_ = false;
  bool chunked_ = false;
  std::optional<uint64_t> declared_;
  uint64_t sent_ = 0;
  uint64_t head_written_ = 0;
  bool failed_ = false;
  bool broken_ = false;
  bool upgraded_ = false;
  bool finishing_ = false;
  Outbox tail_;
};

template <class Stream>
void StartSession(ServerCore& core, ServerSocket socket) {
  auto session = std::make_shared<Session<Stream>>(core, std::move(socket));
  // A refused session closes its socket as it ends.
  (void)session->Start();
}

}  // namespace net::internal
