// How a record describes its fields to the encoders and decoders (JSON,
// database, generic map, dotted path). Each record type T lists its fields,
// in declaration order, through a member template:
//
//   template <class V> void VisitFields(V&& v) {
//     v(FieldInfo{"Guid", "guid", "guid"}, guid);
//     v(FieldInfo{"Renditions", "renditions", "-", "", kOmitEmpty}, renditions);
//   }
//   (and the same for a const record, usually by one template on Self).
//
// A visitor is called once per field with its FieldInfo and a reference to
// the member. Member types are drawn from a closed set: std::string, bool,
// the integer types, float, double, models::Time, std::optional<X>,
// std::vector<X>, and records that themselves have VisitFields.
#pragma once

#include <string_view>

namespace models {

enum FieldFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1u << 0,  // JSON: left out when empty
  kDbOmitEmpty = 1u << 1,  // database: left out when empty
};

struct FieldInfo {
  std::string_view name;     // the field's own name (keys of untagged fields)
  std::string_view json;     // JSON key; "-" never in JSON
  std::string_view db;       // database key; "-" never stored
  std::string_view jpath = {};  // dotted JSON path for form records, or empty
  unsigned flags = kNoFlags;
};

// True for types that list their fields.
template <class T>
concept Described = requires(T& t) { t.VisitFields([](const FieldInfo&, auto&) {}); };

}  // namespace models
