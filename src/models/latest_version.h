// The latest desktop version as the published latest-version file gives it.
// A plain value: not synchronised.
#pragma once

#include <cstdint>
#include <string>

#include "models/fields.h"

namespace models {

struct LatestVersion {
  float version = 0;
  int64_t build = 0;
  std::string osx_filename;
  std::string win64_filename;
  std::string win32_filename;
  std::string notes;

  LV_VISIT_FIELDS(LatestVersion, s, v) {
    v(FieldInfo{"Version", "version", "version"}, s.version);
    v(FieldInfo{"Build", "build", "build"}, s.build);
    v(FieldInfo{"OSXFilename", "osxFilename", "osxfilename"}, s.osx_filename);
    v(FieldInfo{"Win64Filename", "win64Filename", "win64filename"}, s.win64_filename);
    v(FieldInfo{"Win32Filename", "win32Filename", "win32filename"}, s.win32_filename);
    v(FieldInfo{"Notes", "notes", "notes"}, s.notes);
  }
  friend bool operator==(const LatestVersion&, const LatestVersion&) = default;
};

}  // namespace models
