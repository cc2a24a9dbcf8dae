// Test helpers for media deletion: a temporary media tree, a folder whose
// entries cannot be removed (the immutable flag, which holds for root too)
// and bounded waits.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace queues::media::testing {

class MediaTree {
 public:
  MediaTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lv-media-XXXXXX").string();
    base_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(media());
  }
  ~MediaTree() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  MediaTree(const MediaTree&) = delete;
  MediaTree& operator=(const MediaTree&) = delete;

  const std::string& base() const { return base_; }
  std::string media() const { return base_ + "/media"; }

  // Makes media/<relative>/0/clip.mp4 and returns media/<relative>.
  std::string AddPlayFolder(const std::string& relative) const {
    const std::string folder = media() + "/" + relative;
    std::filesystem::create_directories(folder + "/0");
    std::ofstream(folder + "/0/clip.mp4") << "video";
    return folder;
  }

 private:
  std::string base_;
};

// Sets the immutable flag on a folder while it lives, so that its entries
// cannot be removed, not even by root. Supported() is false where the file
// system has no such flag.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(std::string path) : path_(std::move(path)) { set_ = Set(true); }
  ~ImmutableFolder() { Release(); }
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;

  bool Supported() const { return set_; }
  void Release() {
    if (set_) Set(false);
    set_ = false;
  }

 private:
  bool Set(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  std::string path_;
  bool set_ = false;
};

// Polls `done` until it holds or `limit` passes; returns its last value.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace queues::media::testing
