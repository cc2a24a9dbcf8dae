/*
 * Tests the password cipher in four ways. Fixed vectors are compared with stored forms computed by
 * openssl, and random-vector round trips are checked along with their predicted length. Bad keys
 * and damaged texts must be rejected, and a different key must not recover the password.
 */
#include "utils/cipher.h"

#include <gtest/gtest.h>

#include <string>

namespace utils {
namespace {

const std::string kKey16 = "0123456789abcdef";
const std::string kKey24 = "0123456789abcdef01234567";
const std::string kKey32 = "0123456789abcdef0123456789abcdef";
// A fixed 16-byte vector; the explicit length keeps the leading NUL byte in the string.
const std::string kVector =
    std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);

// Stored forms computed outside this code: Base64 of the password, then
// `openssl enc -aes-<bits>-cfb -K <hex key> -iv 000102030405060708090a0b0c0d0e0f`,
// then URL-safe Base64 of vector + output.
struct KnownVector {
  const char* name;
  std::string key;
  std::string password;
  std::string stored;
};
// The rows cover each key size, a stored form that contains "-" and "_", and an empty password.
// The empty password's stored form is only the encoded vector, 24 characters long.
const KnownVector kKnown[] = {
    {"aes-128", kKey16, "s3cret pass", "AAECAwQFBgcICQoLDA0OD8MD15qB0ugmsN3RgeeXBIo="},
    {"aes-192", kKey24, "hunter2", "AAECAwQFBgcICQoLDA0OD5CSdoZPPgzCQPCtEg=="},
    {"aes-256 url-safe chars", kKey32, "p\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac!",
     "AAECAwQFBgcICQoLDA0ODzAQk571_HhXdgvdNN_G8GJIA73n"},
    {"empty password", kKey16, "", "AAECAwQFBgcICQoLDA0ODw=="},
};

TEST(CipherTest, StoredFormMatchesIndependentComputation) {
  for (const auto& c : kKnown) {
    SCOPED_TRACE(c.name);
    auto sealed = internal::EncryptWithVector(c.password, c.key, kVector);
    ASSERT_TRUE(sealed.ok()) << sealed.status().message();
    EXPECT_EQ(c.stored, *sealed);
    auto opened = Decrypt(c.stored, c.key);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    EXPECT_EQ(c.password, *opened);
  }
}

TEST(CipherTest, RoundTripsWithFreshVectorsAndPredictedLength) {
  // Lengths 0 to 4 reach every padding case, and the embedded NUL checks that the text is handled
  // by its length and not as a C string.
  const std::string passwords[] = {"",
                                   "a",
                                   "ab",
                                   "abc",
                                   "abcd",
                                   "abcdefghij",
                                   std::string(100, 'x'),
                                   std::string("nul\0inside", 10)};
  for (const auto& key : {kKey16, kKey24, kKey32}) {
    for (const auto& password : passwords) {
      SCOPED_TRACE(std::to_string(key.size()) + "-byte key, password of " +
                   std::to_string(password.size()));
      auto first = Encrypt(password, key);
      auto second = Encrypt(password, key);
      ASSERT_TRUE(first.ok() && second.ok());
      // The two calls differ because each draws its own random vector.
      EXPECT_NE(*first, *second);
      const size_t n = password.size();
      // n bytes give 4*ceil(n/3) Base64 characters; add the 16 vector bytes and take URL-safe
      // Base64 of the sum. For "hunter2" (n = 7) this is 12, then 28, then a stored form of 40
      // characters.
      const size_t plain = 16 + 4 * ((n + 2) / 3);
      EXPECT_EQ(4 * ((plain + 2) / 3), first->size());
      for (const auto& stored : {*first, *second}) {
        auto opened = Decrypt(stored, key);
        ASSERT_TRUE(opened.ok()) << opened.status().message();
        EXPECT_EQ(password, *opened);
      }
    }
  }
}

TEST(CipherTest, UnusableKeysAndDamagedTextsFail) {
  const std::string good = kKnown[0].stored;
  struct Case {
    const char* name;
    std::string stored;
    std::string key;
    std::string want_message;  // "" = any failure
  };
  // Two rows fail on key size. The short rows decode to 15 and 0 bytes. The standard-alphabet row
  // contains "/", which the URL-safe decoder rejects.
  const Case cases[] = {
      {"10-byte key", good, "0123456789", ""},
      {"empty key", good, "", ""},
      {"decodes to fewer than 16 bytes", "AAECAwQFBgcICQoLDA0O", kKey16, "ciphertext too short"},
      {"empty stored text", "", kKey16, "ciphertext too short"},
      {"standard alphabet", "AAECAwQFBgcICQoLDA0ODzAQk571/HhXdgvdNN/G8GJIA73n", kKey32, ""},
      {"padding missing", "AAECAwQFBgcICQoLDA0ODw", kKey16, ""},
      {"not base64", "!!!!", kKey16, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = Decrypt(c.stored, c.key);
    ASSERT_FALSE(opened.ok());
    if (!c.want_message.empty()) {
      EXPECT_EQ(c.want_message, opened.status().message());
    }
  }
  EXPECT_FALSE(Encrypt("secret", "0123456789").ok());
  EXPECT_FALSE(Encrypt("secret", "").ok());
}

TEST(CipherTest, AnotherKeyNeverGivesBackThePassword) {
  const std::string other = "fedcba9876543210";
  // Each run uses a fresh vector. A wrong key can still decode as Base64 by chance, so success is
  // allowed, but it must not give back the password.
  for (int i = 0; i < 50; ++i) {
    auto stored = Encrypt("correct horse battery staple", kKey16);
    ASSERT_TRUE(stored.ok());
    auto opened = Decrypt(*stored, other);
    if (opened.ok()) {
      EXPECT_NE("correct horse battery staple", *opened);
    }
  }
}

}  // namespace
}  // namespace utils
