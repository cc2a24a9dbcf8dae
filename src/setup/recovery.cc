/*
 * Answers an exception escaping a handler chain with a fixed sentence, and logs its text and the
 * stack through a locked line writer. StackText collects frames with backtrace, and DescribeFrame
 * demangles each one.
 */
#include "setup/recovery.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>

namespace setup {
namespace {

// "module(mangled+0x12) [0xaddr]" with the name demangled when it can be.
std::string DescribeFrame(const char* symbol) {
  std::string text = symbol;
  size_t open = text.find('(');
  size_t plus = text.find('+', open == std::string::npos ? 0 : open);
  // A frame with no "(name+offset" part, or with an empty name such as "mod(+0x12)", is returned
  // unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  // The demangled name is allocated with malloc, so it is released with free. This also happens
  // when status reports failure, since free on null does nothing.
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) {
    // For example, "lib(_ZN1a1bEv+0x5) [0x1]" becomes "lib(a::b()+0x5) [0x1]".
    text = text.substr(0, open + 1) + demangled + text.substr(plus);
  }
  std::free(demangled);
  return text;
}

}  // namespace

void LineWriter::Print(std::string_view text) {
  std::string line = prefix_;
  line += text;
  if (line.back() != '\n') line += '\n';
  // The line is built before locking, so the lock covers only the stream write.
  concurrency::MutexLock lock(mu_);
  *out_ << line << std::flush;
}

std::string StackText(size_t max_bytes) {
  void* frames[64];
  int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string text;
  // Frame 0 is this function itself.
  for (int i = 1; i < count && text.size() < max_bytes; ++i) {
    text += symbols != nullptr ? DescribeFrame(symbols[i]) : std::string("?");
    text += '\n';
  }
  std::free(symbols);
  // The loop may stop mid-way through a frame. With max_bytes 10 and a 40-byte first frame, only
  // that frame's first 10 bytes are kept.
  if (text.size() > max_bytes) text.resize(max_bytes);
  return text;
}

void CustomRecovery::ServeHTTP(net::ResponseWriter& w, net::Request& request,
                               const net::Handler& next) const {
  std::string fault;
  try {
    next(w, request);
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  // A plain-text type is set only while the headers can still change and no step has chosen a
  // type.
  if (!w.committed() && !w.header().Has("Content-Type")) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
  }
  w.WriteHeader(500);
  std::string report = "PANIC: " + fault + "\n" + StackText(StackSize);
  if (Logger) Logger->Print(report);
  if (PrintStack) w.Write(report);
  w.Write("The action you requested could not be completed.");
}

CustomRecovery NewRecovery(std::ostream& out) {
  CustomRecovery recovery;
  recovery.Logger = std::make_shared<LineWriter>(out, std::string(kRecoveryPrefix));
  return recovery;
}

}  // namespace setup
