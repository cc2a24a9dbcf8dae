/*
 * Answers a request from one local file. It opens the file first so that a missing file (NotFound)
 * can be told apart from other failures (Internal), and then checks that the file is regular. It
 * then either writes the file's absolute path as JSON or passes the path to net::ServeFile with
 * size and path headers.
 */
#include "routes/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "routes/kit.h"

namespace routes {

apperrors::Status localFile(const std::string& path, net::ResponseWriter& w,
                            const net::Request& r) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::string text = "open " + path + ": " + std::strerror(errno);
    return errno == ENOENT ? apperrors::Status::NotFound(std::move(text))
                           : apperrors::Status::Internal(std::move(text));
  }
  struct stat st;
  const int stat_result = ::fstat(fd, &st);
  // errno is saved here because the close below may overwrite it before the failure is reported.
  const int stat_errno = errno;
  ::close(fd);
  if (stat_result != 0) {
    return apperrors::Status::Internal("stat " + path + ": " + std::strerror(stat_errno));
  }
  if (!S_ISREG(st.st_mode)) return apperrors::Status::NotFound("open " + path + ": not a file");
  if (r.headers.Get("Accept").find("application/json") != std::string::npos) {
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(path, ec).string();
    if (ec) return apperrors::Status::Internal("absolute " + path + ": " + ec.message());
    // Backslash separators become "/" so the JSON path has one form, e.g. "C:\a\b.txt" becomes
    // "C:/a/b.txt".
    for (char& c : absolute) {
      if (c == '\\') c = '/';
    }
    WriteJsonAnswer(w, 200, Wrap("file_path", absolute));
    return apperrors::Status::Ok();
  }
  w.header().Set("Content-Length", std::to_string(st.st_size));
  w.header().Set("File-Path", path);
  net::ServeFile(w, r, path);
  return apperrors::Status::Ok();
}

}  // namespace routes
