// The process's memory allocator (glibc's malloc), set up so that memory a
// load took goes back to the system once the load ends: large blocks are
// mapped on their own (given back as they are freed), and a task gives back
// the free pages of the allocator's heaps once the process has grown or let
// go of much memory. The heaps per thread stay as glibc sets them: bounding
// them to four cost a sixth of the small-file requests per second.
// TuneAllocator is called once, before any thread starts; a MemoryReturner
// is made, and destroyed, by its one owner.
#pragma once

#include <chrono>
#include <cstddef>

#include "concurrency/periodic_task.h"

namespace setup {

// Sets the allocator's limits. Called first in main, before any thread
// starts.
void TuneAllocator();

// The process's resident memory in bytes (0 when it cannot be read).
size_t ResidentBytes();

// Every `period`, gives the free pages of the allocator's heaps back to the
// system when more than a few MiB lie free there and, since it last did,
// either the process's resident memory or the heaps' free total has grown
// by a few MiB (a load that came and went between two looks shows in the
// first, one that ended after a return in the second), or the resident
// memory has fallen by a few MiB (a load that ended after a return, having
// reused the free memory counted then). Stops on destruction.
class MemoryReturner {
 public:
  explicit MemoryReturner(std::chrono::milliseconds period = std::chrono::seconds(2));
  MemoryReturner(const MemoryReturner&) = delete;
  MemoryReturner& operator=(const MemoryReturner&) = delete;

 private:
  void Look();

  // The totals after the last return, each lowered as it falls; only the
  // task's thread uses them once it runs.
  size_t resident_after_;
  size_t free_after_;
  concurrency::PeriodicTask task_;  // last: runs once the rest is set
};

}  // namespace setup
