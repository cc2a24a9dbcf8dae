// The process's memory allocator (glibc's malloc), set up so that memory a
// load took goes back to the system once the load ends: large blocks are
// mapped on their own (given back as they are freed), the number of heaps
// the allocator keeps for threads is bounded, and a task gives back the
// free pages of those heaps once the service has let go of much memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

#include "concurrency/mutex.h"

namespace setup {

// Sets the allocator's limits. Called first in main, before any thread
// starts (the heap count holds for heaps made after it).
void TuneAllocator();

// Every `period`, gives the free pages of the allocator's heaps back to the
// system when more than a few MiB lie free there and the free total has
// grown since the last time. Stopped and joined on destruction.
class MemoryReturner {
 public:
  explicit MemoryReturner(std::chrono::milliseconds period = std::chrono::seconds(2));
  ~MemoryReturner();
  MemoryReturner(const MemoryReturner&) = delete;
  MemoryReturner& operator=(const MemoryReturner&) = delete;

 private:
  void Run();

  const std::chrono::milliseconds period_;
  concurrency::Mutex mu_;
  concurrency::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace setup
