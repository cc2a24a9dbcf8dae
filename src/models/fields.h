// How a record describes its fields to the encoders and decoders (JSON,
// database, generic map, dotted path). Each record type T lists its fields,
// in declaration order, through VisitFields; the encoders in json_form.h and
// bson_form.h and the decoders of other modules all walk these descriptions,
// so a new record needs nothing but its field list.
//
//   struct Image_rendition {
//     int64_t width = 0;
//     ...
//     LV_VISIT_FIELDS(Image_rendition, s, v) {
//       v(FieldInfo{"Width", "width", "width"}, s.width);
//       v(FieldInfo{"Renditions", "renditions", "-", "", kOmitEmpty}, s.renditions);
//     }
//   };
//
// LV_VISIT_FIELDS defines `VisitFields(v)` for a mutable and for a const
// record (both walk one static field list). A visitor is called once per
// field, in declaration order, with the field's FieldInfo and a reference to
// the member (const for a const record).
//
// Member types are drawn from a closed set, each with one meaning in both
// forms:
//   std::string               text
//   bool                      flag
//   integer types             integer (int64_t unless the field says otherwise)
//   float, double             single and double precision numbers
//   models::Time              a point in time with its zone offset (time.h)
//   std::optional<X>          an X that may be absent: JSON null, database
//                             null (X is never itself a std::vector, see below)
//   std::vector<X>            a list whose never-filled and empty states are
//                             not told apart: JSON [] (or left out with
//                             kOmitEmpty), database array
//   std::optional<std::vector<X>>
//                             a list that may be never filled (nullopt): JSON
//                             null when never filled, [] when empty; database
//                             always an array (never filled stored as []);
//                             "empty" for kOmitEmpty means nullopt or no
//                             elements, as for any list
//   records with VisitFields  a nested object / embedded document
//
// Keys: `json` is the JSON key (empty means the field name); "-" means never
// in JSON. `db` is the database key, given explicitly for every field
// (the lower-cased field name where the record has no database tag); "-"
// means never stored. `jpath` is the dotted JSON path of a form record's
// field (empty when the field has none).
//
// "Empty" (for kOmitEmpty / kDbOmitEmpty): 0, false, "", a list without
// elements, an absent optional value. A present optional is never empty (a
// present 0 is written), and a time or a record is never empty (a zero time
// is written as 0001-01-01T00:00:00Z).
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace models {

enum FieldFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1u << 0,    // JSON: left out when empty
  kDbOmitEmpty = 1u << 1,  // database: left out when empty
  // The member is a record whose fields are written into (and read from)
  // the enclosing object in both forms, without a key of its own.
  kEmbedded = 1u << 2,
};

struct FieldInfo {
  std::string_view name;        // the field's own name (keys of untagged fields)
  std::string_view json;        // JSON key; empty: the name; "-": never in JSON
  std::string_view db;          // database key; "-": never stored
  std::string_view jpath = {};  // dotted JSON path for form records, or empty
  unsigned flags = kNoFlags;

  constexpr std::string_view JsonKey() const { return json.empty() ? name : json; }
  constexpr bool InJson() const { return json != "-"; }
  constexpr bool Stored() const { return db != "-"; }
  constexpr bool Has(unsigned flag) const { return (flags & flag) != 0; }
};

// Defines VisitFields for a mutable and a const record, and RecordName(),
// the record's own name without its namespaces (as messages name it); the
// block that follows is the field list, with `self` the record and `visit`
// the visitor.
#define LV_VISIT_FIELDS(Type, self, visit)                         \
  static constexpr std::string_view RecordName() { return #Type; } \
  template <class V>                                               \
  void VisitFields(V&& visit_fn) {                                 \
    ListFields(*this, visit_fn);                                   \
  }                                                                \
  template <class V>                                               \
  void VisitFields(V&& visit_fn) const {                           \
    ListFields(*this, visit_fn);                                   \
  }                                                                \
  template <class Self, class V>                                   \
  static void ListFields(Self& self, V& visit)

// True for types that list their fields.
template <class T>
concept Described = requires(T& t) { t.VisitFields([](const FieldInfo&, auto&) {}); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// std::optional<std::vector<X>>: a list that may be never filled.
template <class T>
struct IsNullableList : std::false_type {};
template <class T, class A>
struct IsNullableList<std::optional<std::vector<T, A>>> : std::true_type {};

// Whether a member counts as empty for kOmitEmpty / kDbOmitEmpty.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;  // -0.0 too
  } else if constexpr (IsNullableList<T>::value) {
    return !v.has_value() || v->empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();  // text, list
  } else {
    return false;  // time, record
  }
}

}  // namespace models
