// The choice of the messenger that joins a desktop event socket to its
// event's room, by the application mode.
// Safe for concurrent use; keeps no state.
#pragma once

#include <memory>

#include "messengers/messengers.h"

namespace contexts::messenger {

// A new messenger on every call: in "lanclient" mode the relay to the
// stored LAN host; in "cloud" mode one that always refuses; in any other
// mode one over the process-wide room hub (made, not started, when it does
// not exist yet).
std::unique_ptr<messengers::Messenger> NewMessenger();

}  // namespace contexts::messenger
