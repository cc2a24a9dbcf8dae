// The database form of records: one encoder and one decoder over the field
// descriptions of fields.h, building and reading bsondoc documents (the
// store turns them into BSON).
//
// Encoding (ToDocument / EncodeDocument): database keys in field order;
// fields with db "-" left out, kDbOmitEmpty fields left out when empty;
// integers as int64, float and double as double, times as UTC milliseconds
// (the zero time as -62135596800000); an absent optional is null; every list
// is an array (a never-filled one too); records are embedded documents.
//
// Decoding (FromDocument / DecodeDocument), from a bsondoc::Document or
// straight from a stored document read in place (bsondoc::DocumentView),
// alike: the destination is emptied first, so a missing key leaves the
// field's empty value; times come back in UTC (the zero time's milliseconds
// as the zero time). A value of the wrong
// type never fails the call: the field keeps its empty value. Integer fields
// take int32, int64 and (truncated, when in range) double values; double
// fields take any number; a null gives the empty value (nullopt for an
// optional, a never-filled list for a nullable list).
//
// Functions keep no state and are safe for concurrent use.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "bsondoc/value.h"
#include "bsondoc/view.h"
#include "models/fields.h"
#include "models/time.h"

namespace models {

namespace bson_internal {
// Reads a number as an integer; false when the value is no number or does
// not fit the range. Each for a value and for an element read in place.
bool ReadInt64(const bsondoc::Value& v, int64_t* out);
bool ReadInt64(const bsondoc::ElementView& v, int64_t* out);
bool ReadUint64(const bsondoc::Value& v, uint64_t* out);
bool ReadUint64(const bsondoc::ElementView& v, uint64_t* out);
bool ReadDouble(const bsondoc::Value& v, double* out);
bool ReadDouble(const bsondoc::ElementView& v, double* out);
// A date as a UTC time; false for any other type.
bool ReadTime(const bsondoc::Value& v, Time* out);
bool ReadTime(const bsondoc::ElementView& v, Time* out);
}  // namespace bson_internal

template <class T>
bsondoc::Value EncodeValue(const T& v);

// Appends the record's stored fields to `doc`.
template <class T>
void AppendFields(bsondoc::Document& doc, const T& record) {
  record.VisitFields([&doc](const FieldInfo& f, const auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if (!f.Stored()) return;
    if constexpr (Described<M>) {
      if (f.Has(kEmbedded)) {
        AppendFields(doc, member);
        return;
      }
    }
    if (f.Has(kDbOmitEmpty) && IsEmptyValue(member)) return;
    doc.Append(std::string(f.db), EncodeValue(member));
  });
}

// The database value of any member type of fields.h.
template <class T>
bsondoc::Value EncodeValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return bsondoc::Value(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return bsondoc::Value(v);
  } else if constexpr (std::is_integral_v<T>) {
    return bsondoc::Value(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return bsondoc::Value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    return bsondoc::Value(bsondoc::DateTime{v.UnixMillis()});
  } else if constexpr (IsNullableList<T>::value) {
    bsondoc::Array a;
    if (v.has_value()) {
      for (const auto& e : *v) a.Append(EncodeValue(e));
    }
    return bsondoc::Value(std::move(a));
  } else if constexpr (IsOptional<T>::value) {
    return v.has_value() ? EncodeValue(*v) : bsondoc::Value();
  } else if constexpr (IsVector<T>::value) {
    bsondoc::Array a;
    for (const auto& e : v) a.Append(EncodeValue(e));
    return bsondoc::Value(std::move(a));
  } else if constexpr (Described<T>) {
    bsondoc::Document d;
    AppendFields(d, v);
    return bsondoc::Value(std::move(d));
  } else {
    static_assert(sizeof(T) == 0, "type has no database form");
  }
}

// The stored document of a record.
template <class T>
bsondoc::Document ToDocument(const T& record) {
  bsondoc::Document d;
  AppendFields(d, record);
  return d;
}

template <class T>
bsondoc::Document EncodeDocument(const T& record) {
  return ToDocument(record);
}

namespace bson_internal {

// Finds the keys of one document, asked in a record's field order; for a
// DocumentView, its own KeyCursor, and for a Document the same walk over
// its fields: each search starts after the last field found and wraps
// round once.
template <class Doc>
class KeyFinder : public bsondoc::DocumentView::KeyCursor {
 public:
  using KeyCursor::KeyCursor;
};

template <>
class KeyFinder<bsondoc::Document> {
 public:
  explicit KeyFinder(const bsondoc::Document& doc)
      : begin_(doc.begin()), end_(doc.end()), next_(begin_) {}

  // The value of `key`, or null.
  const bsondoc::Value* Find(std::string_view key) {
    for (Iterator it = next_; it != end_; ++it) {
      if (it->first == key) return Take(it);
    }
    for (Iterator it = begin_; it != next_; ++it) {
      if (it->first == key) return Take(it);
    }
    return nullptr;
  }

 private:
  using Iterator = std::vector<bsondoc::Document::Field>::const_iterator;

  const bsondoc::Value* Take(Iterator it) {
    next_ = it + 1;
    return &it->second;
  }

  Iterator begin_, end_, next_;
};

}  // namespace bson_internal

template <class T, class Doc>
void ReadFields(const Doc& doc, bson_internal::KeyFinder<Doc>& keys, T* record);

// Reads `v` (a bsondoc::Value or ElementView) into `*out`, which holds its
// empty value; returns false (and leaves the empty value) when `v` does not
// fit the type.
template <class T, class V>
bool DecodeValue(const V& v, T* out) {
  using bson_internal::ReadDouble;
  using bson_internal::ReadInt64;
  if constexpr (std::is_same_v<T, std::string>) {
    if (auto s = v.string_if()) {
      *out = *s;
      return true;
    }
    return v.is_null();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (auto b = v.bool_if()) {
      *out = *b;
      return true;
    }
    return v.is_null();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t i = 0;
    if (!ReadInt64(v, &i)) return v.is_null();
    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
    *out = static_cast<T>(i);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t u = 0;
    if (!bson_internal::ReadUint64(v, &u)) return v.is_null();
    if (u > std::numeric_limits<T>::max()) return false;
    *out = static_cast<T>(u);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    if (!ReadDouble(v, &d)) return v.is_null();
    *out = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_same_v<T, Time>) {
    return bson_internal::ReadTime(v, out) || v.is_null();
  } else if constexpr (IsOptional<T>::value) {
    out->reset();
    if (v.is_null()) return true;
    typename T::value_type inner{};
    if (!DecodeValue(v, &inner)) return false;
    *out = std::move(inner);
    return true;
  } else if constexpr (IsVector<T>::value) {
    out->clear();
    auto a = v.array_if();
    if (!a) return v.is_null();
    out->reserve(a->size());
    for (const auto& e : *a) {
      // An element that does not fit stays empty.
      DecodeValue(e, &out->emplace_back());
    }
    return true;
  } else if constexpr (Described<T>) {
    auto d = v.document_if();
    if (!d) return v.is_null();
    using Doc = std::remove_cvref_t<decltype(*d)>;
    bson_internal::KeyFinder<Doc> keys(*d);
    ReadFields(*d, keys, out);
    return true;
  } else {
    static_assert(sizeof(T) == 0, "type has no database form");
  }
}

// Reads the record's stored fields from `doc` (a bsondoc::Document or
// DocumentView) into `*record`, which holds its empty value; fields whose
// key is missing keep it.
template <class T, class Doc>
void ReadFields(const Doc& doc, bson_internal::KeyFinder<Doc>& keys, T* record) {
  record->VisitFields([&doc, &keys](const FieldInfo& f, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if (!f.Stored()) return;
    if constexpr (Described<M>) {
      if (f.Has(kEmbedded)) {
        ReadFields(doc, keys, &member);
        return;
      }
    }
    const auto v = keys.Find(f.db);
    if (!v) return;
    DecodeValue(*v, &member);
  });
}

// Empties `*record`, then fills it from the stored document: a
// bsondoc::Document, or a DocumentView read in place.
template <class T, class Doc>
void FromDocument(const Doc& doc, T* record) {
  *record = T{};
  bson_internal::KeyFinder<Doc> keys(doc);
  ReadFields(doc, keys, record);
}

// Decoding under the name the store looks up (found by argument-dependent
// lookup on the record type). The store hands over an empty record.
template <class T>
void DecodeDocument(const bsondoc::Document& doc, T* record) {
  FromDocument(doc, record);
}
template <Described T>
void DecodeDocument(const bsondoc::DocumentView& doc, T* record) {
  bson_internal::KeyFinder<bsondoc::DocumentView> keys(doc);
  ReadFields(doc, keys, record);
}

}  // namespace models
