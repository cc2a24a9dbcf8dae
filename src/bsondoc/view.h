// A stored document read in place: a checked view of the BSON bytes the
// store receives, whose elements are read where they lie, so that records
// are decoded straight from a reply without building a Document first (one
// walk checks the bytes, one reads them; neither allocates).
// A view owns nothing and is valid only while its bytes are; views are
// plain values, not synchronised.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "apperrors/status.h"
#include "bsondoc/value.h"

namespace bsondoc {

class DocumentView;

namespace view_internal {

// The BSON element types a view holds.
enum : uint8_t {
  kDouble = 0x01,
  kString = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBinary = 0x05,
  kUndefined = 0x06,
  kObjectId = 0x07,
  kBool = 0x08,
  kDateTime = 0x09,
  kNull = 0x0A,
  kSymbol = 0x0E,
  kInt32 = 0x10,
  kInt64 = 0x12,
};

template <class T>
T ReadLittleEndian(const uint8_t* p) {
  T v;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    uint64_t u = 0;
    for (size_t i = 0; i < sizeof(T); ++i) u |= uint64_t{p[i]} << (8 * i);
    std::memcpy(&v, &u, sizeof v);
  }
  return v;
}

// The length of the key at `p`, which ends at the first NUL before `end`;
// `end - p` when there is none.
inline size_t KeyLength(const uint8_t* p, const uint8_t* end) {
  const void* nul = std::memchr(p, 0, end - p);
  return nul == nullptr ? end - p : static_cast<const uint8_t*>(nul) - p;
}

}  // namespace view_internal

// One element of a document or an array: its key and its value. The value
// accessors mirror those of Value (each gives nothing for another type), so
// that a decoder reads both alike; undefined reads as null and a symbol as
// text, as in a Document.
class ElementView {
 public:
  std::string_view key() const { return {key_, key_len_}; }
  Value::Type type() const;
  bool is_null() const {
    return bson_type_ == view_internal::kNull || bson_type_ == view_internal::kUndefined;
  }

  std::optional<bool> bool_if() const {
    if (bson_type_ != view_internal::kBool) return std::nullopt;
    return value_[0] != 0;
  }
  std::optional<int32_t> int32_if() const {
    if (bson_type_ != view_internal::kInt32) return std::nullopt;
    return view_internal::ReadLittleEndian<int32_t>(value_);
  }
  std::optional<int64_t> int64_if() const {
    if (bson_type_ != view_internal::kInt64) return std::nullopt;
    return view_internal::ReadLittleEndian<int64_t>(value_);
  }
  std::optional<double> double_if() const {
    if (bson_type_ != view_internal::kDouble) return std::nullopt;
    return view_internal::ReadLittleEndian<double>(value_);
  }
  std::optional<std::string_view> string_if() const {
    if (bson_type_ != view_internal::kString && bson_type_ != view_internal::kSymbol) {
      return std::nullopt;
    }
    // The length counts the terminating NUL.
    return std::string_view(reinterpret_cast<const char*>(value_ + 4), LengthField() - 1);
  }
  std::optional<DateTime> datetime_if() const {
    if (bson_type_ != view_internal::kDateTime) return std::nullopt;
    return DateTime{view_internal::ReadLittleEndian<int64_t>(value_)};
  }
  // A nested document, or an array (its elements keyed "0", "1", ...).
  // Keep the result in a variable before walking it: `for (e : *x.array_if())`
  // would walk a temporary that is gone.
  std::optional<DocumentView> document_if() const;
  std::optional<DocumentView> array_if() const;

  // The value as a Document's value (a copy).
  Value ToValue() const;

 private:
  friend class DocumentView;
  ElementView() = default;
  // The element at `element` of a checked document that ends at `end`.
  ElementView(const uint8_t* element, const uint8_t* end)
      : ElementView(element, view_internal::KeyLength(element + 1, end)) {}
  // The same when its key's length is known.
  ElementView(const uint8_t* element, size_t key_len)
      : bson_type_(element[0]),
        key_(reinterpret_cast<const char*>(element + 1)),
        key_len_(key_len),
        value_(element + 2 + key_len) {}
  size_t LengthField() const {
    return static_cast<size_t>(view_internal::ReadLittleEndian<int32_t>(value_));
  }
  // The bytes the value takes after its key.
  size_t ValueSize() const {
    namespace vi = view_internal;
    switch (bson_type_) {
      case vi::kDouble:
      case vi::kDateTime:
      case vi::kInt64:
        return 8;
      case vi::kInt32:
        return 4;
      case vi::kObjectId:
        return 12;
      case vi::kBool:
        return 1;
      case vi::kString:
      case vi::kSymbol:
        return 4 + LengthField();
      case vi::kBinary:
        return 5 + LengthField();
      case vi::kDocument:
      case vi::kArray:
        return LengthField();
      default:  // null and undefined
        return 0;
    }
  }
  // The bytes the whole element takes: type, key and value.
  size_t Size() const { return 2 + key_len_ + ValueSize(); }

  uint8_t bson_type_ = view_internal::kNull;
  const char* key_ = "";
  size_t key_len_ = 0;
  const uint8_t* value_ = nullptr;
};

// A whole document, checked once when opened: every length within its
// bounds, every key and text terminated, nesting at most kMaxDepth deep,
// and every type one that Value holds. Reading a checked view cannot fail.
class DocumentView {
 public:
  static constexpr int kMaxDepth = 200;

  // Views the `size` bytes at `data` as one BSON document, checked whole.
  // Fails with "a stored document is corrupt", "a stored document is nested
  // too deeply" or the text naming a value of a type the service does not
  // read; nothing is copied.
  static apperrors::Result<DocumentView> Open(const uint8_t* data, size_t size);

  // Walks the elements in order; each element is parsed once.
  class Iterator {
   public:
    using value_type = ElementView;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    const ElementView& operator*() const { return current_; }
    const ElementView* operator->() const { return &current_; }
    Iterator& operator++() {
      at_ += current_.Size();
      if (at_ != end_) current_ = ElementView(at_, end_);
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

   private:
    friend class DocumentView;
    Iterator(const uint8_t* at, const uint8_t* end) : at_(at), end_(end) {
      if (at_ != end_) current_ = ElementView(at_, end_);
    }
    const uint8_t* at_ = nullptr;
    const uint8_t* end_ = nullptr;  // the document's terminating NUL
    ElementView current_;
  };

  // Finds the keys a decoder asks for in its record's field order. Each
  // search starts after the element last found and wraps round once: a
  // stored document keeps its record's field order, so the key asked is
  // nearly always the next element, and a record is read in one walk
  // without measuring the keys it finds. (A document holding a key twice
  // yields one of them.)
  class KeyCursor {
   public:
    explicit KeyCursor(const DocumentView& doc)
        : begin_(doc.data_ + 4), end_(doc.data_ + doc.size_ - 1), next_(begin_) {}
    // The element of `key`, or nothing.
    std::optional<ElementView> Find(std::string_view key) {
      for (const uint8_t* at = next_; at != end_;) {
        if (std::optional<ElementView> e = Match(at, key)) return e;
        at += ElementView(at, end_).Size();
      }
      for (const uint8_t* at = begin_; at != next_;) {
        if (std::optional<ElementView> e = Match(at, key)) return e;
        at += ElementView(at, end_).Size();
      }
      return std::nullopt;
    }

   private:
    // The element at `at` when its key is `key` (and the walk moves past it).
    std::optional<ElementView> Match(const uint8_t* at, std::string_view key) {
      const uint8_t* k = at + 1;
      if (static_cast<size_t>(end_ - k) <= key.size() || k[key.size()] != 0 ||
          std::memcmp(k, key.data(), key.size()) != 0) {
        return std::nullopt;
      }
      ElementView e(at, key.size());
      next_ = at + e.Size();
      return e;
    }

    const uint8_t* begin_;
    const uint8_t* end_;  // the document's terminating NUL
    const uint8_t* next_;
  };

  Iterator begin() const { return Iterator(data_ + 4, data_ + size_ - 1); }
  Iterator end() const { return Iterator(data_ + size_ - 1, data_ + size_ - 1); }
  bool empty() const { return size_ == 5; }
  // The number of elements (counted by walking them).
  size_t size() const;
  // The whole document as values (a copy).
  Document ToDocument() const;
  // As an array: the elements' values in order, keys dropped.
  Array ToArray() const;

 private:
  friend class ElementView;
  DocumentView(const uint8_t* data, uint32_t size) : data_(data), size_(size) {}

  const uint8_t* data_;
  uint32_t size_;
};

inline std::optional<DocumentView> ElementView::document_if() const {
  if (bson_type_ != view_internal::kDocument) return std::nullopt;
  return DocumentView(value_, static_cast<uint32_t>(LengthField()));
}

inline std::optional<DocumentView> ElementView::array_if() const {
  if (bson_type_ != view_internal::kArray) return std::nullopt;
  return DocumentView(value_, static_cast<uint32_t>(LengthField()));
}

}  // namespace bsondoc
