/*
 * Checks Base64 encoding against fixed outputs in both alphabets, checks that each output decodes
 * back, and checks that malformed texts fail with the exact byte offset the decoder reports.
 */
#include "utils/base64.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(Base64Test, EncodesBothAlphabetsWithPadding) {
  struct Case {
    std::string bytes, standard, url_safe;
  };
  // Inputs of length 0 to 4 cover no padding, one "=", two "=" and a second group. The last row's
  // indexes reach the two characters that differ between the alphabets.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg=="},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(c.standard, Base64Encode(c.bytes, Base64Alphabet::kStandard));
    EXPECT_EQ(c.url_safe, Base64Encode(c.bytes, Base64Alphabet::kUrlSafe));
    EXPECT_EQ(c.bytes, Base64Decode(c.standard, Base64Alphabet::kStandard).value_or("?"));
    EXPECT_EQ(c.bytes, Base64Decode(c.url_safe, Base64Alphabet::kUrlSafe).value_or("?"));
  }
}

TEST(Base64Test, RejectsMalformedText) {
  struct Case {
    const char* text;
    Base64Alphabet alphabet;
    const char* message;
  };
  // The offsets follow the decoder. A short text fails at its group start and "Z===" at the early
  // "=". "Zg=a" fails at the byte after a lone "=", "Zg==Zg==" at padding in a group that is not
  // last, and a trailing newline at the incomplete group at 4.
  const Case cases[] = {
      {"Zg", Base64Alphabet::kStandard, "illegal base64 data at input byte 0"},
      {"Zg=", Base64Alphabet::kStandard, "illegal base64 data at input byte 0"},
      {"Z===", Base64Alphabet::kStandard, "illegal base64 data at input byte 1"},
      {"Zg=a", Base64Alphabet::kStandard, "illegal base64 data at input byte 3"},
      {"Zg==Zg==", Base64Alphabet::kStandard, "illegal base64 data at input byte 2"},
      {"-_-_", Base64Alphabet::kStandard, "illegal base64 data at input byte 0"},
      {"+/+/", Base64Alphabet::kUrlSafe, "illegal base64 data at input byte 0"},
      {"Zm9v\n", Base64Alphabet::kStandard, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = Base64Decode(c.text, c.alphabet);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(c.message, decoded.status().message());
  }
}

}  // namespace
}  // namespace utils
