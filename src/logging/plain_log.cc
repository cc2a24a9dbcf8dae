/*
 * Formats one line led by the local date and time, then sends it to a test stream if one is set,
 * otherwise to standard error. Both the sending and the swap of the test stream happen under one
 * process-wide lock.
 */
#include "logging/plain_log.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "concurrency/mutex.h"

namespace logging {
namespace {

struct Output {
  concurrency::Mutex mu;
  std::ostream* test_out GUARDED_BY(mu) = nullptr;
};

Output& GetOutput() {
  // Never deleted, so a log call made during exit still finds the lock.
  static Output* out = new Output;
  return *out;
}

}  // namespace

void PlainLog(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // The stamp takes 20 characters; if it ever overflowed, strftime would return 0 and the line
  // would carry the text alone.
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(text);
  line.push_back('\n');
  Output& out = GetOutput();
  concurrency::MutexLock lock(out.mu);
  if (out.test_out != nullptr) {
    *out.test_out << line;
    return;
  }
  size_t done = 0;
  // write may take only part of the line, so the loop resumes at `done` until all of it is out.
  while (done < line.size()) {
    const ssize_t w = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (w <= 0) return;  // a failed log write has nowhere to be reported
    done += static_cast<size_t>(w);
  }
}

void SetPlainLogOutputForTesting(std::ostream* out) {
  concurrency::MutexLock lock(GetOutput().mu);
  GetOutput().test_out = out;
}

}  // namespace logging
