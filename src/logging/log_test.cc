#include "logging/log.h"

#include <gtest/gtest.h>

#include <sstream>

namespace logging {
namespace {

TEST(LogTest, JoinPutsBlanksOnlyBetweenNonTexts) {
  EXPECT_EQ("Error setting host guid boom",
            Sprint("Error setting host guid ", apperrors::Status::Internal("boom")));
  EXPECT_EQ("1 2", Sprint(1, 2));
  EXPECT_EQ("a1b", Sprint("a", 1, "b"));
}

TEST(LogTest, PlainLayoutQuotesAndRenamesReservedKeys) {
  std::ostringstream out;
  SetOutputForTesting(&out);
  WithFields({{"msg", V("x y")}, {"count", int64_t{3}}}).Error("Disk cleanup required :(");
  SetOutputForTesting(nullptr);
  std::string line = out.str();
  EXPECT_NE(std::string::npos, line.find("level=error msg=\"Disk cleanup required :(\" count=3 "
                                         "fields.msg=\"x y\" \n"))
      << line;
}

}  // namespace
}  // namespace logging
