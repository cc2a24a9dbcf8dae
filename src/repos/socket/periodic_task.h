// A function run every period on a thread of its own, from construction
// until destruction (which waits for a run under way). Runs never overlap;
// a run that takes longer than the period delays the next one.
// Construction and destruction from one owner; the function runs alone.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "concurrency/mutex.h"

namespace repos::socket {

class PeriodicTask {
 public:
  PeriodicTask(std::chrono::milliseconds period, std::function<void()> run);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

 private:
  void Loop(std::chrono::milliseconds period, const std::function<void()>& run) EXCLUDES(mu_);

  concurrency::Mutex mu_;
  concurrency::CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace repos::socket
