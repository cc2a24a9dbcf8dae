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
// Decoding (FromDocument / DecodeDocument): the destination is emptied
// first, so a missing key leaves the field's empty value; times come back in
// UTC (the zero time's milliseconds as the zero time). A value of the wrong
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
#include <type_traits>

#include "bsondoc/value.h"
#include "models/fields.h"
#include "models/time.h"

namespace models {

namespace bson_internal {
// Reads a number as an integer; false when the value is no number or does
// not fit the range.
bool ReadInt64(const bsondoc::Value& v, int64_t* out);
bool ReadUint64(const bsondoc::Value& v, uint64_t* out);
bool ReadDouble(const bsondoc::Value& v, double* out);
// A date as a UTC time; false for any other type.
bool ReadTime(const bsondoc::Value& v, Time* out);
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

template <class T>
void ReadFields(const bsondoc::Document& doc, T* record);

// Reads `v` into `*out`, which holds its empty value; returns false (and
// leaves the empty value) when `v` does not fit the type.
template <class T>
bool DecodeValue(const bsondoc::Value& v, T* out) {
  using bson_internal::ReadDouble;
  using bson_internal::ReadInt64;
  if constexpr (std::is_same_v<T, std::string>) {
    if (const std::string* s = v.string_if()) {
      *out = *s;
      return true;
    }
    return v.is_null();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (const bool* b = v.bool_if()) {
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
    const bsondoc::Array* a = v.array_if();
    if (a == nullptr) return v.is_null();
    out->reserve(a->size());
    for (const bsondoc::Value& e : *a) {
      typename T::value_type item{};
      DecodeValue(e, &item);  // an element that does not fit stays empty
      out->push_back(std::move(item));
    }
    return true;
  } else if constexpr (Described<T>) {
    *out = T{};
    const bsondoc::Document* d = v.document_if();
    if (d == nullptr) return v.is_null();
    ReadFields(*d, out);
    return true;
  } else {
    static_assert(sizeof(T) == 0, "type has no database form");
  }
}

// Reads the record's stored fields from `doc`; fields whose key is missing
// are left as they are.
template <class T>
void ReadFields(const bsondoc::Document& doc, T* record) {
  record->VisitFields([&doc](const FieldInfo& f, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if (!f.Stored()) return;
    if constexpr (Described<M>) {
      if (f.Has(kEmbedded)) {
        ReadFields(doc, &member);
        return;
      }
    }
    const bsondoc::Value* v = doc.Find(f.db);
    if (v == nullptr) return;
    M decoded{};
    DecodeValue(*v, &decoded);
    member = std::move(decoded);
  });
}

// Empties `*record`, then fills it from the stored document.
template <class T>
void FromDocument(const bsondoc::Document& doc, T* record) {
  *record = T{};
  ReadFields(doc, record);
}

// FromDocument under the name the store looks up (found by argument-
// dependent lookup on the record type).
template <class T>
void DecodeDocument(const bsondoc::Document& doc, T* record) {
  FromDocument(doc, record);
}

}  // namespace models
