#include "setup/allocator.h"

#include <malloc.h>

#include <algorithm>

namespace setup {
namespace {

// Blocks from this size up are mapped on their own and unmapped when freed.
// Set, it also stops glibc from raising the bound after each large free
// (up to 32 MiB), which kept every request body's buffer in a heap.
constexpr int kMapFrom = 256 * 1024;
// Free memory at a heap's top beyond this goes back at once.
constexpr int kTrimFrom = 1024 * 1024;
// Heaps for threads: each keeps what its threads freed, and the serving
// loop may run many threads while handlers wait in store calls.
constexpr int kHeaps = 4;
// Free memory in the heaps below this is kept for the next requests.
constexpr size_t kKeepFree = 4 * 1024 * 1024;

}  // namespace

void TuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, kMapFrom);
  mallopt(M_TRIM_THRESHOLD, kTrimFrom);
  mallopt(M_ARENA_MAX, kHeaps);
}

MemoryReturner::MemoryReturner(std::chrono::milliseconds period)
    : period_(period), thread_([this] { Run(); }) {}

MemoryReturner::~MemoryReturner() {
  {
    concurrency::MutexLock lock(mu_);
    stopping_ = true;
    cv_.SignalAll();
  }
  thread_.join();
}

void MemoryReturner::Run() {
  // What lay free after the last return: pages given back stay counted as
  // free, so only growth past it is worth another pass.
  size_t free_after = 0;
  concurrency::MutexLock lock(mu_);
  while (!stopping_) {
    cv_.WaitFor(mu_, period_);
    if (stopping_) break;
    const size_t free_now = mallinfo2().fordblks;
    if (free_now < kKeepFree || free_now < free_after + kKeepFree) {
      free_after = std::min(free_after, free_now);
      continue;
    }
    malloc_trim(0);
    free_after = mallinfo2().fordblks;
  }
}

}  // namespace setup
