// Bounded waits for the tests of timers and threads: a counter that a test
// waits on, and a gate that holds a task until the test opens it. Every
// wait gives up after the bound, so a fault fails the test, never hangs it.
// And two writers let go together, for the tests of races.
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "concurrency/mutex.h"

namespace concurrency::testing {

inline constexpr std::chrono::seconds kWaitBound{10};

class Counter {
 public:
  void Add() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++count_;
    cv_.SignalAll();
  }
  int value() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return count_;
  }
  // True once the count is at least `n`; false when the bound passed first.
  bool AwaitAtLeast(int n) EXCLUDES(mu_) {
    const auto give_up = std::chrono::steady_clock::now() + kWaitBound;
    MutexLock lock(mu_);
    while (count_ < n) {
      if (!cv_.WaitUntil(mu_, give_up) && std::chrono::steady_clock::now() >= give_up) {
        return count_ >= n;
      }
    }
    return true;
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

class Gate {
 public:
  // Returns once the gate is open, or after the bound.
  void Pass() EXCLUDES(mu_) {
    const auto give_up = std::chrono::steady_clock::now() + kWaitBound;
    MutexLock lock(mu_);
    while (!open_) {
      if (!cv_.WaitUntil(mu_, give_up) && std::chrono::steady_clock::now() >= give_up) return;
    }
  }
  void Open() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    open_ = true;
    cv_.SignalAll();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

// Runs `other` on a thread of its own and `mine` on the caller's, both let
// go at the same moment, `mine` after `delay`; returns once both have
// ended. A race test runs its rounds with a delay that grows each round, so
// that `other` falls at each point of `mine` in turn.
inline void RunBeside(const std::function<void()>& other, std::chrono::microseconds delay,
                      const std::function<void()>& mine) {
  std::atomic<int> ready{0};
  std::thread thread([&] {
    ++ready;
    while (ready.load() < 2) {
    }
    other();
  });
  ++ready;
  while (ready.load() < 2) {
  }
  std::this_thread::sleep_for(delay);
  mine();
  thread.join();
}

}  // namespace concurrency::testing
