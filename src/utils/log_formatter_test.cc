/*
 * Checks the lines QuendalTextFormatter writes: a clock field on every line, a stack field only
 * for warnings and worse while ShowStackTrace is on, and which frames the stack names. The fixture
 * pins the time zone to UTC so the clock field matches the entry's time. It also resets
 * ShowStackTrace, so the global setting does not leak into other tests.
 */
#include "utils/log_formatter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

// A named function of the program, in a module's namespace (the programs
// export those names alone), so that its frame shows in the stack.
namespace utils::formatter_test_support {
// Called from the test so that a frame of a named, exported function lies between the test
// framework and Format.
[[gnu::noinline]] std::string LogErrorFromHere(utils::QuendalTextFormatter& f, logging::Entry& e) {
  auto line = f.Format(e);
  asm volatile("");  // keeps this frame from becoming a tail call
  return line.ok() ? *line : line.status().message();
}
}  // namespace utils::formatter_test_support

namespace utils {
namespace {

class QuendalTextFormatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With TZ set to UTC, the local clock field equals the UTC time of day shown in the time
    // field.
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    ShowStackTrace = false;
    unsetenv("TZ");
    tzset();
  }
  static logging::Entry MakeEntry(logging::Level level, std::string message) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    // tm_mon counts from zero, and timegm reads all the fields as UTC.
    tm.tm_mon = 11;
    tm.tm_mday = 15;
    tm.tm_hour = 8;
    tm.tm_min = 2;
    tm.tm_sec = 52;
    logging::Entry e;
    e.time = std::chrono::system_clock::from_time_t(timegm(&tm));
    e.level = level;
    e.message = std::move(message);
    return e;
  }
  std::string Line(logging::Entry e) {
    auto line = formatter_.Format(e);
    EXPECT_TRUE(line.ok());
    return line.ok() ? *line : "";
  }
  QuendalTextFormatter formatter_;
};

TEST_F(QuendalTextFormatterTest, ClockFieldOnEveryLine) {
  EXPECT_EQ(
      "time=\"2026-12-15T08:02:52Z\" level=info msg=\"Disk cleanup required :(\" "
      "_=\"08:02:52\" \n",
      Line(MakeEntry(logging::Level::kInfo, "Disk cleanup required :(")));
  // Sorted with the caller's fields; a caller's "_" and "z" are replaced.
  logging::Entry e = MakeEntry(logging::Level::kError, "m");
  e.fields = {{"A", logging::V(1)},
              {"_", logging::V("mine")},
              {"z", logging::V("mine")},
              {"b", logging::V(2)}};
  // Fields print sorted by key in ASCII order: A, _, b, z, because "_" falls between the uppercase
  // and lowercase letters.
  EXPECT_EQ("time=\"2026-12-15T08:02:52Z\" level=error msg=m A=1 _=\"08:02:52\" b=2 z=mine \n",
            Line(e));
}

TEST_F(QuendalTextFormatterTest, StackFieldOnlyForWarningsAndWorseWhenOn) {
  struct Case {
    bool show;
    logging::Level level;
    bool want_stack;
  };
  const Case cases[] = {
      {false, logging::Level::kError, false}, {true, logging::Level::kError, true},
      {true, logging::Level::kWarning, true}, {true, logging::Level::kPanic, true},
      {true, logging::Level::kInfo, false},   {true, logging::Level::kDebug, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(logging::LevelName(c.level)) + (c.show ? " on" : " off"));
    ShowStackTrace = c.show;
    std::string line = Line(MakeEntry(c.level, "m"));
    EXPECT_NE(std::string::npos, line.find(" _=\"08:02:52\" ")) << line;
    EXPECT_EQ(c.want_stack, line.find(" z=\"\\nSTACKTRACE") != std::string::npos) << line;
    // The stack text's newlines appear escaped inside the quoted value, so the only real newline
    // is the one ending the line.
    EXPECT_EQ(line.size() - 1, line.find('\n')) << "one line only: " << line;
  }
}

TEST_F(QuendalTextFormatterTest, StackNamesTheServicesFramesButNotTheLoggers) {
  ShowStackTrace = true;
  logging::Entry e = MakeEntry(logging::Level::kError, "m");
  std::string line = formatter_test_support::LogErrorFromHere(formatter_, e);
  // Format wrote the stack into the entry itself, so the raw text can be read back from its
  // fields.
  ASSERT_TRUE(std::holds_alternative<std::string>(e.fields["z"]));
  std::string stack = std::get<std::string>(e.fields["z"]);
  EXPECT_NE(std::string::npos, line.find(" z=\"\\nSTACKTRACE")) << line;
  EXPECT_EQ(0u, stack.rfind("\nSTACKTRACE", 0));
  EXPECT_NE(std::string::npos, stack.find(" >> utils::formatter_test_support::LogErrorFromHere"))
      << stack;
  // Format's own frames and the test framework's frames are filtered out by their prefixes.
  EXPECT_EQ(std::string::npos, stack.find(">> utils::QuendalTextFormatter")) << stack;
  EXPECT_EQ(std::string::npos, stack.find(">> testing::")) << stack;
}

}  // namespace
}  // namespace utils
