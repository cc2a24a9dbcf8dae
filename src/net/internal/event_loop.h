// Private to net: an io_context and the threads that run it. Only net's own
// code runs on these threads (reads, writes, timers, parsing), never a
// handler, so joining them never waits for a handler.
// Start, Stop and the destructor are called by the owner, never from a loop
// thread; context() is safe for concurrent use.
#pragma once

#include <thread>
#include <vector>

#include "net/internal/io.h"

namespace net::internal {

class EventLoop {
 public:
  explicit EventLoop(int concurrency_hint = 1) : io_(concurrency_hint) {}
  ~EventLoop() { Stop(); }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() { return io_; }

  // Starts `threads` threads (at least one) running the context until Stop.
  // Throws std::system_error when no thread can be started.
  void Start(size_t threads) {
    for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }

  // Stops the context and joins the threads; queued work is abandoned (it
  // is destroyed with the context). Idempotent.
  void Stop() {
    io_.stop();
    Join();
  }

  // Joins the threads once the context runs out of work or is stopped.
  void Join() {
    work_.reset();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
};

}  // namespace net::internal
