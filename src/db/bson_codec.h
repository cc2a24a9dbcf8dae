// Internal to the db module: turns bsondoc documents into libbson documents
// and back. Nothing outside src/db includes this header.
// Pure functions: safe for concurrent use.
#pragma once

#include <bson/bson.h>

#include "apperrors/status.h"
#include "bsondoc/value.h"
#include "bsondoc/view.h"

namespace db::internal {

// Appends every field of `doc` to `out` (an initialised bson_t). Fails, with
// `out` partly written, on a key that holds a NUL byte.
apperrors::Status AppendDocument(const bsondoc::Document& doc, bson_t* out);

// A checked view of a whole BSON document, valid while `in` is (see
// bsondoc/view.h): fails on corrupt bytes and on the types the store never
// writes (decimal, regex, code, timestamp, min and max keys, DB pointers).
apperrors::Result<bsondoc::DocumentView> ViewDocument(const bson_t* in);
// The same document read into values. Undefined reads as null and symbol as
// text.
apperrors::Result<bsondoc::Document> ReadDocument(const bson_t* in);

// An owned bson_t built from a document (empty on failure, with status set).
class OwnedBson {
 public:
  OwnedBson() { bson_init(&b_); }
  explicit OwnedBson(const bsondoc::Document& doc) {
    bson_init(&b_);
    status_ = AppendDocument(doc, &b_);
  }
  OwnedBson(const OwnedBson&) = delete;
  OwnedBson& operator=(const OwnedBson&) = delete;
  ~OwnedBson() { bson_destroy(&b_); }

  bson_t* get() { return &b_; }
  const bson_t* get() const { return &b_; }
  const apperrors::Status& status() const { return status_; }

 private:
  bson_t b_;
  apperrors::Status status_;
};

}  // namespace db::internal
