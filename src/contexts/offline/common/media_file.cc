/*
 * WriteMediaFile makes the folder, and CreateFileBeside opens a new temporary file next to the
 * target. CopyInto pulls chunks from the reader, WriteAll pushes each one fully to the descriptor,
 * and an fsync follows; then a rename puts the file in place. Every failure is logged with its
 * errno text and answered by the same not-saved status.
 */
#include "contexts/offline/common/media_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "logging/log.h"
#include "utils/files.h"

namespace contexts::offline::common {
namespace {

using apperrors::Status;

// 256 KiB, allocated once on the heap for each copy.
constexpr size_t kCopyChunk = 256 * 1024;

Status NotSaved() { return Status::InvalidArgument(std::string(kFileNotSavedText)); }

std::string ErrnoText(const std::string& what, int error_number) {
  return what + ": " + std::strerror(error_number);
}

std::string RandomSuffix() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Held on the heap: in thread storage itself its 2.5 kB would be cleared
  // at the start of every thread the program runs.
  thread_local std::unique_ptr<std::mt19937_64> random;
  // Seeded once per thread, so threads never share generator state.
  if (random == nullptr) random = std::make_unique<std::mt19937_64>(std::random_device{}());
  std::string suffix;
  // sizeof counts the terminating NUL, hence the minus one: 36 possible characters.
  for (int i = 0; i < 12; ++i) suffix += kDigits[(*random)() % (sizeof kDigits - 1)];
  return suffix;
}

Status WriteAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // A write cut by a signal wrote nothing and is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Internal(ErrnoText("write " + path, errno));
    // A partial write advances the buffer: with 262144 bytes asked and 100000 written, the next
    // pass writes the remaining 162144.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Status::Ok();
}

Status CopyInto(const ContentReader& content, int fd, const std::string& path) {
  auto chunk = std::make_unique<char[]>(kCopyChunk);
  while (true) {
    ASSIGN_OR_RETURN(const size_t n, content(chunk.get(), kCopyChunk));
    // The reader's 0 ends the copy; a read error returns unchanged through the macro above.
    if (n == 0) break;
    RETURN_IF_ERROR(WriteAll(fd, chunk.get(), n, path));
  }
  // Flushed before the rename, so the target never names bytes still waiting to reach storage.
  if (::fsync(fd) != 0) return Status::Internal(ErrnoText("fsync " + path, errno));
  return Status::Ok();
}

}  // namespace

int CreateFileBeside(const std::string& target, mode_t mode, std::string* temp) {
  // O_EXCL makes an existing name fail with EEXIST, and only that is retried; any other open error
  // returns at once with its errno.
  for (int attempt = 0; attempt < 16; ++attempt) {
    *temp = target + ".upload-" + RandomSuffix();
    const int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

std::string BaseName(std::string_view file_name) {
  while (!file_name.empty() && file_name.back() == '/') file_name.remove_suffix(1);
  if (file_name.empty()) return ".";
  const size_t slash = file_name.rfind('/');
  return std::string(slash == std::string_view::npos ? file_name : file_name.substr(slash + 1));
}

Status WriteMediaFile(const std::string& folder, const std::string& file_name,
                      const ContentReader& content, std::string_view copy_failure_log) {
  if (Status made = utils::MakePath(folder); !made.ok()) {
    logging::Error("Could not make path ", made);
    return NotSaved();
  }
  const std::string target = folder + "/" + file_name;
  std::string temp;
  const int fd = CreateFileBeside(target, 0666, &temp);
  if (fd < 0) {
    logging::Error("Could not create file ", ErrnoText("open " + temp, errno));
    return NotSaved();
  }
  Status copied = CopyInto(content, fd, temp);
  // A close error is reported only when the copy succeeded, so the first failure is the one kept.
  if (::close(fd) != 0 && copied.ok()) {
    copied = Status::Internal(ErrnoText("close " + temp, errno));
  }
  if (!copied.ok()) {
    logging::Error(copy_failure_log, copied);
    ::unlink(temp.c_str());
    return NotSaved();
  }
  // The temporary file is in the target's folder, so the rename replaces the target in one step.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    logging::Error("Could not rename file ", ErrnoText("rename " + temp + " " + target, errno));
    ::unlink(temp.c_str());
    return NotSaved();
  }
  return Status::Ok();
}

}  // namespace contexts::offline::common
