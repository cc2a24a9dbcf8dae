#include "setup/environment/environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"

namespace setup::environment {
namespace {

void SetVar(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// The working directory, preferring $PWD when it names the same folder (it
// keeps the symbolic links the operator used).
apperrors::Result<std::string> WorkingDirectory() {
  struct stat dot {};
  if (::stat(".", &dot) != 0) {
    return apperrors::Status::Internal(std::string("getwd: ") + std::strerror(errno));
  }
  const char* pwd = std::getenv("PWD");
  struct stat st {};
  if (pwd != nullptr && pwd[0] == '/' && ::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev &&
      st.st_ino == dot.st_ino) {
    return std::string(pwd);
  }
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      return apperrors::Status::Internal(std::string("getwd: ") + std::strerror(errno));
    }
    buf.resize(buf.size() * 2);
  }
}

// mkdir -p with `mode` for every folder it creates.
void MakeAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeAll(path.substr(0, slash), mode);
  ::mkdir(path.c_str(), mode);  // failures are ignored
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

apperrors::Result<std::string> RootFolder(std::string_view program_path) {
  size_t slash = program_path.find_last_of('/');
  std::string dir = slash == std::string_view::npos
                        ? "."
                        : CleanPath(program_path.substr(0, slash == 0 ? 1 : slash));
  if (!dir.empty() && dir[0] == '/') return CleanPath(dir);
  ASSIGN_OR_RETURN(std::string cwd, WorkingDirectory());
  return CleanPath(cwd + "/" + dir);
}

void setEnvVariables(const std::string& root) {
  const config::ConfigPath& path = config::Path();
  SetVar(kVideoPath, root + "/" + path.Video);
  SetVar(kImagePath, root + "/" + path.Image);
  SetVar(kExportPath, root + "/" + path.Export);
  SetVar(kFfmpeg, config::EnvSpecific().Encoder);
  SetVar(kPreviewPath, root + "/" + path.Preview);
  SetVar(kVynApkPath, root + "/" + path.VYNAPK);
  SetVar(kUpdatePath, root + "/" + path.Update);
  SetVar(kLogPath, root + "/" + path.Log);
}

void precreateDirectories(const std::string& root) {
  const config::ConfigPath& path = config::Path();
  const std::string folders[] = {
      root + "/" + path.Video + "/temp",
      root + "/" + path.Image + "/temp",
      root + "/" + path.Export,
      root + "/config",
      root + "/" + path.Preview + "/temp",
      root + "/" + path.VYNAPK,
      root + "/" + path.Update,
      root + "/" + path.Log,
  };
  for (const auto& f : folders) MakeAll(f, 0777);
}

void SetupEnvironment(std::string_view program_path) {
  auto root = RootFolder(program_path);
  if (!root.ok()) {
    std::fprintf(stderr, "The root folder cannot be determined: %s\n",
                 root.status().message().c_str());
    std::fflush(stderr);
    std::_Exit(2);
  }
  SetVar(kRootDir, *root);
  setEnvVariables(*root);
  precreateDirectories(*root);
  SetQueueNames();
}

void SetQueueNames() {
  SetVar(kImageQueue, "imageQueue");
  SetVar(kVideoQueue, "videoQueue");
}

}  // namespace setup::environment
