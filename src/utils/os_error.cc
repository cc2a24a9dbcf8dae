#include "utils/os_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace utils {

apperrors::Status ErrnoStatus(std::string_view operation, std::string_view path, int error_number) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  std::string message(operation);
  if (!path.empty()) {
    message += " ";
    message += path;
  }
  message += ": ";
  message += text;
  switch (error_number) {
    case ENOENT:
      return apperrors::Status::NotFound(std::move(message));
    case EACCES:
    case EPERM:
      return apperrors::Status::PermissionDenied(std::move(message));
    default:
      return apperrors::Status::Internal(std::move(message));
  }
}

}  // namespace utils
