#include "bsondoc/view.h"

#include <string>

namespace bsondoc {
namespace {

using apperrors::Status;
namespace vi = view_internal;

int32_t ReadInt32(const uint8_t* p) { return vi::ReadLittleEndian<int32_t>(p); }

// What a check found wrong: corrupt bytes, nesting too deep, or a type the
// service does not read (with its key).
struct Fault {
  enum Kind { kCorrupt, kTooDeep, kUnreadType } kind = kCorrupt;
  std::string_view key;
  uint8_t type = 0;
};

// Checks the document of `size` bytes at `data` (its own length included),
// nested ones too. False, with *fault set, at the first fault. Returns a
// flag rather than a Status: it runs for every nested document of every
// document read.
bool CheckDocument(const uint8_t* data, size_t size, int depth, Fault* fault) {
  if (depth > DocumentView::kMaxDepth) {
    fault->kind = Fault::kTooDeep;
    return false;
  }
  if (size < 5 || static_cast<size_t>(ReadInt32(data)) != size || data[size - 1] != 0) {
    return false;
  }
  const uint8_t* p = data + 4;
  const uint8_t* const end = data + size - 1;  // the terminating NUL
  while (p < end) {
    const uint8_t type = *p++;
    const size_t key_len = vi::KeyLength(p, end);
    if (p + key_len == end) return false;
    const std::string_view key(reinterpret_cast<const char*>(p), key_len);
    p += key_len + 1;
    const size_t left = end - p;
    size_t value_size = 0;
    switch (type) {
      case vi::kDouble:
      case vi::kDateTime:
      case vi::kInt64:
        value_size = 8;
        break;
      case vi::kInt32:
        value_size = 4;
        break;
      case vi::kObjectId:
        value_size = 12;
        break;
      case vi::kBool:
        if (left < 1 || p[0] > 1) return false;
        value_size = 1;
        break;
      case vi::kNull:
      case vi::kUndefined:
        break;
      case vi::kString:
      case vi::kSymbol: {
        if (left < 4) return false;
        const int32_t n = ReadInt32(p);
        if (n < 1 || static_cast<size_t>(n) > left - 4 || p[4 + n - 1] != 0) return false;
        value_size = 4 + static_cast<size_t>(n);
        break;
      }
      case vi::kBinary: {
        if (left < 5) return false;
        const int32_t n = ReadInt32(p);
        if (n < 0 || static_cast<size_t>(n) > left - 5) return false;
        value_size = 5 + static_cast<size_t>(n);
        break;
      }
      case vi::kDocument:
      case vi::kArray: {
        if (left < 5) return false;
        const int32_t n = ReadInt32(p);
        if (n < 5 || static_cast<size_t>(n) > left) return false;
        if (!CheckDocument(p, static_cast<size_t>(n), depth + 1, fault)) return false;
        value_size = static_cast<size_t>(n);
        break;
      }
      default:
        fault->kind = Fault::kUnreadType;
        fault->key = key;
        fault->type = type;
        return false;
    }
    if (value_size > left) return false;
    p += value_size;
  }
  return true;
}

Status Failure(const Fault& fault) {
  switch (fault.kind) {
    case Fault::kTooDeep:
      return Status::Internal("a stored document is nested too deeply");
    case Fault::kUnreadType:
      return Status::Internal("the stored value of \"" + std::string(fault.key) +
                              "\" has a type the service does not read (BSON type " +
                              std::to_string(static_cast<int>(fault.type)) + ")");
    case Fault::kCorrupt:
      break;
  }
  return Status::Internal("a stored document is corrupt");
}

}  // namespace

Value::Type ElementView::type() const {
  switch (bson_type_) {
    case vi::kDouble:
      return Value::Type::kDouble;
    case vi::kString:
    case vi::kSymbol:
      return Value::Type::kString;
    case vi::kDocument:
      return Value::Type::kDocument;
    case vi::kArray:
      return Value::Type::kArray;
    case vi::kBinary:
      return Value::Type::kBinary;
    case vi::kObjectId:
      return Value::Type::kObjectId;
    case vi::kBool:
      return Value::Type::kBool;
    case vi::kDateTime:
      return Value::Type::kDateTime;
    case vi::kInt32:
      return Value::Type::kInt32;
    case vi::kInt64:
      return Value::Type::kInt64;
    default:  // null and undefined: a checked view holds no other type
      return Value::Type::kNull;
  }
}

Value ElementView::ToValue() const {
  switch (bson_type_) {
    case vi::kDouble:
      return Value(*double_if());
    case vi::kString:
    case vi::kSymbol:
      return Value(*string_if());
    case vi::kDocument:
      return Value(document_if()->ToDocument());
    case vi::kArray:
      return Value(array_if()->ToArray());
    case vi::kBinary: {
      const uint8_t subtype = value_[4];
      const char* bytes = reinterpret_cast<const char*>(value_ + 5);
      size_t size = LengthField();
      // The old binary subtype holds its own length before the bytes; the
      // writer adds it again, so it is read past when it is well formed.
      constexpr uint8_t kOldBinarySubtype = 0x02;
      if (subtype == kOldBinarySubtype && size >= 4 &&
          static_cast<size_t>(ReadInt32(value_ + 5)) == size - 4) {
        bytes += 4;
        size -= 4;
      }
      return Value(Binary{subtype, std::string(bytes, size)});
    }
    case vi::kObjectId: {
      ObjectId oid;
      std::memcpy(oid.bytes.data(), value_, oid.bytes.size());
      return Value(oid);
    }
    case vi::kBool:
      return Value(*bool_if());
    case vi::kDateTime:
      return Value(*datetime_if());
    case vi::kInt32:
      return Value(*int32_if());
    case vi::kInt64:
      return Value(*int64_if());
    default:
      return Value();
  }
}

apperrors::Result<DocumentView> DocumentView::Open(const uint8_t* data, size_t size) {
  Fault fault;
  // BSON lengths are 32-bit: a larger buffer cannot be one document.
  if (data == nullptr || size > INT32_MAX || !CheckDocument(data, size, 0, &fault)) {
    return Failure(fault);
  }
  return DocumentView(data, static_cast<uint32_t>(size));
}

size_t DocumentView::size() const {
  size_t n = 0;
  for (Iterator it = begin(); it != end(); ++it) ++n;
  return n;
}

Document DocumentView::ToDocument() const {
  Document doc;
  for (const ElementView& e : *this) doc.Append(std::string(e.key()), e.ToValue());
  return doc;
}

Array DocumentView::ToArray() const {
  Array array;
  for (const ElementView& e : *this) array.Append(e.ToValue());
  return array;
}

}  // namespace bsondoc
