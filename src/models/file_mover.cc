#include "models/file_mover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace models {
namespace {

apperrors::Status PathError(std::string_view op, const std::string& path, int err) {
  return apperrors::Status::Internal(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Closes on scope exit unless released; a close failure there is ignored
// because an earlier failure is being returned.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result.
  int Close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// A name beside `destination` that no other move in this process uses.
std::string TemporaryName(const std::string& destination) {
  static std::atomic<uint64_t> counter{0};
  return destination + kMoveTemporaryMark + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies every byte of `in` into `out`; returns 0 or the errno and which
// side failed.
int CopyAll(int in, int out, bool* read_failed) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      *read_failed = true;
      return errno;
    }
    if (!WriteAll(out, buf, static_cast<size_t>(n))) {
      *read_failed = false;
      return errno;
    }
  }
}

}  // namespace

apperrors::Status FileMover::Move() const {
  RETURN_IF_ERROR(Copy());
  return RemoveSource();
}

apperrors::Status FileMover::RemoveSource() const {
  if (::unlink(source.c_str()) != 0) return PathError("remove", source, errno);
  return apperrors::Status::Ok();
}

apperrors::Status FileMover::Copy() const {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return PathError("open", source, errno);
  RETURN_IF_ERROR(CopyFrom(in.get()));
  if (in.Close() != 0) return PathError("close", source, errno);
  return apperrors::Status::Ok();
}

apperrors::Status FileMover::CopyFrom(int source_fd) const {
  struct stat source_status;
  if (::fstat(source_fd, &source_status) != 0) return PathError("stat", source, errno);

  std::string temp = TemporaryName(destination);
  // The source's permission bits less the process's file-creation mask: a
  // private file stays private where it lands.
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                static_cast<mode_t>(source_status.st_mode & 0777)));
  if (out.get() < 0) return PathError("open", destination, errno);

  auto fail = [&](std::string_view op, const std::string& path, int err) {
    out.Close();
    ::unlink(temp.c_str());
    return PathError(op, path, err);
  };
  bool read_failed = false;
  if (int err = CopyAll(source_fd, out.get(), &read_failed); err != 0) {
    return read_failed ? fail("read", source, err) : fail("write", destination, err);
  }
  if (::fsync(out.get()) != 0) return fail("sync", destination, errno);
  if (out.Close() != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return PathError("close", destination, err);
  }
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return PathError("rename", destination, err);
  }
  return apperrors::Status::Ok();
}

}  // namespace models
