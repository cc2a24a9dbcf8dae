// Stored documents come from the database server: whatever BSON it hands
// back must read without a fault, and what reads must write back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "db/bson_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bson_t in;
  if (!bson_init_static(&in, data, size)) return 0;
  size_t offset = 0;
  if (!bson_validate(&in, BSON_VALIDATE_NONE, &offset)) return 0;
  auto doc = db::internal::ReadDocument(&in);
  if (!doc.ok()) return 0;
  db::internal::OwnedBson out(*doc);
  if (!out.status().ok()) return 0;  // a key with a NUL byte cannot go back
  // Compared as bytes: a NaN is not equal to itself as a value.
  auto again = db::internal::ReadDocument(out.get());
  if (!again.ok()) std::abort();
  db::internal::OwnedBson twice(*again);
  if (!twice.status().ok() || twice.get()->len != out.get()->len ||
      std::memcmp(bson_get_data(twice.get()), bson_get_data(out.get()), out.get()->len) != 0) {
    std::abort();
  }
  return 0;
}
