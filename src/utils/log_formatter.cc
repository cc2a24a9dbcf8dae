/*
 * Formats the service's log entries. Format adds a local clock-time field and, for warnings and
 * worse while ShowStackTrace is set, a stack text; it then hands the entry to a plain formatter.
 * StackTraceText walks the backtrace frames and keeps those in the same loaded file as itself that
 * have an exported symbol. It drops frames whose demangled qualified name starts with a listed
 * prefix, and prints each remaining frame as file+offset >> name.
 */
#include "utils/log_formatter.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace utils {

std::atomic<bool> ShowStackTrace{false};

namespace {

constexpr int kMaxFrames = 64;

// Frames of the logging machinery and of outside libraries that share the
// program file (the C++ library's templates, the test framework).
bool IsForeign(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {
      "logging::",
      "utils::QuendalTextFormatter",
      "utils::StackTraceText",
      "std::",
      "__",
      "testing::",
      "_start",
      "boost::",
      "nlohmann::",
  };
  for (std::string_view p : kPrefixes) {
    // Compares only the start of the name. QualifiedName has already stripped a template
    // function's return type, which would otherwise stand in front of a prefix such as std::.
    if (name.substr(0, p.size()) == p) return true;
  }
  return false;
}

// The qualified name of a demangled signature, without the return type that
// function templates carry: "bool ns::F<int>(int)" gives "ns::F<int>".
std::string_view QualifiedName(std::string_view signature) {
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < signature.size(); ++i) {
    char c = signature[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    // Spaces inside angle brackets are ignored. In "std::vector<int, std::allocator<int>
    // >::push_back(int)" the name runs up to the '(' and starts with std::.
    if (depth == 0 && c == ' ') start = i + 1;
    if (depth == 0 && c == '(') return signature.substr(start, i - start);
  }
  return signature.substr(start);
}

std::string Demangle(const char* symbol) {
  int status = 0;
  char* d = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  // Text that is not a mangled name, such as a C function's symbol, is returned unchanged.
  if (status != 0 || d == nullptr) return symbol;
  std::string out = d;
  std::free(d);
  return out;
}

std::string BaseName(const char* path) {
  std::string_view p = path == nullptr ? "" : path;
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string ClockText(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string StackTraceText() {
  std::string text = "\nSTACKTRACE";
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  Dl_info self{};
  // The address of this function locates the service's own program file. Frames from other loaded
  // libraries have a different base and are skipped.
  if (dladdr(reinterpret_cast<void*>(&StackTraceText), &self) == 0) return text;
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) == 0 || info.dli_fbase != self.dli_fbase ||
        info.dli_sname == nullptr) {
      continue;
    }
    std::string name = Demangle(info.dli_sname);
    if (IsForeign(QualifiedName(name))) continue;
    // A return address points after its call; one byte back is the call.
    uintptr_t offset =
        reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_fbase) - 1;
    char hex[32];
    std::snprintf(hex, sizeof hex, "+0x%zx", static_cast<size_t>(offset));
    text += "\n" + BaseName(info.dli_fname) + hex + " >> " + name;
  }
  return text;
}

QuendalTextFormatter::QuendalTextFormatter() : text_formatter_(logging::NewPlainFormatter()) {}

apperrors::Result<std::string> QuendalTextFormatter::Format(logging::Entry& entry) {
  if (ShowStackTrace.load() &&
      static_cast<int>(entry.level) <= static_cast<int>(logging::Level::kWarning)) {
    // The fields are written into the caller's entry, so they are still there after Format
    // returns.
    entry.fields["z"] = StackTraceText();
  }
  entry.fields["_"] = ClockText(entry.time);
  return text_formatter_->Format(entry);
}

}  // namespace utils
