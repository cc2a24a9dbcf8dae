/*
 * Tells a duplicate-key failure by a case-insensitive search of its message for "duplicate"; an ok
 * status is never one.
 */
#include <algorithm>
#include <cctype>

#include "apperrors/status.h"
#include "apperrors/store_errors.h"

namespace apperrors {

bool IsDuplicate(const Status& s) {
  if (s.ok()) return false;
  std::string lower = s.message();
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("duplicate") != std::string::npos;
}

}  // namespace apperrors
