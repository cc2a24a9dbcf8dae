// Private to net: the threads of one server. The server's connections are
// spread over `workers` lanes, each an io_context with a thread of its own
// that reads, parses and writes for its connections and runs their handlers,
// so a request never changes thread. A handler may block (database calls):
// when every thread of a lane is in a handler for a moment, or a handler is
// about to wait for its own lane, one of `standby` threads joins that lane
// until it has a free thread again, so its other connections go on. When
// every standby thread is taken (handlers wait in calls that may not end
// soon, such as on a frozen database), an extra thread is started for the
// lane, which ends once the lane has a free thread again; past a bound of
// such threads only a handler about to wait for its own lane gets one, as
// that wait would otherwise never end.
// Safe for concurrent use; Start, Stop and the destructor are for the owner.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "net/internal/io.h"

namespace net::internal {

class ServingLoop {
 public:
  ServingLoop(size_t workers, size_t standby);
  ~ServingLoop();  // Stop
  ServingLoop(const ServingLoop&) = delete;
  ServingLoop& operator=(const ServingLoop&) = delete;

  // The lane new connections go to, in turn.
  asio::io_context& NextLane();

  // Starts the lanes' threads, the standby threads and the watch over them.
  // Throws std::system_error when the system gives no thread.
  void Start();

  // Runs `job` on `lane` (one of NextLane's), next on this thread when
  // called from that lane. False once handlers are stopped. A job that has
  // not started when the owner lets go (Orphan) is dropped, unless
  // `keep_when_orphaned` (what it uses is held by other means: a
  // WebSocket's callbacks, which must each run).
  bool RunHandler(asio::io_context& lane, std::function<void()> job,
                  bool keep_when_orphaned = false);

  // Refuses new jobs; jobs already given run (they are not waited for).
  void StopHandlers();

  // The owner lets go of `owner` (what owns this loop): it is kept until no
  // job runs, so that nothing a running job uses goes; jobs that have not
  // started are dropped. The loop may be gone when this returns.
  void Orphan(std::shared_ptr<void> owner);

  // Stops the lanes and joins the threads; a thread still in a job (or the
  // calling thread itself) is left to end on its own. Idempotent.
  void Stop();

  // Called from a job about to wait for work of its own lane: makes sure
  // another thread runs the lane meanwhile.
  static void EnterBlocking();

  // Called from a job that will keep its thread for long (a WebSocket served
  // for its whole life): its thread leaves the lane now and ends after the
  // job, and a new thread takes its place.
  static void LendCurrentThread();

  // Runs `destroy` now, or, on a thread of any serving loop, once that
  // thread is out of its io_context: what owns a loop (and so its
  // io_context) must never be destroyed by work running inside it.
  static void DestroyOutsideLoop(std::function<void()> destroy);

 private:
  struct Shared;
  const std::shared_ptr<Shared> shared_;
};

}  // namespace net::internal
