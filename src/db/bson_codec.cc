/*
 * Converts bsondoc values into libbson's bson_t and reads stored bytes back. Writing walks a
 * Document key by key, with AppendValue, AppendArray and AppendDocument calling each other for
 * nested documents and lists. Any failed append is reported as InvalidArgument; reading opens a
 * bsondoc::DocumentView over the bson_t's bytes and reports a malformed document as Internal.
 */
#include "db/bson_codec.h"

#include <string>

namespace db::internal {
namespace {

using apperrors::Status;
using bsondoc::Value;

// Declared ahead because AppendArray and AppendValue call each other.
Status AppendValue(bson_t* out, const char* key, int key_len, const Value& v);

// BSON arrays are documents keyed by decimal indexes "0", "1", …; k points either into buf or at a
// string libbson keeps, and n is its length.
Status AppendArray(bson_t* out, const char* key, int key_len, const bsondoc::Array& arr) {
  bson_t child;
  if (!bson_append_array_begin(out, key, key_len, &child)) {
    return Status::InvalidArgument("db: a document is too large to store");
  }
  Status status;
  char buf[16];
  // The loop stops at the first failing element, but the array is still ended, so out is not left
  // with an open child.
  for (uint32_t i = 0; i < arr.size() && status.ok(); ++i) {
    const char* k;
    size_t n = bson_uint32_to_string(i, &k, buf, sizeof buf);
    status = AppendValue(&child, k, static_cast<int>(n), arr[i]);
  }
  bson_append_array_end(out, &child);
  return status;
}

Status AppendValue(bson_t* out, const char* key, int key_len, const Value& v) {
  bool ok = true;
  switch (v.type()) {
    case Value::Type::kNull:
      ok = bson_append_null(out, key, key_len);
      break;
    case Value::Type::kBool:
      ok = bson_append_bool(out, key, key_len, *v.bool_if());
      break;
    case Value::Type::kInt32:
      ok = bson_append_int32(out, key, key_len, *v.int32_if());
      break;
    case Value::Type::kInt64:
      ok = bson_append_int64(out, key, key_len, *v.int64_if());
      break;
    case Value::Type::kDouble:
      ok = bson_append_double(out, key, key_len, *v.double_if());
      break;
    case Value::Type::kString: {
      const std::string& s = *v.string_if();
      ok = bson_append_utf8(out, key, key_len, s.data(), static_cast<int>(s.size()));
      break;
    }
    case Value::Type::kDateTime:
      ok = bson_append_date_time(out, key, key_len, v.datetime_if()->ms);
      break;
    // As with arrays, the child is ended even when the nested document fails, and that document's
    // status is returned directly.
    case Value::Type::kDocument: {
      bson_t child;
      if (!bson_append_document_begin(out, key, key_len, &child)) {
        ok = false;
        break;
      }
      Status s = AppendDocument(*v.document_if(), &child);
      bson_append_document_end(out, &child);
      return s;
    }
    case Value::Type::kArray:
      return AppendArray(out, key, key_len, *v.array_if());
    case Value::Type::kObjectId: {
      bson_oid_t oid;
      std::copy(v.objectid_if()->bytes.begin(), v.objectid_if()->bytes.end(), oid.bytes);
      ok = bson_append_oid(out, key, key_len, &oid);
      break;
    }
    case Value::Type::kBinary: {
      const bsondoc::Binary& b = *v.binary_if();
      ok = bson_append_binary(out, key, key_len, static_cast<bson_subtype_t>(b.subtype),
                              reinterpret_cast<const uint8_t*>(b.data.data()),
                              static_cast<uint32_t>(b.data.size()));
      break;
    }
  }
  // Every failed append gets this same message.
  if (!ok) return Status::InvalidArgument("db: a document is too large to store");
  return Status::Ok();
}

}  // namespace

Status AppendDocument(const bsondoc::Document& doc, bson_t* out) {
  for (const auto& [key, value] : doc) {
    // BSON keys are stored NUL-terminated, so a key holding NUL is refused before anything is
    // appended for it.
    if (key.find('\0') != std::string::npos) {
      return Status::InvalidArgument("db: a document key holds a NUL byte");
    }
    // The first failing value stops the walk; fields already appended remain in out.
    RETURN_IF_ERROR(AppendValue(out, key.data(), static_cast<int>(key.size()), value));
  }
  return Status::Ok();
}

// A view that does not open is reported as Internal with the "db: " prefix.
apperrors::Result<bsondoc::DocumentView> ViewDocument(const bson_t* in) {
  auto view = bsondoc::DocumentView::Open(bson_get_data(in), in->len);
  if (!view.ok()) return Status::Internal("db: " + view.status().message());
  return view;
}

// The view is opened first so a malformed document fails the same way as in ViewDocument.
apperrors::Result<bsondoc::Document> ReadDocument(const bson_t* in) {
  ASSIGN_OR_RETURN(bsondoc::DocumentView view, ViewDocument(in));
  return view.ToDocument();
}

}  // namespace db::internal
