/*
 * Checks the exact name-to-level table, including case and spacing variants that fall back to
 * error. It then checks that SetupLogging applies the configured level and formatter to captured
 * output.
 */
#include "setup/logging_setup.h"

#include <gtest/gtest.h>

#include <sstream>

#include "utils/log_formatter.h"

namespace setup {
namespace {

TEST(LevelFromNameTest, ExactAndCaseSensitive) {
  struct Case {
    const char* name;
    logging::Level want;
  };
  const Case cases[] = {
      {"PANIC", logging::Level::kPanic}, {"FATAL", logging::Level::kFatal},
      {"ERROR", logging::Level::kError}, {"WARN", logging::Level::kWarning},
      {"INFO", logging::Level::kInfo},   {"DEBUG", logging::Level::kDebug},
      {"info", logging::Level::kError},  {"Info", logging::Level::kError},
      {"warn", logging::Level::kError},  {"WARNING", logging::Level::kError},
      {" INFO", logging::Level::kError}, {"", logging::Level::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, LevelFromName(c.name));
  }
}

TEST(SetupLoggingTest, ConfiguredLevelAndFormatter) {
  std::ostringstream out;
  logging::SetOutputForTesting(&out);
  // The configured level lets info through but not debug, and both kept lines appear in the
  // formatter's level=/msg= form with a trailing _= field.
  SetupLogging();
  logging::Debug("dropped");
  logging::Info("Disk cleanup required :(");
  logging::Error("kept");
  logging::SetOutputForTesting(nullptr);
  // Restores the normal output and a plain info-level logger so later tests do not inherit this
  // test's logger.
  logging::Configure(logging::Level::kInfo, logging::NewPlainFormatter());

  // The configuration used here leaves StackTrace off, and SetupLogging copies that into
  // ShowStackTrace.
  EXPECT_FALSE(utils::ShowStackTrace.load());
  std::string log = out.str();
  EXPECT_EQ(std::string::npos, log.find("dropped"));
  EXPECT_NE(std::string::npos, log.find(" level=info msg=\"Disk cleanup required :(\" _=\""))
      << log;
  EXPECT_NE(std::string::npos, log.find(" level=error msg=kept _=\"")) << log;
  EXPECT_EQ(std::string::npos, log.find(" z=")) << log;
}

}  // namespace
}  // namespace setup
