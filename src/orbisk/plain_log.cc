#include "orbisk/plain_log.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace orbisk {

void PlainLog(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const size_t stamp_len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, stamp_len);
  line.append(text);
  line.push_back('\n');
  // One write per line, so that concurrent lines never interleave. A failed
  // log write has nowhere to be reported.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace orbisk
