// Private to net: the one WebSocketConn implementation, over a plain or a TLS
// stream. Every stream operation runs on the stream's executor: a served
// conn's strand of its server's event loop, or a dialled conn's own
// io_context run by one thread of the conn. The calling task posts the
// operation and waits for its completion, so one reader and one writer may
// call at once. Deadlines are timers that close the socket when they fire.
// The state the loop works on is shared with its queued work, so a conn may
// go while operations are still under way.
#pragma once

#include <algorithm>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "concurrency/mutex.h"
#include "net/internal/event_loop.h"
#include "net/internal/io.h"
#include "net/internal/session.h"
#include "net/websocket.h"

namespace net::internal {

namespace websocket = beast::websocket;

// Runs a job on a thread that may block; false when it cannot.
using JobRunner = std::function<bool(std::function<void()>)>;

template <class NextLayer>
class WebSocketState final : public ConnHandle,
                             public std::enable_shared_from_this<WebSocketState<NextLayer>> {
 public:
  using Stream = websocket::stream<NextLayer>;

  // Takes over an open (handshaken) stream; every operation runs on its
  // executor. `read_buffer_keep` (0: no bound) is the capacity the message
  // buffer keeps between reads. `registry`, when given, learns of the conn
  // so that its server's shutdown closes it.
  // `run_job`, when given, runs asynchronous callbacks on a thread that may
  // block (when it cannot, or without it, they run on the loop).
  // `slots`, when given, had a slot taken for the conn, given back as the
  // state goes (its socket closed).
  WebSocketState(std::unique_ptr<Stream> ws, std::string remote, size_t read_buffer_keep,
                 ConnectionRegistry* registry, WebSocketSlots* slots = nullptr,
                 JobRunner run_job = nullptr)
      : ws_(std::move(ws)),
        executor_(ws_->get_executor()),
        read_timer_(executor_),
        write_timer_(executor_),
        ping_timer_(executor_),
        read_buffer_keep_(read_buffer_keep),
        remote_(std::move(remote)),
        registry_(registry),
        slots_(slots),
        run_job_(std::move(run_job)) {
    if (read_buffer_keep_ > 0) read_buffer_.reserve(read_buffer_keep_);
    beast::get_lowest_layer(*ws_).expires_never();
    // Close handshakes are bounded; idle connections are the owner's to time out.
    ws_->set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                    websocket::stream_base::none(), false});
    ws_->read_message_max(0);
    ws_->auto_fragment(false);
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::function<void(std::string_view)> on_pong;
      {
        concurrency::MutexLock lock(mu_);
        if (!async_) {
          // The reading task hands it on.
          if (pongs_.size() < kMaxQueuedPongs) pongs_.emplace_back(payload.data(), payload.size());
          cv_.SignalAll();
          return;
        }
        on_pong = on_pong_;
      }
      if (on_pong) on_pong(std::string_view(payload.data(), payload.size()));
    });
  }

  // Registers with the registry (after construction, since the registry may
  // ask for a close at once); a stopping server's conn starts closed.
  void Register() {
    if (registry_ == nullptr) return;
    if (registry_->Add(this, 0)) {
      registered_ = true;
    } else {
      registry_ = nullptr;
      Close();
    }
  }

  ~WebSocketState() override {
    if (registered_) registry_->Remove(this);
    if (slots_ != nullptr) slots_->Give();
  }

  void PostClose() override {
    std::shared_ptr<WebSocketState> self = this->weak_from_this().lock();
    if (!self) return;
    // Moved into the queued work: the last hold must not go under the
    // registry's lock.
    asio::post(executor_, [self = std::move(self)] { self->Close(); });
  }

  // The owner's end: fails pending and later calls, and closes the socket,
  // then stops `then_stop` when given (a dialled conn's own loop).
  void EndFromOwner(asio::io_context* then_stop) {
    {
      concurrency::MutexLock lock(mu_);
      closed_ = true;
    }
    asio::post(executor_, [self = Self(), then_stop] {
      self->CloseSocket();
      if (then_stop != nullptr) then_stop->stop();
    });
  }

  apperrors::Result<WebSocketMessage> ReadMessage() {
    concurrency::MutexLock reader(read_mu_);
    mu_.Lock();
    if (closed_) {
      mu_.Unlock();
      return apperrors::Status::Unavailable("websocket: connection closed");
    }
    read_done_ = false;
    read_timed_out_ = false;
    read_pending_ = true;
    mu_.Unlock();
    asio::post(executor_, [self = Self()] { self->StartRead(); });
    mu_.Lock();
    while (!read_done_) {
      if (!pongs_.empty()) {
        std::string payload = std::move(pongs_.front());
        pongs_.pop_front();
        auto on_pong = on_pong_;
        mu_.Unlock();
        if (on_pong) on_pong(payload);
        mu_.Lock();
        continue;
      }
      cv_.Wait(mu_);
    }
    // Pongs that came with the message's frames go to the handler too.
    std::deque<std::string> pongs;
    pongs.swap(pongs_);
    auto on_pong = on_pong_;
    const beast::error_code ec = read_ec_;
    const bool timed_out = read_timed_out_;
    WebSocketMessage message{read_text_, std::move(read_data_)};
    const auto reason = close_reason_;
    read_pending_ = false;
    mu_.Unlock();
    if (on_pong) {
      for (const auto& p : pongs) on_pong(p);
    }
    if (timed_out) return apperrors::Status::DeadlineExceeded("websocket: read deadline exceeded");
    if (ec == websocket::error::closed) {
      return apperrors::Status::Unavailable("websocket: close " + std::to_string(reason.first) +
                                            (reason.second.empty() ? "" : " " + reason.second));
    }
    if (ec == websocket::error::message_too_big)
      return apperrors::Status::InvalidArgument("websocket: read limit exceeded");
    if (ec) return apperrors::Status::Unavailable("websocket: read: " + ec.message());
    return message;
  }

  void SetReadDeadline(Deadline deadline) {
    {
      concurrency::MutexLock lock(mu_);
      read_deadline_ = deadline;
    }
    asio::post(executor_, [self = Self()] {
      if (self->io_read_pending_) self->ArmReadTimer();
    });
  }

  void SetReadLimit(size_t bytes) {
    asio::post(executor_, [self = Self(), bytes] { self->ws_->read_message_max(bytes); });
  }

  void SetPongHandler(std::function<void(std::string_view)> on_pong) {
    concurrency::MutexLock lock(mu_);
    on_pong_ = std::move(on_pong);
  }

  apperrors::Status WriteMessage(const WebSocketMessage& message, Deadline deadline) {
    return Write(deadline, [this, &message](auto handler) {
      ws_->text(message.text);
      ws_->async_write(asio::buffer(message.data), std::move(handler));
    });
  }

  apperrors::Status WritePing(std::string_view payload, Deadline deadline) {
    if (payload.size() > 125) return apperrors::Status::InvalidArgument("websocket: ping too long");
    websocket::ping_data data(payload.data(), payload.size());
    return Write(deadline, [this, &data](auto handler) {
      ws_->async_ping(data, [h = std::move(handler)](beast::error_code ec) { h(ec, 0); });
    });
  }

  apperrors::Status WriteClose(int code, std::string_view reason, Deadline deadline) {
    websocket::close_reason why;
    why.code = static_cast<uint16_t>(code);
    why.reason.assign(reason.data(), std::min<size_t>(reason.size(), why.reason.max_size()));
    return Write(deadline, [this, &why](auto handler) {
      ws_->async_close(why, [h = std::move(handler)](beast::error_code ec) { h(ec, 0); });
    });
  }

  void Close() {
    {
      concurrency::MutexLock lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    asio::post(executor_, [self = Self()] { self->CloseSocket(); });
  }

  const std::string& remote_address() const { return remote_; }

  // ---- asynchronous use (see WebSocketConn) ----

  void ReadAsync(std::function<void(WebSocketMessage)> on_message,
                 std::function<void(apperrors::Status)> on_end) {
    {
      concurrency::MutexLock lock(mu_);
      async_ = true;
      on_message_ = std::move(on_message);
      on_end_ = std::move(on_end);
    }
    asio::post(executor_, [self = Self()] { self->StartAsyncRead(); });
  }

  WebSocketConn::Queued WriteAsync(WebSocketMessage message, size_t max_queued,
                                   std::chrono::milliseconds timeout) {
    {
      concurrency::MutexLock lock(mu_);
      if (closed_ || close_requested_) return WebSocketConn::Queued::kClosed;
      if (queued_ >= max_queued) return WebSocketConn::Queued::kFull;
      ++queued_;
    }
    asio::post(executor_, [self = Self(), message = std::move(message), timeout]() mutable {
      self->Enqueue(OutItem{OutItem::kMessage, std::move(message), 0, timeout});
    });
    return WebSocketConn::Queued::kYes;
  }

  void PingEvery(std::chrono::milliseconds period, std::chrono::milliseconds timeout) {
    asio::post(executor_, [self = Self(), period, timeout] {
      self->ping_period_ = period;
      self->ping_timeout_ = timeout;
      self->ArmPing();
    });
  }

  void CloseAfterWrites(int code, std::chrono::milliseconds timeout) {
    {
      concurrency::MutexLock lock(mu_);
      if (closed_ || close_requested_) return;
      close_requested_ = true;
    }
    asio::post(executor_, [self = Self(), code, timeout] {
      self->Enqueue(OutItem{OutItem::kClose, {}, code, timeout});
    });
  }

  // Drops the callbacks, which refer to the owner (destroyed unlocked).
  void ForgetCallbacks() {
    std::function<void(WebSocketMessage)> on_message;
    std::function<void(apperrors::Status)> on_end;
    std::function<void(std::string_view)> on_pong;
    {
      concurrency::MutexLock lock(mu_);
      on_message.swap(on_message_);
      on_end.swap(on_end_);
      on_pong.swap(on_pong_);
    }
  }

 private:
  static constexpr size_t kMaxQueuedPongs = 16;

  // The status of a read that ended with `ec`.
  static apperrors::Status ReadFailure(const beast::error_code& ec, bool timed_out,
                                       const std::pair<int, std::string>& reason) {
    if (timed_out) return apperrors::Status::DeadlineExceeded("websocket: read deadline exceeded");
    if (ec == websocket::error::closed) {
      return apperrors::Status::Unavailable("websocket: close " + std::to_string(reason.first) +
                                            (reason.second.empty() ? "" : " " + reason.second));
    }
    if (ec == websocket::error::message_too_big)
      return apperrors::Status::InvalidArgument("websocket: read limit exceeded");
    return apperrors::Status::Unavailable("websocket: read: " + ec.message());
  }

  // Runs `job` where it may block, or else here on the loop.
  void RunJob(std::function<void()> job) {
    if (run_job_ && run_job_(job)) return;
    job();
  }

  // On the executor: the next message of asynchronous reading.
  void StartAsyncRead() {
    bool closed;
    {
      concurrency::MutexLock lock(mu_);
      closed = closed_;
    }
    if (closed) return EndAsync(apperrors::Status::Unavailable("websocket: connection closed"));
    read_buffer_.clear();
    io_read_pending_ = true;
    ArmReadTimer();
    ws_->async_read(read_buffer_, [this, self = Self()](beast::error_code ec, size_t) {
      io_read_pending_ = false;
      read_timer_.cancel();
      if (ec) {
        bool timed_out;
        {
          concurrency::MutexLock lock(mu_);
          timed_out = read_timed_out_;
        }
        std::pair<int, std::string> reason;
        if (ec == websocket::error::closed) {
          reason = {ws_->reason().code, std::string(ws_->reason().reason.c_str())};
        }
        return EndAsync(ReadFailure(ec, timed_out, reason));
      }
      WebSocketMessage message{ws_->got_text(), beast::buffers_to_string(read_buffer_.data())};
      read_buffer_.clear();
      if (read_buffer_keep_ > 0 && read_buffer_.capacity() > read_buffer_keep_) {
        read_buffer_.shrink_to_fit();
        read_buffer_.reserve(read_buffer_keep_);
      }
      RunJob([self, message = std::move(message)]() mutable {
        std::function<void(WebSocketMessage)> on_message;
        {
          concurrency::MutexLock lock(self->mu_);
          on_message = self->on_message_;
        }
        if (on_message) on_message(std::move(message));
        asio::post(self->executor_, [self] { self->StartAsyncRead(); });
      });
    });
  }

  // Ends asynchronous use once: closes, and hands `why` to on_end.
  void EndAsync(apperrors::Status why) {
    std::function<void(WebSocketMessage)> on_message;
    std::function<void(apperrors::Status)> on_end;
    {
      concurrency::MutexLock lock(mu_);
      if (async_ended_) return;
      async_ended_ = true;
      closed_ = true;
      on_message.swap(on_message_);
      on_end.swap(on_end_);
    }
    asio::post(executor_, [self = Self()] { self->CloseSocket(); });
    on_message = nullptr;
    if (!on_end) return;
    RunJob([on_end = std::move(on_end), why = std::move(why)]() mutable {
      on_end(std::move(why));
      on_end = nullptr;
    });
  }

  struct OutItem {
    enum Kind { kMessage, kPing, kClose } kind;
    WebSocketMessage message;
    int code;
    std::chrono::milliseconds timeout;
  };

  // On the executor, as the rest below.
  void Enqueue(OutItem item) {
    out_.push_back(std::move(item));
    if (!writing_) WriteNext();
  }

  void ArmPing() {
    ping_timer_.expires_after(ping_period_);
    ping_timer_.async_wait([self = Self()](beast::error_code ec) {
      if (ec) return;
      {
        concurrency::MutexLock lock(self->mu_);
        if (self->closed_) return;
      }
      self->Enqueue(OutItem{OutItem::kPing, {}, 0, self->ping_timeout_});
      self->ArmPing();
    });
  }

  void WriteNext() {
    bool closed;
    {
      concurrency::MutexLock lock(mu_);
      closed = closed_;
    }
    if (out_.empty() || closed) {
      out_.clear();
      writing_ = false;
      return;
    }
    writing_ = true;
    OutItem& item = out_.front();
    write_timer_.expires_after(item.timeout);
    write_timer_.async_wait([self = Self()](beast::error_code ec) {
      if (ec) return;
      self->EndAsync(apperrors::Status::DeadlineExceeded("websocket: write deadline exceeded"));
    });
    auto done = [this, self = Self()](beast::error_code ec) {
      write_timer_.cancel();
      const typename OutItem::Kind kind = out_.front().kind;
      out_.pop_front();
      if (kind == OutItem::kMessage) {
        concurrency::MutexLock lock(mu_);
        --queued_;
      }
      if (ec) return EndAsync(apperrors::Status::Unavailable("websocket: write: " + ec.message()));
      if (kind == OutItem::kClose) {
        return EndAsync(apperrors::Status::Unavailable("websocket: closed by this end"));
      }
      WriteNext();
    };
    switch (item.kind) {
      case OutItem::kMessage:
        ws_->text(item.message.text);
        ws_->async_write(asio::buffer(item.message.data),
                         [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
        break;
      case OutItem::kPing:
        ws_->async_ping({}, std::move(done));
        break;
      case OutItem::kClose:
        ws_->async_close(websocket::close_reason(static_cast<uint16_t>(item.code)),
                         std::move(done));
        break;
    }
  }

  // Runs on the io thread.
  void StartRead() {
    {
      concurrency::MutexLock lock(mu_);
      if (closed_) {
        read_ec_ = asio::error::operation_aborted;
        read_done_ = true;
        cv_.SignalAll();
        return;
      }
    }
    read_buffer_.clear();
    io_read_pending_ = true;
    ArmReadTimer();
    ws_->async_read(read_buffer_, [this, self = Self()](beast::error_code ec, size_t) {
      io_read_pending_ = false;
      read_timer_.cancel();
      concurrency::MutexLock lock(mu_);
      read_ec_ = ec;
      read_text_ = ws_->got_text();
      read_data_ = beast::buffers_to_string(read_buffer_.data());
      if (ec == websocket::error::closed) {
        close_reason_ = {ws_->reason().code, std::string(ws_->reason().reason.c_str())};
      }
      read_buffer_.clear();
      if (read_buffer_keep_ > 0 && read_buffer_.capacity() > read_buffer_keep_) {
        read_buffer_.shrink_to_fit();
        read_buffer_.reserve(read_buffer_keep_);
      }
      read_done_ = true;
      cv_.SignalAll();
    });
  }

  // Runs on the io thread: (re)arms the read timer at the current deadline.
  void ArmReadTimer() {
    Deadline deadline;
    {
      concurrency::MutexLock lock(mu_);
      deadline = read_deadline_;
    }
    if (deadline == Deadline{}) {
      read_timer_.cancel();
      return;
    }
    read_timer_.expires_at(deadline);
    read_timer_.async_wait([this, self = Self()](beast::error_code ec) {
      if (ec || !io_read_pending_) return;
      {
        concurrency::MutexLock lock(mu_);
        if (read_deadline_ == Deadline{} || std::chrono::steady_clock::now() < read_deadline_) {
          // Moved meanwhile; the re-arm is already queued or done.
          return;
        }
        read_timed_out_ = true;
        closed_ = true;
      }
      CloseSocket();
    });
  }

  // Fails every pending operation. Beast's close-handshake timer is switched
  // off too: a failed handshake leaves it armed, which would keep the io
  // thread busy for its whole period.
  void CloseSocket() {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    read_timer_.cancel();
    write_timer_.cancel();
    ping_timer_.cancel();
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
  }

  struct WriteOp {
    bool done = false;
    bool timed_out = false;
    beast::error_code ec;
  };

  template <class Start>
  apperrors::Status Write(Deadline deadline, Start start) {
    concurrency::MutexLock writer(write_mu_);
    {
      concurrency::MutexLock lock(mu_);
      if (closed_) return apperrors::Status::Unavailable("websocket: connection closed");
    }
    auto op = std::make_shared<WriteOp>();
    // `start` runs before the operation completes, while this call waits.
    asio::post(executor_, [this, self = Self(), op, deadline, &start] {
      if (deadline != Deadline{}) {
        write_timer_.expires_at(deadline);
        write_timer_.async_wait([this, self, op](beast::error_code ec) {
          if (ec) return;
          {
            concurrency::MutexLock lock(mu_);
            if (op->done) return;
            op->timed_out = true;
            closed_ = true;
          }
          CloseSocket();
        });
      }
      start([this, self, op](beast::error_code ec, size_t) {
        write_timer_.cancel();
        concurrency::MutexLock lock(mu_);
        op->ec = ec;
        op->done = true;
        cv_.SignalAll();
      });
    });
    concurrency::MutexLock lock(mu_);
    while (!op->done) cv_.Wait(mu_);
    if (op->timed_out)
      return apperrors::Status::DeadlineExceeded("websocket: write deadline exceeded");
    if (op->ec) return apperrors::Status::Unavailable("websocket: write: " + op->ec.message());
    return apperrors::Status::Ok();
  }

  std::shared_ptr<WebSocketState> Self() { return this->shared_from_this(); }

  std::unique_ptr<Stream> ws_;
  const asio::any_io_executor executor_;
  // Used on the executor only.
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  asio::steady_timer ping_timer_;
  beast::flat_buffer read_buffer_;
  const size_t read_buffer_keep_;
  bool io_read_pending_ = false;
  std::deque<OutItem> out_;  // asynchronous writes, the front one under way
  bool writing_ = false;
  std::chrono::milliseconds ping_period_{0};
  std::chrono::milliseconds ping_timeout_{0};
  const std::string remote_;
  // Set before any other thread sees the conn.
  ConnectionRegistry* registry_;
  bool registered_ = false;
  WebSocketSlots* const slots_;
  const JobRunner run_job_;

  concurrency::Mutex read_mu_;   // one reader at a time
  concurrency::Mutex write_mu_;  // one writer at a time; taken before mu_
  concurrency::Mutex mu_;
  concurrency::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  Deadline read_deadline_ GUARDED_BY(mu_){};
  bool read_pending_ GUARDED_BY(mu_) = false;
  bool read_done_ GUARDED_BY(mu_) = false;
  bool read_timed_out_ GUARDED_BY(mu_) = false;
  beast::error_code read_ec_ GUARDED_BY(mu_);
  bool read_text_ GUARDED_BY(mu_) = true;
  std::string read_data_ GUARDED_BY(mu_);
  std::pair<int, std::string> close_reason_ GUARDED_BY(mu_);
  std::deque<std::string> pongs_ GUARDED_BY(mu_);
  std::function<void(std::string_view)> on_pong_ GUARDED_BY(mu_);
  // Asynchronous use.
  bool async_ GUARDED_BY(mu_) = false;
  bool async_ended_ GUARDED_BY(mu_) = false;
  bool close_requested_ GUARDED_BY(mu_) = false;
  size_t queued_ GUARDED_BY(mu_) = 0;
  std::function<void(WebSocketMessage)> on_message_ GUARDED_BY(mu_);
  std::function<void(apperrors::Status)> on_end_ GUARDED_BY(mu_);
};

// The conn the caller owns: its shared state, and what that state needs to
// outlive (the server, or a dialled conn's own loop and TLS context).
template <class NextLayer>
class WebSocketConnImpl final : public WebSocketConn {
 public:
  using State = WebSocketState<NextLayer>;
  using Stream = typename State::Stream;

  // Served: `ws` runs on its server's loop; `keep_alive` holds the server;
  // the conn holds one of `slots`; `run_job` runs asynchronous callbacks on
  // the server's threads.
  WebSocketConnImpl(std::unique_ptr<Stream> ws, std::string remote,
                    std::shared_ptr<void> keep_alive, size_t read_buffer_keep,
                    ConnectionRegistry* registry, WebSocketSlots* slots, JobRunner run_job)
      : keep_alive_(std::move(keep_alive)),
        state_(std::make_shared<State>(std::move(ws), std::move(remote), read_buffer_keep, registry,
                                       slots, std::move(run_job))) {
    state_->Register();
  }

  // Dialled: `ws` runs on `own_loop`, which gets one thread now.
  WebSocketConnImpl(std::unique_ptr<EventLoop> own_loop, std::unique_ptr<Stream> ws,
                    std::string remote, std::shared_ptr<void> keep_alive)
      : keep_alive_(std::move(keep_alive)),
        own_loop_(std::move(own_loop)),
        state_(std::make_shared<State>(std::move(ws), std::move(remote), 0, nullptr)) {
    own_loop_->Start(1);
  }

  // Ends at once: the socket is closed (and a dialled conn's thread stopped)
  // rather than drained, so nothing waits for a close handshake's timer or
  // a silent peer. Operations still queued are abandoned.
  ~WebSocketConnImpl() override {
    state_->ForgetCallbacks();
    if (own_loop_) {
      state_->EndFromOwner(&own_loop_->context());
      own_loop_->Join();
    } else {
      state_->EndFromOwner(nullptr);
    }
  }

  apperrors::Result<WebSocketMessage> ReadMessage() override { return state_->ReadMessage(); }
  void SetReadDeadline(Deadline deadline) override { state_->SetReadDeadline(deadline); }
  void SetReadLimit(size_t bytes) override { state_->SetReadLimit(bytes); }
  void SetPongHandler(std::function<void(std::string_view)> on_pong) override {
    state_->SetPongHandler(std::move(on_pong));
  }
  apperrors::Status WriteMessage(const WebSocketMessage& message, Deadline deadline) override {
    return state_->WriteMessage(message, deadline);
  }
  apperrors::Status WritePing(std::string_view payload, Deadline deadline) override {
    return state_->WritePing(payload, deadline);
  }
  apperrors::Status WriteClose(int code, std::string_view reason, Deadline deadline) override {
    return state_->WriteClose(code, reason, deadline);
  }
  void Close() override { state_->Close(); }
  std::string remote_address() const override { return state_->remote_address(); }
  void ReadAsync(std::function<void(WebSocketMessage)> on_message,
                 std::function<void(apperrors::Status)> on_end) override {
    state_->ReadAsync(std::move(on_message), std::move(on_end));
  }
  Queued WriteAsync(WebSocketMessage message, size_t max_queued,
                    std::chrono::milliseconds timeout) override {
    return state_->WriteAsync(std::move(message), max_queued, timeout);
  }
  void PingEvery(std::chrono::milliseconds period, std::chrono::milliseconds timeout) override {
    state_->PingEvery(period, timeout);
  }
  void CloseAfterWrites(int code, std::chrono::milliseconds timeout) override {
    state_->CloseAfterWrites(code, timeout);
  }

 private:
  // Destroyed in reverse: the state (and the loop's queued work holding it)
  // goes before the loop and the TLS context or server it runs on.
  std::shared_ptr<void> keep_alive_;
  std::unique_ptr<EventLoop> own_loop_;
  std::shared_ptr<State> state_;
};

// The first of `supported` (in its order) that one of the comma-separated
// `offered` header values names; "" when none does.
inline std::string ChooseSubprotocol(const std::vector<std::string>& offered,
                                     const std::vector<std::string>& supported) {
  auto is_offered = [&offered](std::string_view wanted) {
    for (std::string_view value : offered) {
      while (!value.empty()) {
        const size_t comma = value.find(',');
        std::string_view token = value.substr(0, comma);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
          token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
          token.remove_suffix(1);
        if (token == wanted) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    }
    return false;
  };
  for (const std::string& candidate : supported) {
    if (!candidate.empty() && is_offered(candidate)) return candidate;
  }
  return "";
}

}  // namespace net::internal
