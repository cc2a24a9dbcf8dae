#include "setup/allocator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "concurrency/testing/waits.h"
#include "net/server.h"
#include "net/testing/test_client.h"
#include "net/websocket.h"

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

// A load that ends after a return, having reused the free memory counted
// then, leaves the heaps' free total where that return left it, and the
// resident size below it: its end shows only as that fall (here a large
// block, mapped on its own as thread stacks are, goes with it). What it
// freed goes back too.
TEST(MemoryReturnerTest, GivesBackWhatALoadFreedAfterReusingReturnedMemory) {
  TuneAllocator();
  MemoryReturner returner(1s);
  const size_t before = ResidentBytes();
  constexpr size_t kMapped = 128 * kMiB;
  char* mapped = static_cast<char*>(std::malloc(kMapped));
  ASSERT_NE(mapped, nullptr);
  std::memset(mapped, 1, kMapped);
  size_t loaded = 0;
  std::vector<void*> kept = FragmentedLoad(&loaded);
  // A look gives back the pages freed between the kept blocks; the next
  // one is most of a period away once it is done.
  ASSERT_TRUE(FallsBelow(loaded - 48 * kMiB, 5s));
  std::this_thread::sleep_for(100ms);
  // Before that next look: the returned memory is taken again, then freed
  // with the mapped block.
  std::vector<void*> again(60 * kMiB / 4096);
  for (void*& b : again) {
    b = std::malloc(4096);
    std::memset(b, 2, 4096);
  }
  for (void* b : again) std::free(b);
  std::free(mapped);
  EXPECT_TRUE(FallsBelow(before + 16 * kMiB, 5s))
      << "resident " << ResidentBytes() / kMiB << " MiB, before the load " << before / kMiB;
  for (void* b : kept) std::free(b);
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

// Opens `count` WebSockets at once on `port`, then closes them all; false
// when one was not upgraded.
bool OpenAndCloseWebSockets(uint16_t port, int count) {
  std::vector<std::unique_ptr<net::testing::TestConn>> open;
  for (int i = 0; i < count; ++i) {
    auto peer = net::testing::TestConn::Connect(port);
    if (peer == nullptr ||
        !peer->Send("GET /websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n")) {
      return false;
    }
    auto answer = peer->ReadResponse(/*head=*/true);
    if (!answer || answer->status != 101) return false;
    open.push_back(std::move(peer));
  }
  return true;
}

// What a thousand WebSockets held at once took goes back once they have
// closed: each was served on its handler's thread, as the room hub serves
// its clients, and those threads, their stacks and their heaps' pages are
// given back.
TEST(MemoryReturnerTest, GivesBackWhatAThousandClosedWebSocketsHeld) {
  TuneAllocator();
  MemoryReturner returner(500ms);
  constexpr int kSockets = 1000;
  concurrency::testing::Counter ended;
  net::ServerOptions options;
  options.max_websockets = kSockets;
  auto server =
      net::testing::TestServer::Start(options, [&](net::ResponseWriter& w, net::Request& r) {
        {
          auto conn = w.UpgradeWebSocket(r, {});
          if (conn.ok()) {
            while ((*conn)->ReadMessage().ok()) {
            }
          }
        }
        ended.Add();
      });
  ASSERT_NE(server, nullptr);
  // The server's threads and heaps are there before the first figure.
  constexpr int kFirst = 16;
  ASSERT_TRUE(OpenAndCloseWebSockets(server->port(), kFirst));
  ASSERT_TRUE(ended.AwaitAtLeast(kFirst));
  std::this_thread::sleep_for(1s);
  const size_t before = ResidentBytes();
  ASSERT_TRUE(OpenAndCloseWebSockets(server->port(), kSockets));
  ASSERT_TRUE(ended.AwaitAtLeast(kFirst + kSockets));
  EXPECT_TRUE(FallsBelow(before + 8 * kMiB, 10s))
      << "resident " << ResidentBytes() / 1024 << " KiB, before the sockets " << before / 1024;
}

}  // namespace
}  // namespace setup
