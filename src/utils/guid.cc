/*
 * Makes time-based UUIDs with libuuid and returns their 36-character lower-case text, without the
 * terminator.
 */
#include "utils/guid.h"

#include <uuid/uuid.h>

namespace utils {

std::string GenerateGuid() {
  uuid_t uuid;
  uuid_generate_time(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return std::string(text, 36);
}

}  // namespace utils
