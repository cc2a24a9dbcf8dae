/*
 * Builds a name from ASCII letters and digits, turns each run of other bytes into one dash, and
 * trims dashes at both ends.
 */
#include "utils/alphanumeric.h"

namespace utils {

std::string AlphaNumericString(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of('-') - b + 1);
}

}  // namespace utils
