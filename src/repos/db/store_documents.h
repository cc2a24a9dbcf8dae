// Internal to the events and plays repositories: the selector and update
// documents they share. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bsondoc/value.h"
#include "db/db.h"

namespace repos::db {

// The fields of `full` under `keys`, in the order of `keys`; a key that
// `full` lacks is written as null.
template <class Keys>
bsondoc::Document PickKeys(const bsondoc::Document& full, const Keys& keys) {
  bsondoc::Document picked;
  for (const char* key : keys) {
    const bsondoc::Value* v = full.Find(key);
    picked.Append(key, v != nullptr ? *v : bsondoc::Value());
  }
  return picked;
}

// {$set: {revision: revision}}
inline bsondoc::Document StampRevision(double revision) {
  return bsondoc::Document{{"$set", bsondoc::Document{{"revision", bsondoc::Value(revision)}}}};
}

// Appends the three actions that replace the entry of `entry_guid` in the
// list `list` of the document of `guid` by `entry`, moved to the list's
// end: a pull of every entry with that guid, guarded by "<list>.0" so that
// it applies only to a stored non-empty list; a push only while no entry
// has that guid; then a write of `entry` over the one entry that has it.
// Each action is atomic on its document, so two replacements at once leave
// the entry once, as the one whose last action came last wrote it (a bare
// push after each pull would leave it twice).
inline void AppendReplaceEntry(std::vector<::db::BulkUpdateOp>& actions, std::string_view guid,
                               const std::string& list, std::string_view entry_guid,
                               bsondoc::Value entry) {
  bsondoc::Document guarded{{"guid", bsondoc::Value(guid)}};
  guarded.Append(list + ".0", bsondoc::Document{{"$exists", bsondoc::Value(true)}});
  bsondoc::Document pull{
      {"$pull",
       bsondoc::Document{{list, bsondoc::Document{{"guid", bsondoc::Value(entry_guid)}}}}}};
  actions.push_back({std::move(guarded), std::move(pull)});
  bsondoc::Document absent{{"guid", bsondoc::Value(guid)}};
  absent.Append(list + ".guid", bsondoc::Document{{"$ne", bsondoc::Value(entry_guid)}});
  actions.push_back(
      {std::move(absent), bsondoc::Document{{"$push", bsondoc::Document{{list, entry}}}}});
  bsondoc::Document present{{"guid", bsondoc::Value(guid)}};
  present.Append(list + ".guid", bsondoc::Value(entry_guid));
  bsondoc::Document set;
  set.Append(list + ".$", std::move(entry));
  actions.push_back({std::move(present), bsondoc::Document{{"$set", std::move(set)}}});
}

}  // namespace repos::db
