#include "setup/allocator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

namespace setup {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;

// Fills 64 MiB in small blocks and frees all but every 32nd: the freed
// pages lie between kept blocks, where no free reaches the heap's top, so
// they stay resident until someone gives them back. Returns the kept ones;
// `loaded` is the resident size before the frees (a return may follow them
// at once).
std::vector<void*> FragmentedLoad(size_t* loaded) {
  constexpr size_t kBlock = 4096;
  std::vector<void*> blocks(64 * kMiB / kBlock);
  for (void*& b : blocks) {
    b = std::malloc(kBlock);
    std::memset(b, 1, kBlock);
  }
  *loaded = ResidentBytes();
  std::vector<void*> kept;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i % 32 == 31) {
      kept.push_back(blocks[i]);
    } else {
      std::free(blocks[i]);
    }
  }
  return kept;
}

bool FallsBelow(size_t bound, std::chrono::milliseconds within) {
  const auto give_up = std::chrono::steady_clock::now() + within;
  while (ResidentBytes() >= bound) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Each round's load comes and goes well inside one period, and the later
// rounds reuse the free memory the first one left, so the heaps' free total
// looks the same at every look: only the resident growth tells.
TEST(MemoryReturnerTest, GivesBackWhatEachLoadFreed) {
  TuneAllocator();
  MemoryReturner returner(500ms);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const size_t before = ResidentBytes();
    ASSERT_GT(before, 0u);
    size_t loaded = 0;
    std::vector<void*> kept = FragmentedLoad(&loaded);
    EXPECT_GT(loaded, before + 48 * kMiB);
    EXPECT_TRUE(FallsBelow(before + 16 * kMiB, 5s))
        << "resident " << ResidentBytes() / kMiB << " MiB, before the load " << before / kMiB;
    for (void* b : kept) std::free(b);
  }
}

// Runs `threads` threads at once (so each takes a heap of its own), each
// filling `bytes` in blocks below the size that is mapped apart, and
// freeing them once all have filled theirs.
void LoadOnManyThreads(int threads, size_t bytes) {
  constexpr size_t kBlock = 80 * 1024;
  std::latch filled(threads);
  std::vector<std::thread> loaders;
  for (int t = 0; t < threads; ++t) {
    loaders.emplace_back([&] {
      std::vector<void*> blocks(bytes / kBlock);
      for (void*& b : blocks) {
        b = std::malloc(kBlock);
        std::memset(b, 1, kBlock);
      }
      filled.arrive_and_wait();
      for (void* b : blocks) std::free(b);
    });
  }
  for (auto& loader : loaders) loader.join();
}

// What a burst of request threads freed goes back too: each thread's heap
// keeps little of it at its top, where no return of free pages reaches.
TEST(MemoryReturnerTest, GivesBackWhatManyThreadsFreed) {
  TuneAllocator();
  MemoryReturner returner(500ms);
  constexpr int kThreads = 16;
  // The threads' heaps and stacks are there before the first look.
  LoadOnManyThreads(kThreads, 80 * 1024);
  const size_t before = ResidentBytes();
  LoadOnManyThreads(kThreads, 960 * 1024);
  EXPECT_TRUE(FallsBelow(before + 6 * kMiB, 5s))
      << "resident " << ResidentBytes() / 1024 << " KiB, before the load " << before / 1024;
}

}  // namespace
}  // namespace setup
