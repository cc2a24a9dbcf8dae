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
      {"a dot", ".", false},
      {"two dots", "..", false},
      {"a blank", " ", false},
      {"blanks", "    ", false},
      // No-break, em and ideographic spaces between blanks.
      {"Unicode spaces", " \xc2\xa0\xe2\x80\x83\xe3\x80\x80 ", false},
      // Characters that show nothing: zero-width spaces, a byte-order mark,
      // and a soft hyphen, a word joiner and a zero-width joiner among
      // blanks.
      {"zero-width spaces", "\xe2\x80\x8b\xe2\x80\x8b", false},
      {"a byte-order mark", "\xef\xbb\xbf", false},
      {"invisible characters and blanks", " \xc2\xad\xe2\x81\xa0\xe2\x80\x8d\xe3\x80\x80", false},
  };
}

// The GUIDs of UnusableGuids that can stand as one segment of a request's
// path (a slash would make two, "." and ".." are cleaned away before any
// route, and 100,000 characters exceed a request's head), with more that a
// client could put there.
inline std::vector<UnusableGuid> UnusablePathGuids() {
  std::vector<UnusableGuid> guids;
  for (UnusableGuid& c : UnusableGuids()) {
    if (c.empty || c.guid == "." || c.guid == ".." || c.guid.find('/') != std::string::npos ||
        c.guid.size() > 10000) {
      continue;
    }
    guids.push_back(std::move(c));
  }
  guids.push_back({"backslashes and dots", "..\\..\\config", false});
  guids.push_back({"a SOH",
                   "a\x01"
                   "b",
                   false});
  guids.push_back({"CR LF", "\r\n", false});
  guids.push_back({"5,000 characters", std::string(5000, 'g'), false});
  return guids;
}

}  // namespace routes::testing
