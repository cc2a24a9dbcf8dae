/*
 * Tests execArgs and RunScript against scripts written into a ScriptDir, which makes a temporary
 * folder the working directory. The cases cover CR LF stripping, arguments reaching the script
 * unchanged, empty output and non-zero exits failing with their texts, and a missing script
 * failing with sh's exit status.
 */
#include "system_status/common/scripts.h"

#include <gtest/gtest.h>

#include "system_status/common/testing/script_dir.h"

namespace system_status::common {
namespace {

using testing::ScriptDir;

TEST(ScriptsTest, ExecArgsGiveTheAbsolutePathThenTheExtras) {
  ScriptDir dir;
  auto args = execArgs("system.sh", {"-v"});
  ASSERT_TRUE(args.ok());
  // The path is the temporary root joined with scriptsPath. It is absolute even though scriptsPath
  // is relative.
  EXPECT_EQ((std::vector<std::string>{
                (dir.root() / "system_status/scripts/darwin/system.sh").string(), "-v"}),
            *args);
}

TEST(ScriptsTest, OutputAndFailures) {
  ScriptDir dir;
  dir.Write("crlf.sh", "printf 'a\\r\\nb\\n\\r'\n");
  dir.Write("empty.sh", "true\n");
  dir.Write("only_crlf.sh", "printf '\\r\\n'\n");
  dir.Write("fails.sh", "echo partial; exit 5\n");
  dir.Write("args.sh", "printf '%s,' \"$@\"\n");
  struct Case {
    const char* script;
    std::vector<std::string> extra;
    bool ok;
    std::string want;  // output, or the error's text
  };
  const Case cases[] = {
      {"crlf.sh", {}, true, "ab\n\r"},          {"args.sh", {"x y", "$z"}, true, "x y,$z,"},
      {"empty.sh", {}, false, "Not Available"}, {"only_crlf.sh", {}, false, "Not Available"},
      {"fails.sh", {}, false, "exit status 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = RunScript(c.script, c.extra);
    ASSERT_EQ(c.ok, r.ok()) << r.status().message();
    EXPECT_EQ(c.want, c.ok ? *r : r.status().message());
  }
  // sh cannot open a missing script: its non-zero exit is the error.
  auto missing = RunScript("missing.sh");
  // Only the prefix is checked, so the exact code sh exits with does not matter.
  EXPECT_EQ(0u, missing.status().message().rfind("exit status ", 0)) << missing.status().message();
}

}  // namespace
}  // namespace system_status::common
