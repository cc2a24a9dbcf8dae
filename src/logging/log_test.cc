/*
 * Tests the logger through its public functions: message joining and excerpts, exact plain lines
 * from a fresh formatter at a fixed instant and time zone, float and duration forms, and Sprintf
 * verbs and markers. Whole calls through the global logger are also checked, with output captured
 * in a string stream. Tests that capture that output restore standard error afterwards, and the
 * fixture also restores the level and formatter. Fatal is checked in a death test because it ends
 * the process.
 */
#include "logging/log.h"

#include <gtest/gtest.h>

#include <sstream>

namespace logging {
namespace {

// A Status counts as a non-text, yet no blank is added after the text before it; only two
// non-texts such as 1 and 2 are separated.
TEST(LogTest, JoinPutsBlanksOnlyBetweenNonTexts) {
  EXPECT_EQ("Error setting host guid boom",
            Sprint("Error setting host guid ", apperrors::Status::Internal("boom")));
  EXPECT_EQ("1 2", Sprint(1, 2));
  EXPECT_EQ("a1b", Sprint("a", 1, "b"));
}

TEST(LogTest, ExcerptKeepsTheFirstKilobyteAndTheLength) {
  const std::string kilobyte(kLoggedTextLimit, 'a');
  // "é" is two bytes: one placed across the limit is left out whole.
  const std::string across = std::string(kLoggedTextLimit - 1, 'a') + "\xc3\xa9" + "tail";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Sizes: 1024 + 1 = 1025, 1024 + 4000 = 5024 and 1023 + 2 + 4 = 1029. The reported length is the
  // whole text's, not the kept part's.
  const Case kCases[] = {
      {"empty", "", ""},
      {"short", "{\"a\":1}", "{\"a\":1}"},
      {"exactly the limit", kilobyte, kilobyte},
      {"one byte over", kilobyte + "b", kilobyte + "... (1025 bytes)"},
      {"large", kilobyte + std::string(4000, 'b'), kilobyte + "... (5024 bytes)"},
      {"character across the limit", across,
       std::string(kLoggedTextLimit - 1, 'a') + "... (1029 bytes)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Excerpt(c.text), c.want);
  }
}

TEST(LogTest, ErrorTextsAreCutWhereverTheyAreLogged) {
  // 3000 x's plus END make 3003 bytes. Both the Sprint path and the V path keep only the first
  // 1024 x's.
  const apperrors::Status body_error =
      apperrors::Status::FailedPrecondition(std::string(3000, 'x') + "END");
  EXPECT_EQ(Sprint("API failed ", body_error),
            "API failed " + std::string(kLoggedTextLimit, 'x') + "... (3003 bytes)");
  EXPECT_EQ(std::get<ErrorText>(V(body_error)).text,
            std::string(kLoggedTextLimit, 'x') + "... (3003 bytes)");
}

TEST(LogTest, PlainLayoutQuotesAndRenamesReservedKeys) {
  std::ostringstream out;
  // Points the global logger at the local stream. It is reset to standard error before the stream
  // goes out of scope.
  SetOutputForTesting(&out);
  WithFields({{"msg", V("x y")}, {"count", int64_t{3}}}).Error("Disk cleanup required :(");
  SetOutputForTesting(nullptr);
  std::string line = out.str();
  // Only a substring is checked because the time pair varies. fields.msg comes after count because
  // 'c' sorts before 'f'.
  EXPECT_NE(std::string::npos, line.find("level=error msg=\"Disk cleanup required :(\" count=3 "
                                         "fields.msg=\"x y\" \n"))
      << line;
}

}  // namespace
}  // namespace logging

namespace logging {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A fixed instant, 2026-12-15 08:02:52 UTC, and a time zone per test.
std::chrono::system_clock::time_point FixedTime() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  // tm_mon is zero-based, and timegm reads the fields as UTC, so the instant is the same whatever
  // TZ is set.
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = 8;
  tm.tm_min = 2;
  tm.tm_sec = 52;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Sets TZ for its lifetime and calls tzset so localtime_r sees it, then restores or unsets the old
// value.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Uses a fresh formatter each time, so these cases touch no global logger state. A failed format
// records a test failure and yields an empty line.
std::string FormatPlain(Entry e) {
  auto line = NewPlainFormatter()->Format(e);
  EXPECT_TRUE(line.ok());
  return line.ok() ? *line : "";
}

TEST(PlainLayoutTest, TimeIsLocalRfc3339WithOffsetOrZ) {
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX TZ offsets are west-positive: XST-05:30 is five and a half hours ahead of UTC, and XST8
  // is eight hours behind.
  const Case cases[] = {
      {"UTC0", "time=\"2026-12-15T08:02:52Z\" level=info \n"},
      {"XST-05:30", "time=\"2026-12-15T13:32:52+05:30\" level=info \n"},
      {"XST8", "time=\"2026-12-15T00:02:52-08:00\" level=info \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    TimeZone zone(c.tz);
    Entry e;
    e.time = FixedTime();
    EXPECT_EQ(c.want, FormatPlain(e));
  }
}

TEST(PlainLayoutTest, ExactLines) {
  TimeZone zone("UTC0");
  const std::string t = "time=\"2026-12-15T08:02:52Z\" ";
  struct Case {
    const char* name;
    Level level;
    std::string message;
    Fields fields;
    std::string want;
  };
  // UTC0 makes every time pair end in Z. In the key-order case, ASCII puts uppercase before '_'
  // and both before lowercase.
  const Case cases[] = {
      {"bare message", Level::kWarning, "Ready", {}, t + "level=warning msg=Ready \n"},
      {"blank quotes",
       Level::kInfo,
       "Disk cleanup required :(",
       {},
       t + "level=info msg=\"Disk cleanup required :(\" \n"},
      {"bare chars", Level::kDebug, "v18.0-3175", {}, t + "level=debug msg=v18.0-3175 \n"},
      {"empty message left out", Level::kError, "", {{"k", V("v")}}, t + "level=error k=v \n"},
      {"reserved keys renamed",
       Level::kError,
       "m",
       {{"msg", V("a")}, {"time", V("b")}, {"level", V("c")}},
       t + "level=error msg=m fields.level=c fields.msg=a fields.time=b \n"},
      {"byte order of keys",
       Level::kInfo,
       "m",
       {{"b", V(1)}, {"_", V("x")}, {"Z", V(2)}, {"A", V(3)}, {"a", V(4)}},
       t + "level=info msg=m A=3 Z=2 _=x a=4 b=1 \n"},
      {"escapes",
       Level::kInfo,
       "a\"b\\c\nd\te\rf\x01g\x7f",
       {},
       t + "level=info msg=\"a\\\"b\\\\c\\nd\\te\\rf\\x01g\\x7f\" \n"},
      {"printable non-ASCII kept, unprintable escaped",
       Level::kInfo,
       "Caf\xc3\xa9 \xff \xc2\x85",
       {},
       t + "level=info msg=\"Caf\xc3\xa9 \\xff \\u0085\" \n"},
      {"empty text value is nothing",
       Level::kInfo,
       "m",
       {{"e", V("")}},
       t + "level=info msg=m e= \n"},
      {"error value as its text",
       Level::kInfo,
       "m",
       {{"error", V(apperrors::Status::Internal("not found"))}},
       t + "level=info msg=m error=\"not found\" \n"},
      {"bare values",
       Level::kInfo,
       "m",
       {{"i", V(-7)}, {"u", V(7u)}, {"f", V(1.5)}, {"t", V(true)}, {"n", V(false)}},
       t + "level=info msg=m f=1.5 i=-7 n=false t=true u=7 \n"},
      {"durations",
       Level::kInfo,
       "m",
       {{"a", V(milliseconds(1500))},
        {"b", V(milliseconds(250))},
        {"c", V(seconds(123))},
        {"d", V(nanoseconds(0))},
        {"e", V(std::chrono::hours(1))},
        {"f", V(std::chrono::microseconds(1))},
        {"g", V(nanoseconds(-1500))}},
       t + "level=info msg=m a=1.5s b=250ms c=2m3s d=0s e=1h0m0s f=1µs g=-1.5µs \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e;
    e.time = FixedTime();
    e.level = c.level;
    e.message = c.message;
    e.fields = c.fields;
    EXPECT_EQ(c.want, FormatPlain(e));
  }
}

TEST(FormatValueTest, FloatsInTheirShortestDefaultForm) {
  struct Case {
    double v;
    const char* want;
  };
  // The exponent form starts below 1e-4 and from 1e6 on: 123456 and 0.0001 stay plain, while 1e6
  // and 0.00001 switch.
  const Case cases[] = {{0, "0"},           {1.5, "1.5"},       {-2.25, "-2.25"},
                        {123456, "123456"}, {1e6, "1e+06"},     {1234567, "1.234567e+06"},
                        {0.0001, "0.0001"}, {0.00001, "1e-05"}, {0.1, "0.1"},
                        {1e21, "1e+21"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, FormatFloat(c.v));
  }
}

TEST(SprintTest, JoinPrintAndFormatForms) {
  apperrors::Status err = apperrors::Status::Internal("boom");
  EXPECT_EQ("Version: 18.0.0.3175", Sprint("Version: ", "18.0", ".0.", 3175));
  EXPECT_EQ("Current User - Team ID: 0", Sprint("Current User - Team ID: ", 0));
  EXPECT_EQ("boom 3 true", Sprint(err, 3, true));
  EXPECT_EQ("took 1.5s", Sprint("took ", milliseconds(1500)));
  EXPECT_EQ("a 1 b", Sprintln("a", 1, "b"));
  struct Case {
    std::string got, want;
  };
  // In the width case, 7 is padded left to 5 and ab right-padded to 4. -42 is zero-filled after
  // its sign, 255 becomes ff, and 3.14159 is rounded to two decimals.
  const Case cases[] = {
      {Sprintf("Update check failed: %v", err), "Update check failed: boom"},
      {Sprintf("%s=%d %q %t", "k", 42, "x\"y", false), "k=42 \"x\\\"y\" false"},
      {Sprintf("%5d|%-4s|%05d|%x|%.2f", 7, "ab", -42, 255, 3.14159), "    7|ab  |-0042|ff|3.14"},
      {Sprintf("100%% %v", 1.5), "100% 1.5"},
      {Sprintf("%v %v", 1), "1 %!v(MISSING)"},
      {Sprintf("%v", 1, 2), "1%!(EXTRA 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, c.got);
  }
}

class LoggerTest : public ::testing::Test {
 protected:
  // Captures the global logger's output and remembers the level so TearDown can put both back.
  void SetUp() override {
    SetOutputForTesting(&out_);
    saved_ = GetLevel();
  }
  void TearDown() override {
    SetOutputForTesting(nullptr);
    // Configure also resets the formatter to the plain one, so one test's formatter cannot carry
    // into the next.
    Configure(saved_, NewPlainFormatter());
  }
  // The lines written, each without its time pair.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) {
      // Cuts everything before level=, dropping the time pair whose value depends on the clock.
      size_t at = l.find(" level=");
      lines.push_back(at == std::string::npos ? l : l.substr(at + 1));
    }
    return lines;
  }
  std::ostringstream out_;
  Level saved_ = Level::kInfo;
};

TEST_F(LoggerTest, LevelsDropLessSevereLines) {
  // At warning, debug, info and Print (which logs at info) are dropped. Lowering the threshold to
  // debug then lets Debugf through.
  SetLevel(Level::kWarning);
  Debug("d");
  Info("i");
  Print("p");
  Warn("w");
  Error("e");
  SetLevel(Level::kDebug);
  Debugf("d%d", 2);
  EXPECT_EQ((std::vector<std::string>{"level=warning msg=w ", "level=error msg=e ",
                                      "level=debug msg=d2 "}),
            Lines());
}

TEST_F(LoggerTest, CallFormsAndPrintFormsAtInfo) {
  apperrors::Status err = apperrors::Status::Internal("disk full");
  Error("Error setting host guid ", err);
  Errorf("Update check failed: %v", err);
  WithFields({{"key", V("checkOnline")}}).Info("Added timed function");
  WithFields({{"n", V(2)}}).Warnf("%d left", 2);
  Print("a", 1);
  Printf("x=%v", 3);
  Println("a", 1, "b");
  // msg=a1 shows Print joining by the Sprint rule, while Println puts a blank between every two
  // values.
  EXPECT_EQ((std::vector<std::string>{
                "level=error msg=\"Error setting host guid disk full\" ",
                "level=error msg=\"Update check failed: disk full\" ",
                "level=info msg=\"Added timed function\" key=checkOnline ",
                "level=warning msg=\"2 left\" n=2 ",
                "level=info msg=a1 ",
                "level=info msg=\"x=3\" ",
                "level=info msg=\"a 1 b\" ",
            }),
            Lines());
}

TEST_F(LoggerTest, PanicThrowsAfterWriting) {
  // Each line is written before its exception is thrown, so both lines appear in the captured
  // output.
  EXPECT_THROW(Panic("gone ", 1), std::runtime_error);
  EXPECT_THROW(WithFields({{"k", V(1)}}).Panicf("%s", "x"), std::runtime_error);
  EXPECT_EQ((std::vector<std::string>{"level=panic msg=\"gone 1\" ", "level=panic msg=x k=1 "}),
            Lines());
}

TEST(LoggerDeathTest, FatalExitsWithStatusOneAfterWriting) {
  // The threadsafe style re-runs the test binary for the child instead of forking the running
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's standard error, where the line goes since this test
  // captures nothing. The second check expects an empty standard error yet still status 1.
  EXPECT_EXIT(Fatalf("Update check failed: %v", "no such file"), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Update check failed: no such file\"");
  // Also when the level drops the line.
  EXPECT_EXIT(
      {
        SetLevel(Level::kPanic);
        Fatal("quiet");
      },
      ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace logging
