/*
 * Reports the free space of the file system that holds the working directory, in bytes or in
 * decimal gigabytes. GetFreeBytesAt makes the statvfs query, and the other two functions build on
 * it.
 */
#include "utils/disk.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "logging/log.h"
#include "utils/os_error.h"

namespace utils {

apperrors::Result<uint64_t> GetFreeBytes() {
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    apperrors::Status status = ErrnoStatus("getwd", "", errno);
    logging::Error("_getFreeBytes Error:", status);
    return status;
  }
  return GetFreeBytesAt(cwd);
}

apperrors::Result<uint64_t> GetFreeBytesAt(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return ErrnoStatus("statfs", path, errno);
  // Free space is the blocks available to unprivileged users times the fragment size. 1,000,000
  // blocks of 4096 bytes give 4096000000, which GetFreeGigabytes shows as 4.096.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

apperrors::Result<double> GetFreeGigabytes() {
  ASSIGN_OR_RETURN(uint64_t bytes, GetFreeBytes());
  return static_cast<double>(bytes) / 1e9;
}

}  // namespace utils
