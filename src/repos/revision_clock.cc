#include "repos/revision_clock.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include "apperrors/status.h"
#include "bsondoc/value.h"
#include "concurrency/mutex.h"
#include "db/db.h"
#include "logging/plain_log.h"

namespace repos {
namespace {

constexpr char kRevisionsTable[] = "revisions";

bsondoc::Document CounterSelector() { return bsondoc::Document{{"id", int64_t{1}}}; }

// How long StopClock waits for a store under way: a store to a database
// that answers ends well within it; one to a database that stopped
// answering must not hold the process's tear-down.
constexpr auto kStopWaitForStore = std::chrono::seconds(1);

// One running clock: its task and the flags that end it. Shared with the
// task, which may outlive StopClock while a store of it is under way.
struct Clock {
  concurrency::Mutex mu;
  concurrency::CondVar cv;
  bool stopped GUARDED_BY(mu) = false;
  bool storing GUARDED_BY(mu) = false;
  bool ended GUARDED_BY(mu) = false;
  std::thread task;
};

struct State {
  concurrency::Mutex mu;  // StartClock/StopClock and the exit seam
  std::shared_ptr<Clock> clock GUARDED_BY(mu);
  FatalExit fatal_exit GUARDED_BY(mu);
  std::atomic<Revision> current{0};
};

// Never destroyed: the clock's task may outlive static destruction.
State& GetState() {
  static State* state = new State;
  return *state;
}

void Fatal(const std::string& text) {
  FatalExit replacement;
  {
    concurrency::MutexLock lock(GetState().mu);
    replacement = GetState().fatal_exit;
  }
  if (replacement) {
    replacement(text);
    return;
  }
  logging::PlainLog(text);
  std::_Exit(1);
}

// The stored number, 0 when there is none; a fraction is cut off.
apperrors::Result<Revision> RevisionSeed() {
  bsondoc::Document doc;
  bool found = false;
  apperrors::Status s = db::Find(kRevisionsTable, CounterSelector(), &doc, &found);
  if (!s.ok()) return s;
  if (!found) return Revision{0};
  const bsondoc::Value* number = doc.Find("number");
  if (number == nullptr || number->is_null()) return Revision{0};
  if (const int32_t* i = number->int32_if()) return Revision(*i);
  if (const int64_t* i = number->int64_if()) return Revision(*i);
  if (const double* d = number->double_if()) return std::trunc(*d);
  return apperrors::Status::Internal("The stored revision number is not a number.");
}

apperrors::Status StampRevision(Revision revision) {
  return db::Upsert(kRevisionsTable, CounterSelector(),
                    bsondoc::Document{{"id", int64_t{1}}, {"number", revision}});
}

void RunLoop(const std::shared_ptr<Clock>& clock, std::chrono::nanoseconds period,
             Revision number) {
  using SteadyClock = std::chrono::steady_clock;
  auto next = SteadyClock::now() + period;
  bool tick_waiting = false;
  for (;;) {
    {
      concurrency::MutexLock lock(clock->mu);
      while (!clock->stopped && !tick_waiting && SteadyClock::now() < next) {
        clock->cv.WaitUntil(clock->mu, next);
      }
      if (clock->stopped) return;
      clock->storing = true;
    }
    tick_waiting = false;
    number += 1;
    GetState().current.store(number);
    apperrors::Status s = StampRevision(number);
    {
      concurrency::MutexLock lock(clock->mu);
      clock->storing = false;
      // Stopped meanwhile: the process is ending, and a store that failed
      // with it (its database closed or gone) is no fault of the clock's.
      if (clock->stopped) return;
    }
    if (!s.ok()) {
      Fatal(s.message());
      return;
    }
    next += period;
    const auto now = SteadyClock::now();
    if (next <= now) {
      // One tick waited while this one was stored; those after it are lost.
      tick_waiting = true;
      const auto behind = (now - next) / period + 1;
      next += behind * period;
    }
  }
}

}  // namespace

void StartClock(std::chrono::nanoseconds sleep_time) {
  State& state = GetState();
  concurrency::MutexLock lock(state.mu);
  if (state.clock) return;
  auto seed = RevisionSeed();
  if (!seed.ok()) {
    // Starting below the stored number would hide later changes from
    // clients that ask for what changed since a revision.
    FatalExit replacement = state.fatal_exit;
    if (replacement) {
      replacement(seed.status().message());
      return;
    }
    logging::PlainLog(seed.status().message());
    std::_Exit(1);
  }
  state.current.store(*seed + 1);
  auto clock = std::make_shared<Clock>();
  clock->task = std::thread([clock, sleep_time, seed = *seed] {
    RunLoop(clock, sleep_time, seed);
    concurrency::MutexLock lock(clock->mu);
    clock->ended = true;
    clock->cv.SignalAll();
  });
  state.clock = std::move(clock);
}

void StopClock() {
  std::shared_ptr<Clock> clock;
  {
    concurrency::MutexLock lock(GetState().mu);
    clock = std::move(GetState().clock);
  }
  if (!clock) return;
  bool ended = false;
  {
    concurrency::MutexLock lock(clock->mu);
    clock->stopped = true;
    clock->cv.SignalAll();
    const auto deadline = std::chrono::steady_clock::now() + kStopWaitForStore;
    while (!clock->ended && clock->cv.WaitUntil(clock->mu, deadline)) {
    }
    ended = clock->ended;
  }
  if (ended) {
    clock->task.join();
  } else {
    // Its store still waits for the database: the task ends once it
    // returns, holding the clock till then.
    clock->task.detach();
  }
}

Revision CurrentRevision() { return GetState().current.load(); }

void SetFatalExitForTesting(FatalExit fatal_exit) {
  concurrency::MutexLock lock(GetState().mu);
  GetState().fatal_exit = std::move(fatal_exit);
}

}  // namespace repos
