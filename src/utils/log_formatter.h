// The service's log formatter: the plain key=value layout with a clock-time
// field "_" on every line and, while ShowStackTrace is on, a stack field
// "z" on warnings and worse.
// Format runs under the logger's lock; ShowStackTrace may be read and
// written from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "apperrors/status.h"
#include "logging/log.h"

namespace utils {

// Whether warnings and worse carry the stack field; false until start-up
// copies the configuration into it.
extern std::atomic<bool> ShowStackTrace;

class QuendalTextFormatter : public logging::Formatter {
 public:
  QuendalTextFormatter();
  // Sets the entry's fields "_" (its time as HH:MM:SS, local) and, when
  // ShowStackTrace is on and the level is warning or worse, "z"; both
  // replace fields of those keys that the caller gave. Then writes the
  // line in the plain layout.
  apperrors::Result<std::string> Format(logging::Entry& entry) override;

 private:
  std::unique_ptr<logging::Formatter> text_formatter_;
};

// The stack field's text: "\nSTACKTRACE", then one line per frame of the
// calling thread's stack that belongs to the service's own program, from
// the innermost outward, leaving out the logger's and this formatter's
// frames. Each line is "\n", the program's file name, "+0x" and the
// frame's offset in it in hexadecimal, " >> " and the function's qualified
// name. Source files and line numbers are not available without reading
// the program's debug information: the offset gives them offline
// (addr2line -f -C -e <program> <offset>). Functions with internal linkage
// (anonymous namespaces, static) have no name at run time and are left
// out, as is a program linked without exported symbols (-rdynamic).
std::string StackTraceText();

}  // namespace utils
