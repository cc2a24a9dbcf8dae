/*
 * Table test of AlphaNumericString covering separator runs, empty and letterless input, dashes at
 * the edges, and a UTF-8 letter whose two bytes become one dash ("Caf-2024").
 */
#include "utils/alphanumeric.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(AlphaNumericStringTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  Home vs. Away!! ", "Home-vs-Away"},
      {"!!! ...", ""},
      {"", ""},
      {"Week3", "Week3"},
      {"a__b--c", "a-b-c"},
      {"-x-", "x"},
      {"Caf\xc3\xa9 2024", "Caf-2024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, AlphaNumericString(c.in));
  }
}

}  // namespace
}  // namespace utils
