// GUIDs a client may send that can be no record's key: the table the
// create routes' tests run through, each refused with the route's own text
// for an empty GUID and contexts::kInvalidGuidText for the others.
#pragma once

#include <string>
#include <vector>

namespace routes::testing {

struct UnusableGuid {
  const char* name;
  std::string guid;
  bool empty;  // refused with the route's "must be provided" text
};

inline std::vector<UnusableGuid> UnusableGuids() {
  return {
      {"empty", "", true},
      {"a NUL", std::string("a\0b", 3), false},
      {"a line feed", "a\nb", false},
      {"a DEL", "a\x7f", false},
      {"a C1 control", "a\xc2\x85", false},
      {"a slash", "a/b", false},
      {"a backslash", "a\\b", false},
      {"65 characters", std::string(65, 'g'), false},
      {"100,000 characters", std::string(100000, 'g'), false},
  };
}

}  // namespace routes::testing
