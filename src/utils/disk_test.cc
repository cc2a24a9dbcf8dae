/*
 * Checks GetFreeBytes against the available-bytes figure that df reports for the working folder,
 * and checks GetFreeGigabytes against GetFreeBytes. It also checks that both fail, and that the
 * failure is logged, once the working folder has been removed.
 */
#include "utils/disk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "logging/log.h"

namespace utils {
namespace {

// This is the allowed gap in bytes (268,435,456) between readings taken moments apart.
constexpr double kTolerance = 256.0 * 1024 * 1024;  // other processes write meanwhile

// What df(1) reports as available to unprivileged users here.
uint64_t DfAvailable() {
  // -B1 makes df report bytes, and tail keeps only the figure below df's header line. A return of
  // 0 means df could not be run or read, and the test rejects that.
  FILE* p = ::popen("df -B1 --output=avail . | tail -n 1", "r");
  if (p == nullptr) return 0;
  unsigned long long v = 0;
  if (std::fscanf(p, "%llu", &v) != 1) v = 0;
  ::pclose(p);
  return v;
}

TEST(DiskTest, FreeSpaceAgreesWithDf) {
  auto bytes = GetFreeBytes();
  ASSERT_TRUE(bytes.ok()) << bytes.status().message();
  const uint64_t df = DfAvailable();
  ASSERT_GT(df, 0u);
  EXPECT_NEAR(static_cast<double>(df), static_cast<double>(*bytes), kTolerance);

  auto gigabytes = GetFreeGigabytes();
  ASSERT_TRUE(gigabytes.ok());
  EXPECT_NEAR(static_cast<double>(*bytes), *gigabytes * 1e9, kTolerance);
}

TEST(DiskTest, AVanishedWorkingFolderIsLoggedAndReturned) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::string pattern = (std::filesystem::temp_directory_path() / "lv-disk-XXXXXX").string();
  // The folder is made, entered and then removed, so the working folder no longer exists when
  // GetFreeBytes resolves it.
  ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
  ASSERT_EQ(0, ::chdir(pattern.c_str()));
  ASSERT_EQ(0, ::rmdir(pattern.c_str()));

  std::ostringstream log;
  logging::SetOutputForTesting(&log);
  auto bytes = GetFreeBytes();
  auto gigabytes = GetFreeGigabytes();
  logging::SetOutputForTesting(nullptr);
  // The previous working folder is restored right after the two calls, before any expectation is
  // checked.
  std::filesystem::current_path(before);

  EXPECT_FALSE(bytes.ok());
  EXPECT_FALSE(gigabytes.ok());
  EXPECT_THAT(log.str(), ::testing::HasSubstr("_getFreeBytes Error:getwd: No such file"));
}

}  // namespace
}  // namespace utils
