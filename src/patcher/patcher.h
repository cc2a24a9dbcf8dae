// Laying a change map onto a record: the values of the keys that the map
// names, each converted by the rules of its field, replace those fields;
// every other field keeps its value. The play patch of the desktop API and
// of the LAN host's intake use it.
// Pure functions; safe for concurrent use on separate records.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "apperrors/status.h"
#include "mapdecode/json_to_struct.h"
#include "mapdecode/value.h"
#include "models/fields.h"

namespace patcher {

// A field's name in a change map: its JSON key up to the first comma.
constexpr std::string_view ChangeKey(const models::FieldInfo& info) {
  const std::string_view key = info.JsonKey();
  return key.substr(0, key.find(','));
}

// For each field of `existing`, in declaration order, whose name is a key of
// `changeset` (compared exactly: "Title" does not name "title"), the field
// takes the key's value converted strictly: a number only into a number
// field (a whole number only into an integer field, within its range), a
// text into a text field, RFC 3339 text into a time, and null into the
// field's zero value (an absent optional). Keys that name no field are
// ignored. When a value cannot be converted, returns InvalidArgument with
// the reader's text naming the key, and `existing` is left as it was.
template <class T>
apperrors::Status MapByJsonTag(T& existing, const mapdecode::Value::Object& changeset) {
  T changed = existing;
  apperrors::Status failure = apperrors::Status::Ok();
  changed.VisitFields([&](const models::FieldInfo& info, auto& member) {
    if (!failure.ok() || !info.InJson()) return;
    const std::string_view key = ChangeKey(info);
    const auto entry = changeset.find(key);
    if (entry == changeset.end()) return;
    std::remove_cvref_t<decltype(member)> value{};
    failure = mapdecode::ReadStrictValue(entry->second, key, value);
    if (failure.ok()) member = std::move(value);
  });
  if (!failure.ok()) return failure;
  existing = std::move(changed);
  return apperrors::Status::Ok();
}

}  // namespace patcher
