#include "setup/allocator.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace setup {
namespace {

// Blocks from this size up are mapped on their own and unmapped when freed.
// Set, it also stops glibc from raising the bound after each large free
// (up to 32 MiB), which kept every request body's buffer in a heap.
constexpr int kMapFrom = 256 * 1024;
// Free memory at a heap's top beyond this goes back at once. Below it, it
// stays where no return of free pages reaches it, in each of the up to
// eight heaps per core that a burst of request threads leaves behind.
constexpr int kTrimFrom = 256 * 1024;
// Growth and free memory below this are kept for the next requests.
constexpr size_t kKeepFree = 4 * 1024 * 1024;

size_t HeapsFree() { return mallinfo2().fordblks; }

}  // namespace

void TuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, kMapFrom);
  mallopt(M_TRIM_THRESHOLD, kTrimFrom);
}

size_t ResidentBytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const bool read = std::fscanf(statm, "%lu %lu", &size, &resident) == 2;
  std::fclose(statm);
  return read ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

MemoryReturner::MemoryReturner(std::chrono::milliseconds period)
    : resident_after_(ResidentBytes()),
      free_after_(HeapsFree()),
      task_(period, [this] { Look(); }) {}

void MemoryReturner::Look() {
  // Pages given back stay counted as free, so only growth past the totals
  // left by the last return is worth another pass; or a fall of the
  // resident size: a load that ended since then (its threads' stacks gone)
  // may have freed memory it took from those counted pages, which the free
  // total then does not show.
  const size_t resident_now = ResidentBytes();
  const size_t free_now = HeapsFree();
  const bool grown =
      resident_now >= resident_after_ + kKeepFree || free_now >= free_after_ + kKeepFree;
  const bool fallen = resident_now + kKeepFree <= resident_after_;
  if (free_now < kKeepFree || !(grown || fallen)) {
    resident_after_ = std::min(resident_after_, resident_now);
    free_after_ = std::min(free_after_, free_now);
    return;
  }
  malloc_trim(0);
  resident_after_ = ResidentBytes();
  free_after_ = HeapsFree();
}

}  // namespace setup
