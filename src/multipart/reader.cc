/*
 * Implements the in-memory and file readers: StringReader hands out successive prefixes of a view
 * it does not own, and FileReader reads from a descriptor it owns and closes. Open is the only way
 * to build a FileReader. A move leaves the source holding -1, so exactly one object closes a given
 * descriptor. POSIX failures become statuses that carry the operation, the path and strerror's
 * text.
 */
#include "multipart/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace multipart {
namespace {

// ENOENT maps to NotFound and EACCES to PermissionDenied, so callers can tell a missing or
// forbidden file from other failures; every other errno becomes Internal.
apperrors::Status ErrnoStatus(const std::string& what, int error_number) {
  std::string text = what + ": " + std::strerror(error_number);
  if (error_number == ENOENT) return apperrors::Status::NotFound(std::move(text));
  if (error_number == EACCES) return apperrors::Status::PermissionDenied(std::move(text));
  return apperrors::Status::Internal(std::move(text));
}

}  // namespace

// Returns 0 once rest_ is empty, which is the end that Reader promises; the viewed text must
// outlive the reader.
apperrors::Result<size_t> StringReader::Read(char* buffer, size_t size) {
  const size_t n = std::min(size, rest_.size());
  std::memcpy(buffer, rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

apperrors::Result<FileReader> FileReader::Open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any program started with exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open " + path, errno);
  return FileReader(fd, path);
}

// The moved-from reader keeps -1, so its destructor closes nothing and its Read fails as not open.
FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// Closes the descriptor this reader held before taking the other's; a self-move changes nothing.
FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

apperrors::Result<size_t> FileReader::Read(char* buffer, size_t size) {
  if (fd_ < 0) return apperrors::Status::FailedPrecondition("read " + path_ + ": not open");
  // A read interrupted by a signal (EINTR) is retried; a 0 from read is the end of the file and
  // passes through as the end count.
  while (true) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return ErrnoStatus("read " + path_, errno);
  }
}

}  // namespace multipart
