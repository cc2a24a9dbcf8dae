// Private to net: what the listener, the sessions and the served WebSockets
// of one server share (ServerCore), and the registry of its live
// connections that enforces the connection limit and closes them all at
// shutdown.
// Ownership: the Server and every served WebSocket hold the core (shared);
// the Server's hold stays until no handler job runs (ServingLoop::Orphan).
// Sessions and the loop's queued work refer to it without holding it, since
// the core stops its loop, and so destroys that work, before anything else
// of it goes.
// Lock order: ConnectionRegistry::mu_ before a connection's own locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "concurrency/mutex.h"
#include "concurrency/once_per.h"
#include "net/internal/serving_loop.h"
#include "net/server.h"

namespace net::internal {

// The registry's view of one live connection.
class ConnHandle {
 public:
  virtual ~ConnHandle() = default;
  // Asks the connection to close; it does so on its own strand. Called with
  // the registry's lock held, while the connection is registered.
  virtual void PostClose() = 0;

  // Since when the connection waits for a request's header block (steady
  // clock, nanoseconds); 0 while it serves a request or is a WebSocket.
  std::atomic<int64_t> idle_since{0};
  // When the connection's current read or write is overdue (nanoseconds; 0:
  // none). The registry's sweep closes overdue connections: one timer for
  // all of them, instead of arming and cancelling one for every operation.
  std::atomic<int64_t> deadline{0};

  void SetDeadlineAfter(std::chrono::nanoseconds d) {
    deadline.store(Now() + d.count(), std::memory_order_relaxed);
  }
  void ClearDeadline() { deadline.store(0, std::memory_order_relaxed); }

  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

class ConnectionRegistry {
 public:
  // Registers `conn`. At `limit` connections, first asks the one idle
  // longest to close; returns false (nothing registered) when stopping, or
  // when at the limit no connection is idle.
  bool Add(ConnHandle* conn, size_t limit);
  void Remove(ConnHandle* conn);
  // Asks the connection idle longest to close; false when none is idle.
  bool EvictOldestIdle();
  // Refuses new connections from now on and asks every live one to close.
  void CloseAll();
  // Asks every connection whose deadline is before `now` to close.
  void CloseOverdue(int64_t now);
  size_t size();

 private:
  bool EvictOldestIdleLocked() REQUIRES(mu_);

  concurrency::Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::unordered_set<ConnHandle*> conns_ GUARDED_BY(mu_);
};

// The bound on a server's WebSockets (ServerOptions::max_websockets): an
// upgrade takes a slot before it is answered, and the conn made from it
// gives the slot back as it goes (or the upgrade, when it fails).
class WebSocketSlots {
 public:
  explicit WebSocketSlots(size_t limit) : limit_(limit) {}
  // False at the limit; then `log_refusal` is set once a minute at most,
  // with the refusals since the last one so logged (this one included).
  bool TryTake(uint64_t* log_refusal);
  void Give();
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> taken_{0};
  std::atomic<uint64_t> refused_{0};  // since the last logged refusal
  concurrency::OncePer log_{std::chrono::minutes(1)};
};

// Whether the listener still runs, for Serve to wait on.
class ListenerState {
 public:
  // False when already stopping.
  bool Stop();
  bool stopping();
  // Records the listener's failure and wakes Serve.
  void Fail(apperrors::Status failure);
  // Waits until stopped or failed; the failure, or Ok.
  apperrors::Status Wait();

 private:
  concurrency::Mutex mu_;
  concurrency::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::optional<apperrors::Status> failure_ GUARDED_BY(mu_);
};

// A connection's strand of its lane, and the streams on it.
using ServerExecutor = asio::strand<asio::io_context::executor_type>;
using ServerSocket = asio::basic_stream_socket<tcp, ServerExecutor>;
using ServerPlainStream = beast::basic_stream<tcp, ServerExecutor, beast::unlimited_rate_policy>;
using ServerTlsStream = beast::ssl_stream<ServerPlainStream>;

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(ServerOptions server_options, Handler server_handler)
      : options(std::move(server_options)),
        handler(std::move(server_handler)),
        websockets(options.max_websockets),
        loop(options.worker_threads, options.standby_threads),
        acceptor_strand(asio::make_strand(loop.NextLane())),
        acceptor(acceptor_strand),
        retry_timer(acceptor_strand),
        sweep_timer(acceptor_strand) {}
  ~ServerCore() { loop.Stop(); }

  const ServerOptions options;
  const Handler handler;
  std::shared_ptr<asio::ssl::context> tls;  // null for plain HTTP; set before serving
  ConnectionRegistry registry;
  WebSocketSlots websockets;  // before the loop, whose queued work may hold conns
  ListenerState listener;

  ServingLoop loop;  // before the I/O objects below, which it outlives
  // The acceptor and the listener's timers are used on their strand only.
  asio::strand<asio::io_context::executor_type> acceptor_strand;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  asio::steady_timer sweep_timer;  // closes overdue connections
};

// Serve the accepted socket (on a strand of the core's loop) until the
// connection ends; the socket is registered with the core's registry or, at
// the limit with nothing idle, closed at once.
void StartPlainSession(ServerCore& core, ServerSocket socket);
void StartTlsSession(ServerCore& core, ServerSocket socket);

}  // namespace net::internal
