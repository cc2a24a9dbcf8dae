// Orbisk, the WebSocket room hub: every client joins one room (an event
// GUID), and every message a client sends is passed to every client of its
// room, the sender included: as a text frame when its bytes are UTF-8 (a
// binary message too), otherwise as a binary frame. The bytes are the same.
//
// Thread-safety: all public functions are safe for concurrent use. While a
// hub runs, one run-loop task of its own alone owns the rooms; each client's
// reader runs on the task that called RegisterClient, its writer on a task
// of its own. Lock order: a hub's lifecycle lock before its state lock; the
// lock of the process-wide instance is never held with either.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "apperrors/status.h"
#include "concurrency/mutex.h"
#include "concurrency/thread_annotations.h"
#include "net/http.h"

namespace orbisk {

namespace internal {
struct RunQueue;  // the hand-off queue of one run of the loop
struct RoomList;
}  // namespace internal

// The hub's time constants and read limit. Only tests shorten them.
struct Options {
  // Read deadline after the last pong (PONG_WAIT). Pings go out every
  // pong_wait * 5 / 10 (PING_PERIOD), so a live peer answers twice per wait.
  std::chrono::milliseconds pong_wait{60000};
  // Deadline for writing one frame to a client.
  std::chrono::milliseconds write_wait{3000};
  // Largest message a client may send; a larger one ends its connection.
  size_t read_limit = 32768;

  std::chrono::milliseconds ping_period() const { return pong_wait * 5 / 10; }
};

class Orbisk {
 public:
  // A hub with no rooms, not running until Start.
  explicit Orbisk(Options options = {});
  // Stops a running hub (without its log line) and waits for its run loop.
  ~Orbisk();
  Orbisk(const Orbisk&) = delete;
  Orbisk& operator=(const Orbisk&) = delete;

  // Starts the run loop unless it runs already. A stopped hub starts again.
  void Start();
  // Hands "shutdown" to the run loop, which disconnects every client
  // (close frame, then the connection) and removes every room; returns when
  // the loop has ended. Does nothing more on a hub that is not running. When
  // this hub is the process-wide instance, the instance is cleared.
  void Stop();
  bool running() const;

  // Upgrades the request to a WebSocket, joins it to room `room_name` and
  // serves it until the connection ends; only then returns. Must be called
  // on the request's own task. `check_origin` is the origin rule of the API
  // the request came in by; empty: its own host and port or no Origin
  // (net::SameOriginOrNone), the LAN API's.
  // - A hub that is not running refuses at once with kUnavailable, before
  //   the upgrade: the request is untouched and the caller answers it.
  // - A failed upgrade (403 for an Origin the rule refuses) returns its
  //   failure; the request has already been answered.
  // - Otherwise returns ok: also for an empty room name (the connection is
  //   closed at once, no client made) and for a hub that stopped between
  //   the check and the registration (the connection is closed at once).
  apperrors::Status RegisterClient(const std::string& room_name, net::ResponseWriter& w,
                                   net::Request& r,
                                   std::function<bool(const net::Request&)> check_origin = {});

 private:
  void Shutdown() EXCLUDES(lifecycle_mu_, mu_);

  const Options options_;
  // Serialises Start and Stop, so that one run loop at most owns the rooms.
  concurrency::Mutex lifecycle_mu_ ACQUIRED_BEFORE(mu_);
  mutable concurrency::Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  // The current run's queue; null while not running.
  std::shared_ptr<internal::RunQueue> run_ GUARDED_BY(mu_);
  std::thread run_thread_ GUARDED_BY(lifecycle_mu_);
  // The rooms, kept across runs (empty after each stop's housekeeping) and
  // touched only by the run loop.
  const std::unique_ptr<internal::RoomList> rooms_;
};

// The process-wide hub: made (not running) on the first call after start-up
// or after the previous instance was stopped. Concurrent first calls make
// one hub.
std::shared_ptr<Orbisk> DefaultInstance();

}  // namespace orbisk
