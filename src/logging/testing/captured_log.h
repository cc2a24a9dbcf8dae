// A log output for tests (logging::SetOutputForTesting) that tasks may
// write to while the test reads it: the text sits under a lock of its own.
// Safe for concurrent use.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <utility>

#include "concurrency/mutex.h"

namespace logging::testing {

class CapturedLog {
 public:
  CapturedLog() : out_(&buf_) {}
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::ostream* stream() { return &out_; }
  // The text written so far, which is then forgotten.
  std::string Take() { return buf_.Take(); }
  // The text written so far, kept.
  std::string Text() { return buf_.Text(); }

 private:
  class LockedBuf : public std::streambuf {
   public:
    std::string Take() {
      concurrency::MutexLock lock(mu_);
      return std::exchange(text_, {});
    }
    std::string Text() {
      concurrency::MutexLock lock(mu_);
      return text_;
    }

   protected:
    int_type overflow(int_type c) override {
      if (c == traits_type::eof()) return traits_type::not_eof(c);
      concurrency::MutexLock lock(mu_);
      text_.push_back(static_cast<char>(c));
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      concurrency::MutexLock lock(mu_);
      text_.append(s, static_cast<size_t>(n));
      return n;
    }

   private:
    concurrency::Mutex mu_;
    std::string text_ GUARDED_BY(mu_);
  };

  LockedBuf buf_;
  std::ostream out_;
};

}  // namespace logging::testing
