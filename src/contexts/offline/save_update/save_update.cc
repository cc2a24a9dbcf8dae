/*
 * Stores an uploaded update file at a fixed path so that the target is only ever replaced by a
 * complete copy. The reader is drained in 64 KiB chunks through Copy and WriteAll into a temporary
 * file created beside the target, then fsynced, closed and renamed over the target. A failure at
 * creation, copy, close or rename is logged with its errno text, the temporary file is removed,
 * and one fixed InvalidArgument status is returned. The two public savers differ only in the
 * target path they pass to SaveUpdateFile.
 */
#include "contexts/offline/save_update/save_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "contexts/offline/common/media_file.h"
#include "logging/log.h"
#include "services/media/path_service.h"
#include "services/self_update.h"
#include "setup/environment/environment.h"

namespace contexts::offline::save_update {
namespace {

// Buffer size for one read from the upload; Copy allocates it on the heap rather than on the
// stack.
constexpr size_t kCopyChunk = 1 << 16;

// Callers always get this one message whatever step failed; the cause is only in the log.
apperrors::Status Failed() {
  return apperrors::Status::InvalidArgument(std::string(kSaveFailedText));
}

std::string ErrnoText(const std::string& what, int error_number) {
  return what + ": " + std::strerror(error_number);
}

// write may accept fewer bytes than asked, so the loop advances past what was written. For
// example, with 65536 bytes and a write of 40000, the next call writes the remaining 25536 from
// data+40000. An interrupted call is retried, and a return of 0 counts as failure so the loop
// cannot spin without progress.
apperrors::Status WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return apperrors::Status::Internal(ErrnoText("write", errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return apperrors::Status::Ok();
}

// A read error returns at once with `fd` still open; the caller closes it either way. The fsync
// makes the data durable before the rename publishes it.
apperrors::Status Copy(multipart::Reader& file, int fd) {
  auto chunk = std::make_unique<char[]>(kCopyChunk);
  while (true) {
    ASSIGN_OR_RETURN(const size_t n, file.Read(chunk.get(), kCopyChunk));
    if (n == 0) break;
    RETURN_IF_ERROR(WriteAll(fd, chunk.get(), n));
  }
  if (::fsync(fd) != 0) return apperrors::Status::Internal(ErrnoText("fsync", errno));
  return apperrors::Status::Ok();
}

// An unset variable yields an empty string instead of a null pointer.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

// Only the file-name part of kUpdateFilePath is kept and joined to the folder named by the
// update-path variable. The variable is read on every call.
std::string AppUpdatePath() {
  return Env(setup::environment::kUpdatePath) + "/" +
         std::filesystem::path(services::kUpdateFilePath).filename().string();
}

apperrors::Status SaveAppUpdate(multipart::Reader& file) {
  return SaveUpdateFile(AppUpdatePath(), file);
}

apperrors::Status SaveVYNUpdate(multipart::Reader& file) {
  return SaveUpdateFile(services::media::PathService().GetVynApkPath(), file);
}

apperrors::Status SaveUpdateFile(const std::string& path, multipart::Reader& file) {
  std::string temp;
  // Mode 0777 (less the file-creation mask): an update may be run.
  const int fd = common::CreateFileBeside(path, 0777, &temp);
  // `temp` is still named in the log so the failing path shows.
  if (fd < 0) {
    logging::Error("Could not create file ", ErrnoText("open " + temp, errno));
    return Failed();
  }
  apperrors::Status copied = Copy(file, fd);
  // The descriptor is closed even after a failed copy. A close error is only reported when the
  // copy succeeded, so the first error is the one logged.
  if (::close(fd) != 0 && copied.ok()) {
    copied = apperrors::Status::Internal(ErrnoText("close " + temp, errno));
  }
  if (!copied.ok()) {
    logging::Error("Could not copy file ", copied);
    ::unlink(temp.c_str());
    return Failed();
  }
  // The temporary file sits beside the target so the rename replaces it in one step; a reader sees
  // either the old file or the new one whole.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    logging::Error("Could not rename file ", ErrnoText("rename " + temp + " " + path, errno));
    ::unlink(temp.c_str());
    return Failed();
  }
  return apperrors::Status::Ok();
}

}  // namespace contexts::offline::save_update
