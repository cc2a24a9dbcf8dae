/*
 * Checks redaction against fixed input and output pairs: a flat password, mixed-case keys nested
 * in an object, keys inside array elements, a null secret that stays null, and non-JSON or empty
 * bodies returned as given.
 */
#include "api/redact.h"

#include <gtest/gtest.h>

namespace api {
namespace {

TEST(RedactSecretsTest, SecretMembersAreRedactedAtAnyDepth) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"({"email":"a@b.c","password":"hunter2"})", R"({"email":"a@b.c","password":"[redacted]"})"},
      {R"({"user":{"APIToken":"t","S3SecretAccessKey":"s","S3AccessKeyId":"k","name":"n"}})",
       R"({"user":{"APIToken":"[redacted]","S3SecretAccessKey":"[redacted]","S3AccessKeyId":"[redacted]","name":"n"}})"},
      {R"([{"session_token":"x"},{"aws_access_key_id":"y"}])",
       R"([{"session_token":"[redacted]"},{"aws_access_key_id":"[redacted]"}])"},
      {R"({"token":null})", R"({"token":null})"},
      {"not json password=1", "not json password=1"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Names the failing input in the failure message.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, RedactSecrets(c.in));
  }
}

}  // namespace
}  // namespace api
