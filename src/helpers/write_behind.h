// The disk's write-out of a downloaded file, started as its bytes arrive.
// Left alone, the kernel keeps a large download's pages in memory until the
// sync before its rename (its own write-out starts only once a share of the
// memory is dirty), so that sync writes the whole file while the caller
// waits. Started chunk by chunk behind the newest byte, the disk's work
// overlaps the transfer and the sync waits for the last chunks only.
#pragma once

#include <cstdint>

namespace helpers {

// Belongs to the one writer of a file written front to back.
class WriteBehind {
 public:
  // The write-out of a chunk starts once the chunk after it is written too.
  static constexpr uint64_t kChunk = uint64_t{8} << 20;

  // `bytes` were written at the file's end. Starts the write-out of every
  // chunk that now lies wholly a chunk behind the end, and does not wait for
  // it. A failure to start is left to the sync, which reports the disk's
  // errors.
  void Written(int fd, uint64_t bytes);

 private:
  uint64_t end_ = 0;      // the file's size
  uint64_t started_ = 0;  // write-out started for the bytes below this
};

}  // namespace helpers
