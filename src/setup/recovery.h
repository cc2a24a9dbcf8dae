// The recovery step of both server chains: a fault (a C++ exception) that
// escapes the rest of the chain is answered 500 with a fixed sentence, and
// its text and the stack go to standard output, never to the client.
// One instance per chain; ServeHTTP is safe for concurrent use.
#pragma once

#include <cstddef>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "concurrency/mutex.h"
#include "net/http.h"

namespace setup {

// Writes whole lines, each starting with a fixed prefix, with no date or
// time; a line end is added when the text lacks one. Writes are serialised.
class LineWriter {
 public:
  LineWriter(std::ostream& out, std::string prefix) : out_(&out), prefix_(std::move(prefix)) {}
  void Print(std::string_view text);

 private:
  concurrency::Mutex mu_;
  std::ostream* const out_ PT_GUARDED_BY(mu_);
  const std::string prefix_;
};

// The bracketed tag that starts each of the recovery step's lines.
inline constexpr std::string_view kRecoveryPrefix = "[lorvanta] ";

struct CustomRecovery {
  std::shared_ptr<LineWriter> Logger;
  bool PrintStack = false;  // also send the stack to the client
  bool StackAll = false;    // the stacks of all tasks; only the faulting one is taken
  size_t StackSize = 8192;  // most bytes of stack text taken

  // Calls `next`; when an exception escapes it: sets status 500 (no effect
  // once the status line was sent), writes "PANIC: <what>\n<stack>" through
  // Logger, the same into the body when PrintStack, and then the body
  // "The action you requested could not be completed.". The fault goes no
  // further.
  void ServeHTTP(net::ResponseWriter& w, net::Request& request, const net::Handler& next) const;
};

// The recovery step as the chain builds it: prefix kRecoveryPrefix on
// standard output, PrintStack and StackAll off, StackSize 8192.
CustomRecovery NewRecovery(std::ostream& out = std::cout);

// The calling task's stack, innermost call first, cut to `max_bytes`.
std::string StackText(size_t max_bytes);

}  // namespace setup
