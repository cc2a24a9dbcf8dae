#include "helpers/write_behind.h"

#include <fcntl.h>

namespace helpers {

void WriteBehind::Written(int fd, uint64_t bytes) {
  end_ += bytes;
  while (end_ >= started_ + 2 * kChunk) {
    // Only starts the write: the pages behind stay readable, and the sync
    // at the end still waits for every byte.
    ::sync_file_range(fd, static_cast<off64_t>(started_), static_cast<off64_t>(kChunk),
                      SYNC_FILE_RANGE_WRITE);
    started_ += kChunk;
  }
}

}  // namespace helpers
