/*
 * Implements the file helpers. CopyFile opens the source and creates an exclusive temporary file
 * beside the destination. It streams the bytes through a fixed buffer, then syncs, closes and
 * renames the temporary over the destination, and unlinks it on any failure. MakePath, FileExists
 * and IsDirectoryEmpty rest on stat, create_directories and readdir, and report OS failures
 * through ErrnoStatus. SetTimestamps formats the time for touch -t and runs it through the command
 * runner.
 */
#include "utils/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

#include "logging/log.h"
#include "system_status/common/command_runner.h"
#include "utils/file_descriptor.h"
#include "utils/os_error.h"

namespace utils {
namespace {

// Each read takes up to 256 KiB into a buffer allocated on the heap once per copy.
constexpr size_t kCopyBufferSize = 256 * 1024;

// Returns twelve lower-case hex digits made from six random bytes. When getrandom cannot give all
// six without blocking, the low six bytes of the steady clock's count are used instead.
std::string RandomSuffix() {
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != sizeof bytes) {
    // Uniqueness only needs to hold within this folder; O_EXCL checks it.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * i));
  }
  std::string out;
  char buf[3];
  // Each byte becomes two digits, so 0x0a gives "0a". buf has room for the two digits and the
  // terminator.
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Creates a new file beside `destination` that no one else uses.
apperrors::Result<std::pair<std::string, int>> CreateTemporaryBeside(
    const std::string& destination) {
  int last_error = 0;
  // Up to 16 names are tried. Only EEXIST, a name already taken, leads to another try; any other
  // open error ends the loop at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = destination + kCopyTemporaryMark + RandomSuffix();
    // O_EXCL makes open fail rather than reuse an existing file. The 0666 mode is reduced by the
    // file-creation mask.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_pair(std::move(name), fd);
    last_error = errno;
    if (last_error != EEXIST) break;
  }
  // Reached after 16 taken names or after another error. The status names the destination, not the
  // temporary.
  return ErrnoStatus("open", destination, last_error);
}

apperrors::Status WriteAll(int fd, const char* data, size_t size, const std::string& path) {
  // write may accept fewer bytes than asked. The loop moves past what was written and retries
  // after EINTR until all size bytes are out.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("write", path, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return apperrors::Status::Ok();
}

apperrors::Status CopyContent(int in, int out, const std::string& source,
                              const std::string& temporary) {
  std::unique_ptr<char[]> buf(new char[kCopyBufferSize]);
  // A read of 0 is end of file, and a short read is written as it is. A folder given as the source
  // fails at its first read, so the copy fails in this step.
  for (;;) {
    ssize_t n = ::read(in, buf.get(), kCopyBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("read", source, errno);
    }
    if (n == 0) return apperrors::Status::Ok();
    RETURN_IF_ERROR(WriteAll(out, buf.get(), static_cast<size_t>(n), temporary));
  }
}

}  // namespace

apperrors::Status CopyFile(const std::string& source, const std::string& destination) {
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    // errno is saved before logging, which may change it.
    const int err = errno;
    logging::Error("Cannot open file ", source);
    return ErrnoStatus("open", source, err);
  }
  auto created = CreateTemporaryBeside(destination);
  if (!created.ok()) {
    logging::Error("Cannot open file ", destination);
    return created.status();
  }
  const std::string temporary = created->first;
  // From here on, out owns the temporary's descriptor.
  FileDescriptor out(created->second);

  apperrors::Status status = CopyContent(in.get(), out.get(), source, temporary);
  // The data must be on disk before the new name points at it, or a power
  // cut could leave an empty file under the destination's name.
  if (status.ok() && ::fsync(out.get()) != 0) status = ErrnoStatus("sync", temporary, errno);
  // Close runs whatever happened before it, so the descriptor is always released. Its failure is
  // kept only when nothing failed earlier, so the first error is the one returned.
  if (out.Close() != 0 && status.ok()) status = ErrnoStatus("close", temporary, errno);
  // rename replaces the destination in one step. When the destination is a folder the rename fails
  // and the folder is left untouched.
  if (status.ok() && ::rename(temporary.c_str(), destination.c_str()) != 0) {
    status = ErrnoStatus("rename", destination, errno);
  }
  // Any failure after the temporary was created removes it. The destination keeps its old content
  // because the rename either never ran or failed.
  if (!status.ok()) {
    ::unlink(temporary.c_str());
    logging::WithFields({{"src", logging::V(source)}, {"dst", logging::V(destination)}})
        .Error("Error Copying file", status);
  }
  return status;
}

apperrors::Status MakePath(const std::string& path) {
  // Most calls find the folder there already (a media path asked for again):
  // one look settles it.
  struct stat st;
  // stat follows symbolic links, so a link to a folder also counts as a folder.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return apperrors::Status::Ok();
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // The error code from create_directories is passed on as an errno value.
  if (ec) return ErrnoStatus("mkdir", path, ec.value());
  // create_directories uses 0777 less the mask already; an existing path
  // must be a folder.
  if (::stat(path.c_str(), &st) != 0) return ErrnoStatus("stat", path, errno);
  // A path that exists but is not a folder fails with ENOTDIR.
  if (!S_ISDIR(st.st_mode)) return ErrnoStatus("mkdir", path, ENOTDIR);
  return apperrors::Status::Ok();
}

bool FileExists(const std::string& path) {
  struct stat st;
  // Any stat failure other than ENOENT, such as EACCES or ENOTDIR, counts as existing.
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

apperrors::Result<bool> IsDirectoryEmpty(const std::string& path) {
  // A missing path counts as empty without opening anything.
  if (!FileExists(path)) return true;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return ErrnoStatus("open", path, errno);
  for (;;) {
    // readdir returns null both at the end of the folder and on an error; clearing errno first
    // tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return ErrnoStatus("readdirent", path, errno);
      return true;
    }
    const std::string_view name = entry->d_name;
    // The first entry other than . and .. settles the answer as false.
    if (name != "." && name != "..") return false;
  }
}

std::string TouchTimeText(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  // localtime_r writes into local instead of a shared static buffer.
  localtime_r(&t, &local);
  char buf[32];
  // The text is 15 characters plus the terminator, well within 32. For example, 14:07:09 on 5
  // March 2017 gives 201703051407.09.
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M.%S", &local);
  return buf;
}

apperrors::Status SetTimestamps(const std::string& path,
                                std::chrono::system_clock::time_point time) {
  // A missing file fails before any command runs.
  if (!FileExists(path)) {
    return apperrors::Status::NotFound("File " + path + " does not exist");
  }
  system_status::common::Command touch;
  touch.program = "touch";
  touch.args = {"-t", TouchTimeText(time), path};
  // A failure to start touch, or a non-zero exit, becomes the returned error; exit 1 gives the
  // message "exit status 1".
  return system_status::common::RunCommandChecked(touch).status();
}

}  // namespace utils
