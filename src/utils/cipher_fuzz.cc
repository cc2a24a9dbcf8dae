// Stored password texts come from the database; decoding them must never
// crash, and whatever decodes must re-encode to the same length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utils/base64.h"
#include "utils/cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (auto alphabet : {utils::Base64Alphabet::kStandard, utils::Base64Alphabet::kUrlSafe}) {
    auto decoded = utils::Base64Decode(input, alphabet);
    if (decoded.ok() && utils::Base64Encode(*decoded, alphabet).size() != input.size()) abort();
    auto round = utils::Base64Decode(utils::Base64Encode(input, alphabet), alphabet);
    if (!round.ok() || *round != input) abort();
  }
  utils::Decrypt(input, "0123456789abcdef").IgnoreError();
  auto sealed = utils::Encrypt(input, "0123456789abcdef");
  if (!sealed.ok()) abort();
  auto opened = utils::Decrypt(*sealed, "0123456789abcdef");
  if (!opened.ok() || *opened != input) abort();
  return 0;
}
