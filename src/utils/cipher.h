// The cipher of the passwords kept for offline sign-in. Stored form:
// URL-safe Base64 (padded) of a random 16-byte vector followed by the
// AES-CFB (128-bit feedback) encryption, under the key and that vector, of
// the standard Base64 text (padded) of the password.
// The key is the deployment's AES key (16, 24 or 32 bytes); start-up holds
// it. Plain functions without state; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "apperrors/status.h"

namespace utils {

// Returns the stored form of `text`; a new random vector each call, so one
// text gives a different stored form each time. Fails, with no text, when
// the key is not 16, 24 or 32 bytes long or no random vector can be drawn.
apperrors::Result<std::string> Encrypt(std::string_view text, std::string_view key);

// Returns the text of a stored form. Fails when `stored` is not padded
// URL-safe Base64, when the key is not 16, 24 or 32 bytes long, with
// "ciphertext too short" when fewer than 16 bytes decode, and when the
// decrypted bytes are not standard Base64 (the only sign of a wrong key: a
// wrong key of a valid length may also give a wrong text).
apperrors::Result<std::string> Decrypt(std::string_view stored, std::string_view key);

namespace internal {
// Encrypt with a given vector (16 bytes), so tests can compare the stored
// form with one computed elsewhere.
apperrors::Result<std::string> EncryptWithVector(std::string_view text, std::string_view key,
                                                 std::string_view vector);
}  // namespace internal

}  // namespace utils
