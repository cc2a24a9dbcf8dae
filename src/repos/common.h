// Common: what every repository needs of the signed-in profile (the team
// whose records it reads and writes). A record without state.
// Safe for concurrent use.
#pragma once

#include <cstdint>

namespace repos {

struct Common {
  // The current profile's TeamId; 0 while nobody is signed in.
  int64_t GetTeamID() const;
};

}  // namespace repos
