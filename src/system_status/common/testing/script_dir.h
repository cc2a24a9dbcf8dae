// Test support: a temporary working directory holding a scripts folder.
// The working directory is process-wide: use one at a time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "system_status/common/scripts.h"

namespace system_status::common::testing {

class ScriptDir {
 public:
  ScriptDir() {
    char tmpl[] = "/tmp/lv-scripts.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    old_ = std::filesystem::current_path();
    std::filesystem::create_directories(root_ / scriptsPath);
    std::filesystem::current_path(root_);
  }
  ~ScriptDir() {
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Writes the script `name` with the given body.
  void Write(const std::string& name, const std::string& body) {
    std::ofstream out(root_ / scriptsPath / name, std::ios::binary);
    out << body;
    out.close();
    ASSERT_TRUE(out) << name;
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path old_;
};

}  // namespace system_status::common::testing
