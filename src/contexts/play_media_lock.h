// One lock per play for the flows that add an image or a video to a stored
// play (the desktop capture and the LAN host's intake), so that two
// requests for the same play cannot both pass the one-per-camera check and
// both add a record. Plays of different GUIDs never wait for each other.
// Safe for concurrent use; a PlayMediaLock belongs to the thread that made
// it.
#pragma once

#include <string>

namespace contexts {

class PlayMediaLock {
 public:
  // Waits until no other PlayMediaLock holds `play_guid`, then holds it.
  explicit PlayMediaLock(std::string play_guid);
  ~PlayMediaLock();  // lets the next waiter for the play in
  PlayMediaLock(const PlayMediaLock&) = delete;
  PlayMediaLock& operator=(const PlayMediaLock&) = delete;

 private:
  const std::string play_guid_;
};

}  // namespace contexts
