/*
 * Checks that GenerateGuid returns version-1 text whose embedded time is near now and grows from
 * call to call. It also checks that GUIDs made on many threads never repeat.
 */
#include "utils/guid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace utils {
namespace {

// The 60-bit time of a version-1 UUID: 100-ns intervals since 1582-10-15.
uint64_t TimeOf(const std::string& guid) {
  // The time is put back together from the first group, the second group, and the third group
  // without its version digit, which is why substr starts at 15, not 14.
  const uint64_t low = std::stoull(guid.substr(0, 8), nullptr, 16);
  const uint64_t mid = std::stoull(guid.substr(9, 4), nullptr, 16);
  const uint64_t high = std::stoull(guid.substr(15, 3), nullptr, 16);
  return high << 48 | mid << 32 | low;
}

TEST(GuidTest, TimeBasedLowerCaseText) {
  // The third group must start with 1, the version, and the fourth with 8, 9, a or b, the variant.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // This is the count of 100-ns intervals from the UUID epoch to the Unix epoch. Subtracting it
  // and dividing by 10,000,000 gives Unix seconds.
  constexpr uint64_t kGregorianToUnix = 0x01B21DD213814000ULL;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string previous;
  for (int i = 0; i < 1000; ++i) {
    const std::string guid = GenerateGuid();
    ASSERT_EQ(36u, guid.size());
    ASSERT_TRUE(std::regex_match(guid, form)) << guid;
    const int64_t seconds = static_cast<int64_t>((TimeOf(guid) - kGregorianToUnix) / 10'000'000);
    // Each GUID's time must lie within 60 seconds of the test's start.
    EXPECT_NEAR(now, seconds, 60) << guid;
    if (!previous.empty()) {
      // Each GUID's time must be strictly greater than the previous one.
      EXPECT_LT(TimeOf(previous), TimeOf(guid)) << previous << " " << guid;
    }
    previous = guid;
  }
}

TEST(GuidTest, UniqueAcrossThreads) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(GenerateGuid());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  // 8 threads times 2000 calls must give 16,000 distinct strings.
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach), all.size());
}

}  // namespace
}  // namespace utils
