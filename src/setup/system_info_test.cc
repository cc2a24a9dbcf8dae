/*
 * Tests SetupSystemInfo against a probe script written into a scratch directory: valid JSON fills
 * the four variables, while a failing, malformed or missing script leaves them empty.
 */
#include "setup/system_info.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "system_status/common/testing/script_dir.h"

namespace setup {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable reads as "<unset>", so the checks can tell it apart from one set to empty.
  return v == nullptr ? "<unset>" : v;
}

TEST(SetupSystemInfoTest, CopiesTheProbeOrLeavesEmpty) {
  system_status::common::testing::ScriptDir dir;
  dir.Write("system.sh",
            "printf '%s' '{\"os\":\"Debian 12\",\"name\":\"coach-1\",\"cpu\":\"Intel(R) "
            "Core(TM) i5-7200U CPU\",\"speed\":\"2.50GHz\",\"ram\":\"8 GB\"}'\n");
  SetupSystemInfo();
  EXPECT_EQ("Debian 12", Env("ENV_SYSTEM_OS"));
  EXPECT_EQ("coach-1", Env("ENV_SYSTEM_NAME"));
  // The expected text is the script's cpu without its "Intel(R) Core(TM) " prefix, then " @ " and
  // the speed.
  EXPECT_EQ("i5-7200U CPU @ 2.50GHz", Env("ENV_SYSTEM_CPU"));
  EXPECT_EQ("8 GB", Env("ENV_SYSTEM_RAM"));

  // A failing probe, after a good one, empties them all.
  for (const char* body : {"exit 1\n", "echo not json\n"}) {
    SCOPED_TRACE(body);
    dir.Write("system.sh", body);
    SetupSystemInfo();
    for (const char* name :
         {"ENV_SYSTEM_OS", "ENV_SYSTEM_NAME", "ENV_SYSTEM_CPU", "ENV_SYSTEM_RAM"}) {
      EXPECT_EQ("", Env(name)) << name;
    }
  }
}

TEST(SetupSystemInfoTest, MissingScriptLeavesEmpty) {
  system_status::common::testing::ScriptDir dir;
  ::setenv("ENV_SYSTEM_OS", "stale", 1);
  SetupSystemInfo();
  EXPECT_EQ("", Env("ENV_SYSTEM_OS"));
  EXPECT_EQ("", Env("ENV_SYSTEM_RAM"));
}

}  // namespace
}  // namespace setup
