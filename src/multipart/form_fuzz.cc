// Fuzzes the multipart reader with bodies a LAN client controls: whatever
// the bytes, parsing in pieces must agree with parsing whole, a form read
// whole must hold exactly the bytes the parser handed out, and no spooled
// file may outlive its form or a refused body.
#include <dirent.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "multipart/form.h"

namespace {

constexpr char kBoundary[] = "xb0und";

struct Part {
  std::string headers;
  std::string data;
};

class RecordingSink final : public multipart::PartSink {
 public:
  apperrors::Status BeginPart(const multipart::PartHeaders& headers) override {
    if (open) abort();
    open = true;
    Part part;
    for (const auto& [name, value] : headers.all()) part.headers += name + ":" + value + "\n";
    parts.push_back(std::move(part));
    return apperrors::Status::Ok();
  }
  apperrors::Status PartData(std::string_view data) override {
    if (!open || data.empty()) abort();
    parts.back().data.append(data);
    return apperrors::Status::Ok();
  }
  apperrors::Status EndPart() override {
    if (!open) abort();
    open = false;
    return apperrors::Status::Ok();
  }
  bool open = false;
  std::vector<Part> parts;
};

struct Outcome {
  std::vector<Part> parts;
  bool ok = false;
};

Outcome Parse(std::string_view body, size_t piece, const multipart::FormLimits& limits) {
  RecordingSink sink;
  multipart::Parser parser(kBoundary, sink, limits);
  bool ok = true;
  for (size_t at = 0; at < body.size() && ok; at += piece) {
    ok = parser.Feed(body.substr(at, piece)).ok();
  }
  ok = ok && parser.Finish().ok();
  return {std::move(sink.parts), ok};
}

bool Same(const std::vector<Part>& a, const std::vector<Part>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].headers != b[i].headers || a[i].data != b[i].data) return false;
  }
  return true;
}

const std::string& SpoolDir() {
  // Removed, with whatever a failed round left in it, when the run ends.
  static const std::string* dir = [] {
    std::string name =
        (std::filesystem::temp_directory_path() / "lv-multipart-fuzz-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) abort();
    auto* made = new std::string(name);
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(SpoolDir(), ec);
    });
    return made;
  }();
  return *dir;
}

bool SpoolEmpty() {
  DIR* dir = opendir(SpoolDir().c_str());
  if (dir == nullptr) abort();
  bool empty = true;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  closedir(dir);
  return empty;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size; the rest is the body.
  const size_t piece = 1 + data[0] % 17;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Header values of the same bytes must never crash the header readers.
  multipart::ParseMediaType(body).IgnoreError();
  multipart::FormBoundary(body).IgnoreError();

  multipart::FormLimits limits;
  limits.max_parts = 8;
  limits.max_header_bytes = 256;
  limits.max_value_bytes = 512;
  limits.max_file_bytes = 4096;
  limits.spool_dir = SpoolDir();

  const Outcome whole = Parse(body, body.size() + 1, limits);
  const Outcome pieces = Parse(body, piece, limits);
  if (whole.ok != pieces.ok) abort();
  if (whole.ok && !Same(whole.parts, pieces.parts)) abort();

  {
    multipart::StringReader reader(body);
    apperrors::Result<multipart::Form> form = multipart::ReadForm(reader, kBoundary, limits);
    if (form.ok()) {
      if (!whole.ok) abort();
      // Every value and file of the form is one part's data, in order.
      size_t next = 0;
      for (const multipart::FilePart& file : form->files()) {
        while (next < whole.parts.size() && whole.parts[next].data != ReadWhole(file.path)) ++next;
        if (next == whole.parts.size()) abort();
        if (file.size != whole.parts[next].data.size()) abort();
        ++next;
      }
      for (const auto& [name, value] : form->values()) {
        bool found = false;
        for (const Part& part : whole.parts) found = found || part.data == value;
        if (!found || name.empty()) abort();
      }
    }
  }
  if (!SpoolEmpty()) abort();
  return 0;
}
