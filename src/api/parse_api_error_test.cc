/*
 * Checks ParseApiError case by case: JSON it can read becomes a sentence with a trailing blank,
 * while anything else comes back unchanged, including text that is not JSON, empty input, a
 * top-level list and objects holding null, empty, non-text or flag values.
 */
#include <gtest/gtest.h>

#include "api/api.h"

namespace api {
namespace {

TEST(ParseApiErrorTest, ReducesJsonErrorsToOneSentence) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"({"errors": {"email": ["is invalid"]}})", "email is invalid "},
      {R"({"error": "Invalid email or password"})", "Invalid email or password "},
      {R"("Gone")", "Gone "},
      {R"({})", ""},
      {R"({"base": ["Team is full", "later"]})", "Team is full "},
      {R"({"a": "first", "B": "Second"})", "a first Second "},
      {R"({"name": "\u00c9quipe"})", "\xc3\x89quipe "},  // 0xC3 reads as a Latin-1 capital
      {R"({"code": "404 missing"})", "code 404 missing "},
      {"<html><body>Bad gateway</body></html>", "<html><body>Bad gateway</body></html>"},
      {"null", "null"},
      {R"(["x"])", R"(["x"])"},
      {"12", "12"},
      {R"({"a": null})", R"({"a": null})"},
      {R"({"a": []})", R"({"a": []})"},
      {R"({"a": [1]})", R"({"a": [1]})"},
      {R"({"a": ""})", R"({"a": ""})"},
      {R"({"a": "ok", "b": true})", R"({"a": "ok", "b": true})"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, ParseApiError(std::string_view(c.in)).message());
  }
  // The Status form keeps the failure's kind and status.
  const apperrors::Status reduced =
      ParseApiError(apperrors::Status::Api(404, R"({"e": ["must be set"]})"));
  EXPECT_TRUE(IsApiError(reduced));
  EXPECT_EQ("e must be set ", reduced.message());
}

}  // namespace
}  // namespace api
