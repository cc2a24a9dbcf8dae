#include "contexts/offline/save_update/save_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "logging/log.h"
#include "services/media/path_service.h"
#include "services/self_update.h"
#include "setup/environment/environment.h"

namespace contexts::offline::save_update {
namespace {

constexpr size_t kCopyChunk = 1 << 16;

apperrors::Status Failed() {
  return apperrors::Status::InvalidArgument(std::string(kSaveFailedText));
}

std::string ErrnoText(const std::string& what, int error_number) {
  return what + ": " + std::strerror(error_number);
}

std::string RandomSuffix() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Held on the heap: in thread storage itself its 2.5 kB would be cleared
  // at the start of every thread the program runs.
  thread_local std::unique_ptr<std::mt19937_64> random;
  if (random == nullptr) random = std::make_unique<std::mt19937_64>(std::random_device{}());
  std::string suffix;
  for (int i = 0; i < 12; ++i) suffix += kDigits[(*random)() % (sizeof kDigits - 1)];
  return suffix;
}

// A new file beside `path`, its name made of the target's and a random
// suffix, created with mode 0777 (less the file-creation mask); the
// descriptor, or -1 with errno set.
int CreateBeside(const std::string& path, std::string* temp) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    *temp = path + ".upload-" + RandomSuffix();
    const int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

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

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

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
  const int fd = CreateBeside(path, &temp);
  if (fd < 0) {
    logging::Error("Could not create file ", ErrnoText("open " + temp, errno));
    return Failed();
  }
  apperrors::Status copied = Copy(file, fd);
  if (::close(fd) != 0 && copied.ok()) {
    copied = apperrors::Status::Internal(ErrnoText("close " + temp, errno));
  }
  if (!copied.ok()) {
    logging::Error("Could not copy file ", copied);
    ::unlink(temp.c_str());
    return Failed();
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    logging::Error("Could not rename file ", ErrnoText("rename " + temp + " " + path, errno));
    ::unlink(temp.c_str());
    return Failed();
  }
  return apperrors::Status::Ok();
}

}  // namespace contexts::offline::save_update
