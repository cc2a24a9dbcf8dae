// Private to net: the session template behind ServePlainConnection and
// ServeTlsConnection (one instantiation per stream type, one .cc each).
// A Session and its writer are used only by the connection's thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <type_traits>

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

// Where a request body goes: memory up to the limit, then a spool file.
class BodySink {
 public:
  BodySink(size_t memory_limit, std::string spool_dir)
      : memory_limit_(memory_limit), spool_dir_(std::move(spool_dir)) {}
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

template <class Stream>
class Session final : public SessionHandle {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
  using BeastRequest = http::request<http::buffer_body>;

  Session(std::shared_ptr<const ServerContext> context, int fd, tcp protocol,
          SessionRegistry& registry)
      : context_(std::move(context)),
        options_(context_->options),
        ioc_(std::make_unique<asio::io_context>(1)),
        registry_(registry),
        alive_(std::make_shared<bool>(true)) {
    beast::error_code ec;
    tcp::socket socket(*ioc_);
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    // Answers go out in few writes; waiting for more would only add latency.
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    const auto ep = socket.remote_endpoint(ec);
    remote_ = ec ? "" : FormatEndpoint(ep);
    if constexpr (kTls) {
      stream_.emplace(std::move(socket), *context_->tls);
    } else {
      stream_.emplace(std::move(socket));
    }
  }

  ~Session() override {
    *alive_ = false;
    if (registered_) registry_.Unregister(this);
  }

  void PostClose() override {
    asio::post(*ioc_, [this, alive = alive_] {
      if (*alive) CloseSocket();
    });
  }

  void Run(const RegisterSession& register_session) {
    if (!stream_ || !Lowest().socket().is_open() || !register_session(this)) return;
    registered_ = true;
    if constexpr (kTls) {
      Lowest().expires_after(options_.read_timeout);
      OpResult r = Await(*ioc_, [&](auto h) {
        stream_->async_handshake(asio::ssl::stream_base::server, std::move(h));
      });
      if (r.ec) return;
    }
    bool first = true;
    while (ServeOne(first)) first = false;
    if (!upgraded_) GracefulClose();
  }

 private:
  class Writer;

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(*stream_); }

  void CloseSocket() {
    if (upgraded_ || !stream_) return;
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().socket().close(ignored);
  }

  // Ends the sending side first and reads what the peer still sends for a
  // moment, so that an answer sent before unread request bytes (a 413) is
  // not destroyed by a reset.
  void GracefulClose() {
    beast::error_code ignored;
    if (!stream_ || !Lowest().socket().is_open()) return;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    Lowest().expires_after(std::chrono::milliseconds(500));
    size_t drained = 0;
    std::array<char, 4096> sink;
    while (drained < kMaxDrain) {
      OpResult r =
          Await(*ioc_, [&](auto h) { Lowest().async_read_some(asio::buffer(sink), std::move(h)); });
      if (r.ec) break;
      drained += r.bytes;
    }
    Lowest().socket().close(ignored);
  }

  static constexpr size_t kMaxDrain = 256 * 1024;

  struct SendFileResult {
    uint64_t sent = 0;
    bool read_failed = false;  // the file, not the peer, failed
    std::string error;
  };

  // Sends `length` bytes of `file_fd` from `offset` with sendfile(2), waiting
  // for the socket with the write deadline. Plain sockets only.
  SendFileResult SendFile(int file_fd, uint64_t offset, uint64_t length) {
    SendFileResult result;
    auto& socket = Lowest().socket();
    beast::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) return result;
    while (result.sent < length) {
      off_t off = static_cast<off_t>(offset + result.sent);
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(length - result.sent, 16 * 1024 * 1024));
      const ssize_t n = ::sendfile(socket.native_handle(), file_fd, &off, want);
      if (n > 0) {
        result.sent += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) {
        result.read_failed = true;
        result.error = "unexpected end of file";
        return result;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        // EPIPE/ECONNRESET are the peer's; anything else is the file's.
        if (errno != EPIPE && errno != ECONNRESET && errno != ENOTCONN) {
          result.read_failed = true;
          result.error = strerror(errno);
        }
        return result;
      }
      if (!WaitWritable()) return result;
    }
    return result;
  }

  // Waits until the socket takes more bytes, at most the write deadline.
  bool WaitWritable() {
    auto& socket = Lowest().socket();
    asio::steady_timer timer(*ioc_);
    timer.expires_after(options_.write_timeout);
    bool timer_done = false;
    timer.async_wait([&](beast::error_code ec) {
      timer_done = true;
      if (!ec) {
        beast::error_code ignored;
        socket.cancel(ignored);
      }
    });
    OpResult r =
        Await(*ioc_, [&](auto h) { socket.async_wait(tcp::socket::wait_write, std::move(h)); });
    timer.cancel();
    while (!timer_done && ioc_->run_one() > 0) {
    }
    return !r.ec;
  }

  // Writes raw bytes with the write deadline. False on failure.
  template <class Buffers>
  bool WriteAll(const Buffers& buffers) {
    Lowest().expires_after(options_.write_timeout);
    OpResult r = Await(*ioc_, [&](auto h) { asio::async_write(*stream_, buffers, std::move(h)); });
    return !r.ec;
  }

  // Answers a request that never reaches the handler, and ends the session.
  void RejectRequest(int status, std::string_view text) {
    std::string body = std::to_string(status) + " " + std::string(text);
    std::string out = "HTTP/1.1 " + body +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    WriteAll(asio::buffer(out));
  }

  // Returns false when the connection ends after this request.
  bool ServeOne(bool first) {
    if (!first && buffer_.size() == 0) {
      // Between keep-alive requests the idle deadline applies.
      Lowest().expires_after(options_.idle_timeout);
      OpResult r = Await(
          *ioc_, [&](auto h) { stream_->async_read_some(buffer_.prepare(4096), std::move(h)); });
      if (r.ec) return false;
      buffer_.commit(r.bytes);
    }
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<uint32_t>(
        std::min<size_t>(options_.header_limit, std::numeric_limits<uint32_t>::max())));
    parser.body_limit(options_.body_limit);
    Lowest().expires_after(options_.read_timeout);
    OpResult r = Await(
        *ioc_, [&](auto h) { http::async_read_header(*stream_, buffer_, parser, std::move(h)); });
    if (r.ec) return RejectOnReadError(r.ec);

    BeastRequest& message = parser.get();
    Request request;
    if (!BuildRequest(message, request)) return false;

    BodySink sink(options_.memory_body_limit, options_.spool_dir);
    if (!parser.is_done()) {
      if (beast::iequals(message[http::field::expect], "100-continue") &&
          !WriteAll(asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"))))
        return false;
      if (!chunk_) chunk_ = std::make_unique<std::array<char, kChunkSize>>();
      while (!parser.is_done()) {
        message.body().data = chunk_->data();
        message.body().size = chunk_->size();
        Lowest().expires_after(options_.read_timeout);
        OpResult br = Await(
            *ioc_, [&](auto h) { http::async_read(*stream_, buffer_, parser, std::move(h)); });
        if (br.ec == http::error::need_buffer) br.ec = {};
        if (br.ec) return RejectOnReadError(br.ec);
        const size_t n = chunk_->size() - message.body().size;
        if (n > 0 && !sink.Append(chunk_->data(), n)) {
          RejectRequest(500, "Internal Server Error");
          return false;
        }
      }
    }
    if (!sink.Finish(request)) {
      RejectRequest(500, "Internal Server Error");
      return false;
    }

    Writer writer(*this, message, request.method == "HEAD", message.version(),
                  message.keep_alive());
    try {
      context_->handler(writer, request);
    } catch (const std::exception& e) {
      logging::Error("http: panic serving ", remote_, ": ", e.what());
      writer.Recover();
    } catch (...) {
      logging::Error("http: panic serving ", remote_, ": unknown exception");
      writer.Recover();
    }
    sink.Remove();
    if (upgraded_) return false;
    return writer.Finish();
  }

  bool RejectOnReadError(const beast::error_code& ec) {
    if (ec == http::error::header_limit) {
      RejectRequest(431, "Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      RejectRequest(413, "Request Entity Too Large");
    } else if (ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      RejectRequest(400, "Bad Request");
    }
    return false;
  }

  bool BuildRequest(const BeastRequest& message, Request& request) {
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    std::string_view target = request.target;
    for (std::string_view scheme : {"http://", "https://"}) {
      if (target.substr(0, scheme.size()) == scheme) {
        const size_t slash = target.find('/', scheme.size());
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      }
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
    request.host = std::string(message[http::field::host]);
    for (const auto& field : message) {
      request.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    request.remote_address = remote_;
    request.tls = kTls;
    return true;
  }

  apperrors::Result<std::unique_ptr<WebSocketConn>> Upgrade(const BeastRequest& message,
                                                            const UpgradeOptions& options,
                                                            std::string subprotocol) {
    // From here on the connection belongs to the WebSocket: the listener
    // must no longer reach it through this session.
    registry_.Unregister(this);
    registered_ = false;
    *alive_ = false;
    upgraded_ = true;
    http::request<http::empty_body> handshake;
    handshake.method(message.method());
    handshake.target(message.target());
    handshake.version(message.version());
    for (const auto& field : message) handshake.insert(field.name_string(), field.value());
    std::shared_ptr<void> keep_alive = std::const_pointer_cast<ServerContext>(context_);
    auto ws = std::make_unique<beast::websocket::stream<Stream>>(std::move(*stream_));
    // The moved-from shell still refers to ioc_, so it goes while that lives.
    stream_.reset();
    return AcceptWebSocket(std::move(ioc_), std::move(ws), handshake, options_.read_timeout,
                           remote_, std::move(keep_alive), options, std::move(subprotocol));
  }

  static constexpr size_t kChunkSize = 128 * 1024;

  std::shared_ptr<const ServerContext> context_;
  const ServerOptions& options_;
  std::unique_ptr<asio::io_context> ioc_;
  std::optional<Stream> stream_;
  SessionRegistry& registry_;
  std::shared_ptr<bool> alive_;
  bool registered_ = false;
  bool upgraded_ = false;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::unique_ptr<std::array<char, kChunkSize>> chunk_;
};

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
    if (session_.upgraded_ || failed_) return;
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
    if (status_ == 0) WriteHeader(200);
    if (session_.upgraded_)
      return apperrors::Status::FailedPrecondition("http: connection upgraded");
    if (failed_) return apperrors::Status::Unavailable("http: connection failed");
    if (!BodyAllowed()) {
      head_written_ += length;
      return apperrors::Status::Ok();
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return apperrors::Status::NotFound("open " + path + ": " + strerror(errno));
    }
    posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                  POSIX_FADV_SEQUENTIAL);
    if (!streaming_) StartStreaming();
    apperrors::Status status;
    if constexpr (!kTls) {
      if (!chunked_ && !failed_) {
        // Plain connections hand the file to the kernel (no copy through
        // user space); the length promised stays the limit.
        if (declared_ && length > *declared_ - sent_) {
          broken_ = true;
          length = *declared_ - sent_;
        }
        const SendFileResult r = session_.SendFile(fd, offset, length);
        sent_ += r.sent;
        if (r.read_failed) {
          broken_ = true;
          status = apperrors::Status::Internal("read " + path + ": " + r.error);
        } else if (r.sent < length) {
          failed_ = true;
        }
        length = 0;
      }
    }
    if (!session_.chunk_) session_.chunk_ = std::make_unique<std::array<char, kChunkSize>>();
    auto& chunk = *session_.chunk_;
    while (length > 0 && !failed_) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(length, chunk.size()));
      const ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        status = apperrors::Status::Internal("read " + path + ": " +
                                             (n == 0 ? "unexpected end of file" : strerror(errno)));
        // The promised length can no longer be kept.
        broken_ = true;
        break;
      }
      SendBody(std::string_view(chunk.data(), static_cast<size_t>(n)));
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    ::close(fd);
    if (status.ok() && failed_) status = apperrors::Status::Unavailable("http: write failed");
    return status;
  }

  bool committed() const override { return status_ != 0; }
  int status() const override { return status_; }

  // The socket has hung up, or has seen the peer's end of data: a request
  // that is being answered sends nothing more, so the peer went away.
  bool PeerGone() const override {
    if (session_.upgraded_ || !session_.stream_) return true;
    auto& socket = beast::get_lowest_layer(*session_.stream_).socket();
    if (!socket.is_open()) return true;
    pollfd p{socket.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  apperrors::Result<std::unique_ptr<WebSocketConn>> UpgradeWebSocket(
      const Request& request, const UpgradeOptions& options) override {
    if (status_ != 0) {
      return apperrors::Status::FailedPrecondition("websocket: response already written");
    }
    if (!beast::websocket::is_upgrade(message_)) {
      Error(*this, "Bad Request", 400);
      return apperrors::Status::InvalidArgument("websocket: not a websocket handshake");
    }
    const bool accepted =
        options.check_origin ? options.check_origin(request) : SameOriginOrNone(request);
    if (!accepted) {
      Error(*this, "Forbidden", 403);
      return apperrors::Status::PermissionDenied("websocket: request origin not allowed");
    }
    status_ = 101;
    return session_.Upgrade(
        message_, options,
        ChooseSubprotocol(request.headers.Values("Sec-WebSocket-Protocol"), options.subprotocols));
  }

  // After an exception escaped the handler: a 500 when nothing was committed,
  // and the connection closes after this response.
  void Recover() {
    close_after_ = true;
    if (status_ == 0 && !session_.upgraded_) {
      headers_ = Headers();
      Error(*this, "Internal Server Error", 500);
    }
  }

  // Completes the response. True when the connection may serve another.
  bool Finish() {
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
      SendHead(buffer_);
      return !failed_ && !close_after_;
    }
    if (chunked_ && !failed_) {
      if (!session_.WriteAll(asio::buffer(std::string_view("0\r\n\r\n")))) failed_ = true;
    }
    if (declared_ && sent_ != *declared_) broken_ = true;
    return !failed_ && !close_after_ && !broken_;
  }

 private:
  static constexpr size_t kBufferLimit = 64 * 1024;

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

  void SendHead(std::string_view body) {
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
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    if (!session_.WriteAll(buffers)) failed_ = true;
  }

  void SendBody(std::string_view data) {
    if (failed_ || data.empty()) return;
    if (declared_) {
      const uint64_t room = *declared_ - sent_;
      if (data.size() > room) {
        // More than the promised Content-Length: the rest is dropped.
        broken_ = true;
        data = data.substr(0, static_cast<size_t>(room));
        if (data.empty()) return;
      }
    }
    sent_ += data.size();
    if (chunked_) {
      char size_line[32];
      const int n = snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
      const std::array<asio::const_buffer, 3> buffers{
          asio::buffer(size_line, static_cast<size_t>(n)), asio::buffer(data),
          asio::buffer("\r\n", 2)};
      if (!session_.WriteAll(buffers)) failed_ = true;
      return;
    }
    if (!session_.WriteAll(asio::buffer(data))) failed_ = true;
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
};

template <class Stream>
void ServeConnection(std::shared_ptr<const ServerContext> context, int fd, tcp protocol,
                     SessionRegistry& registry, const RegisterSession& register_session) {
  Session<Stream> session(std::move(context), fd, protocol, registry);
  session.Run(register_session);
}

}  // namespace net::internal
