// The file move of the desktop capture flows: a file copied to its
// destination, then removed.
// A FileMover is a plain value; Move touches only the two files it names.
#pragma once

#include <string>

#include "apperrors/status.h"
#include "models/fields.h"

namespace models {

// The copy is written to the destination's path followed by this mark, the
// process id, "-" and a count, and renamed to the destination when whole;
// start-up removes what a killed process left under such a name.
inline constexpr char kMoveTemporaryMark[] = ".part-";

struct FileMover {
  std::string source;
  std::string destination;

  LV_VISIT_FIELDS(FileMover, s, v) {
    v(FieldInfo{"Source", "Source", "source"}, s.source);
    v(FieldInfo{"Destination", "Destination", "destination"}, s.destination);
  }

  // Copies `source` to `destination`, then removes `source`. The copy goes
  // to a temporary file beside the destination that replaces it only once
  // every byte is written and flushed, so a failed move never leaves a
  // partial destination (an existing destination then keeps its content).
  // The destination takes the source's permission bits (less the umask),
  // never wider ones.
  // Fails without creating anything when the source cannot be opened;
  // the source is removed only after the destination is complete, and a
  // failed removal is returned (both files then exist).
  apperrors::Status Move() const;

  // Move in two steps, for callers that must record the file before its
  // source goes: Copy writes the destination as Move does and leaves the
  // source; RemoveSource then removes the source.
  apperrors::Status Copy() const;
  apperrors::Status RemoveSource() const;

  // Copy from the source already opened for reading as `source_fd` (which
  // stays open and the caller's), for callers that checked that very file:
  // `source` only names it in error texts.
  apperrors::Status CopyFrom(int source_fd) const;
};

}  // namespace models
