// The recording and upload status holders: the recording flag the desktop
// client last sent, the event whose upload it started, and the latest
// per-event play counts. Process-wide values only; nothing here fails,
// starts work or calls out.
// All functions are safe for concurrent use. Each holder has a read-write
// lock of its own; no function takes both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/upload_status.h"

namespace queues::status {

// A counts list as its producer hands it out; never changed afterwards, so
// it is shared, not copied.
using PlayCountsList = std::shared_ptr<const std::vector<models::Play_Counts>>;

void SetIsRecording(bool recording);
// False until set.
bool GetIsRecording();

// Stores both texts; the counts list is kept.
void SetCurrentlyUploadingEvent(std::string event_guid, std::string event_name);
// A copy of the stored GUID and name (both empty when none).
models::CurrentEvent GetCurrentlyUploadingEvent();
// SetCurrentlyUploadingEvent with two empty texts.
void ClearCurrentlyUploadingEvent();

// Replaces the stored counts list; null stores none.
void SetPTU(PlayCountsList ptu);
// The unsynced plays of the first entry whose event GUID equals
// `event_guid` byte for byte; 0 for an empty GUID, no list or no match.
int64_t GetPTUForEvent(std::string_view event_guid);

}  // namespace queues::status
