/*
 * Encrypts and decrypts stored passwords. Encrypt checks the key and draws a 16-byte vector from
 * getrandom. EncryptWithVector then Base64-encodes the text, runs AES-CFB over it through OpenSSL,
 * puts the vector in front and encodes the whole in URL-safe Base64. Decrypt undoes those steps in
 * reverse order. CipherForKey picks AES-128, -192 or -256 from the key length, and RunCfb makes
 * its own cipher context on each call.
 */
#include "utils/cipher.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>

#include "utils/base64.h"
#include "utils/os_error.h"

namespace utils {
namespace {

// This is the AES block size, so the vector is 16 bytes.
constexpr size_t kVectorSize = 16;

apperrors::Result<const EVP_CIPHER*> CipherForKey(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_cfb128();
    case 24:
      return EVP_aes_192_cfb128();
    case 32:
      return EVP_aes_256_cfb128();
    default:
      return apperrors::Status::InvalidArgument("invalid key size " + std::to_string(key.size()));
  }
}

// This deleter lets unique_ptr free the context on every return path of RunCfb.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// CFB is a stream mode: the output is as long as the input and there is no
// padding, so one update call does the whole text.
apperrors::Result<std::string> RunCfb(const EVP_CIPHER* cipher, std::string_view key,
                                      std::string_view vector, std::string_view in, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return apperrors::Status::Internal("cipher context could not be made");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(vector.data());
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, iv, encrypt ? 1 : 0) != 1) {
    return apperrors::Status::Internal("cipher could not be set up");
  }
  std::string out(in.size(), '\0');
  int written = 0;
  // An empty input skips the update call, so written stays 0 and only the final call runs.
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()),
                                      &written, reinterpret_cast<const unsigned char*>(in.data()),
                                      static_cast<int>(in.size())) != 1) {
    return apperrors::Status::Internal("cipher failed");
  }
  int tail = 0;
  // The length check requires update plus final output to equal the input length, and any other
  // total becomes an error.
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written,
                         &tail) != 1 ||
      static_cast<size_t>(written + tail) != in.size()) {
    return apperrors::Status::Internal("cipher failed");
  }
  return out;
}

apperrors::Result<std::string> RandomVector() {
  std::string vector(kVectorSize, '\0');
  size_t got = 0;
  while (got < vector.size()) {
    // getrandom may return fewer bytes than asked for, so the loop resumes at got. An EINTR
    // interruption retries.
    ssize_t n = getrandom(vector.data() + got, vector.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("getrandom", "", errno);
    }
    got += static_cast<size_t>(n);
  }
  return vector;
}

}  // namespace

namespace internal {

apperrors::Result<std::string> EncryptWithVector(std::string_view text, std::string_view key,
                                                 std::string_view vector) {
  ASSIGN_OR_RETURN(const EVP_CIPHER* cipher, CipherForKey(key));
  if (vector.size() != kVectorSize) return apperrors::Status::InvalidArgument("bad vector size");
  // The AES input is the Base64 text and not the raw password. This lets Decrypt notice most wrong
  // keys, because the decrypted bytes then fail to decode.
  const std::string encoded = Base64Encode(text, Base64Alphabet::kStandard);
  ASSIGN_OR_RETURN(std::string sealed, RunCfb(cipher, key, vector, encoded, /*encrypt=*/true));
  std::string joined(vector);
  joined += sealed;
  return Base64Encode(joined, Base64Alphabet::kUrlSafe);
}

}  // namespace internal

apperrors::Result<std::string> Encrypt(std::string_view text, std::string_view key) {
  // The key is checked before the vector is drawn, so a bad key size is reported without calling
  // getrandom.
  RETURN_IF_ERROR(CipherForKey(key).status());
  ASSIGN_OR_RETURN(std::string vector, RandomVector());
  return internal::EncryptWithVector(text, key, vector);
}

apperrors::Result<std::string> Decrypt(std::string_view stored, std::string_view key) {
  // Decoding comes before the key check, so malformed stored text fails with the Base64 error even
  // when the key is also bad.
  ASSIGN_OR_RETURN(std::string joined, Base64Decode(stored, Base64Alphabet::kUrlSafe));
  ASSIGN_OR_RETURN(const EVP_CIPHER* cipher, CipherForKey(key));
  if (joined.size() < kVectorSize) {
    return apperrors::Status::InvalidArgument("ciphertext too short");
  }
  // The first 16 bytes are the vector, and the rest, which may be empty, is the ciphertext.
  const std::string_view vector = std::string_view(joined).substr(0, kVectorSize);
  const std::string_view sealed = std::string_view(joined).substr(kVectorSize);
  ASSIGN_OR_RETURN(std::string encoded, RunCfb(cipher, key, vector, sealed, /*encrypt=*/false));
  return Base64Decode(encoded, Base64Alphabet::kStandard);
}

}  // namespace utils
