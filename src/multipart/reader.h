// Byte streams read to their end in pieces: a request body held in memory
// or spooled to a file, a spooled form file. A reader never holds more than
// the caller's buffer, so files of any size pass through in constant memory.
// A reader is used by one task at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "apperrors/status.h"

namespace multipart {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `size` bytes into `buffer`: the count read, at least 1
  // while bytes remain, 0 at the end. A failure says why; the stream is
  // then unusable.
  virtual apperrors::Result<size_t> Read(char* buffer, size_t size) = 0;
};

// The bytes of a text the caller keeps alive.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view text) : rest_(text) {}
  apperrors::Result<size_t> Read(char* buffer, size_t size) override;

 private:
  std::string_view rest_;
};

// The bytes of a file, from its start. The file is closed with the reader.
class FileReader final : public Reader {
 public:
  // Opens `path` for reading; fails with the reason ("open <path>: ...",
  // not found for a missing file).
  static apperrors::Result<FileReader> Open(const std::string& path);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() override;

  // Fails with "read <path>: ..." when the file cannot be read.
  apperrors::Result<size_t> Read(char* buffer, size_t size) override;

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace multipart
