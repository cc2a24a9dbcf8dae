// The JSON form of records: one encoder over the field descriptions of
// fields.h. Keys in field order; a field marked kOmitEmpty is left out when
// empty; an absent optional and a never-filled list are null, an empty list
// []; times as RFC 3339; numbers in the shortest form (json_writer.h).
// Functions keep no state and are safe for concurrent use.
#pragma once

#include <string>
#include <type_traits>

#include "models/fields.h"
#include "models/json_writer.h"
#include "models/time.h"

namespace models {

template <class T>
void WriteJson(JsonWriter& w, const T& v);

// Writes the record's fields as members of the object that is open in `w`.
template <class T>
void WriteJsonFields(JsonWriter& w, const T& record) {
  record.VisitFields([&w](const FieldInfo& f, const auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if (!f.InJson()) return;
    if constexpr (Described<M>) {
      if (f.Has(kEmbedded)) {
        WriteJsonFields(w, member);
        return;
      }
    }
    if (f.Has(kOmitEmpty) && IsEmptyValue(member)) return;
    w.Key(f.JsonKey());
    WriteJson(w, member);
  });
}

// Writes one value of any member type of fields.h (a record as an object).
template <class T>
void WriteJson(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    w.Time(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      WriteJson(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteJson(w, e);
    w.EndArray();
  } else if constexpr (Described<T>) {
    w.BeginObject();
    WriteJsonFields(w, v);
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// The JSON text of a record, a list of records or any member type.
template <class T>
std::string ToJson(const T& v) {
  JsonWriter w;
  WriteJson(w, v);
  return w.Take();
}

}  // namespace models
