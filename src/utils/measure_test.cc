/*
 * Checks that MeasureExecution writes nothing above debug level, and writes a single line with the
 * command and its duration at debug level.
 */
#include "utils/measure.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "logging/log.h"

namespace utils {
namespace {

TEST(MeasureExecutionTest, DebugLineWithCommandAndDuration) {
  std::ostringstream out;
  logging::SetOutputForTesting(&out);
  logging::Level saved = logging::GetLevel();

  logging::SetLevel(logging::Level::kInfo);
  MeasureExecution(std::chrono::steady_clock::now(), "AWS S3 Upload file a.mp4");
  EXPECT_EQ("", out.str());

  logging::SetLevel(logging::Level::kDebug);
  // Starting 1500 ms in the past makes took at least 1.5s; the pattern accepts values up to just
  // under 1.6s.
  MeasureExecution(std::chrono::steady_clock::now() - std::chrono::milliseconds(1500),
                   "AWS S3 Upload file a.mp4");
  // The level and output are restored before the check, so later tests log as before.
  logging::SetLevel(saved);
  logging::SetOutputForTesting(nullptr);
  EXPECT_TRUE(std::regex_search(out.str(), std::regex("level=debug msg=\"Execution time\" "
                                                      "command=\"AWS S3 Upload file a.mp4\" "
                                                      "took=1\\.5[0-9]*s \n$")))
      << out.str();
}

}  // namespace
}  // namespace utils
