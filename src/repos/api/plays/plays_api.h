// PlaysApi: the remote repository of plays. It fetches an event's plays
// (only what changed since the event's cursor) or one play from the remote
// party, the cloud service in "cloud" mode and the LAN host otherwise, and
// sends new, whole and patched plays and image and video records. Every
// play the remote party answers is stored locally as synced, merged with
// the images and videos that only this machine has, before an operation
// returns. Fetches made while offline do nothing; sends made while offline
// fail with a sentence for the user.
// Safe for concurrent use. The two per-event cursor tables (process-wide,
// in memory) sit under one lock of the module, held only to build a path
// or to move a cursor.
#pragma once

#include <functional>
#include <string_view>

#include "apperrors/status.h"
#include "mapdecode/value.h"
#include "models/plays.h"
#include "repos/api/events/events_api.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"

namespace repos::api::plays {

inline constexpr char kNotConnectedPlayText[] = "You must be connected to save the play.";
inline constexpr char kNotConnectedImageText[] = "You must be connected to save the image.";
inline constexpr char kNotConnectedVideoText[] = "You must be connected to save the video.";
inline constexpr char kNotOwnerPlayText[] =
    "The play could not be saved because you are not connected to the owner of the play.";
inline constexpr char kEventNotInCloudText[] =
    "Event has not been synced to the cloud yet, skipping fetching plays";
inline constexpr char kPlayNotPostedText[] = "Play not posted yet";

// What the module works with.
struct PlaysApiDeps {
  repos::db::PlaysDb plays_db;
  repos::db::EventsDb events_db;
  events::EventsApi events_api;
  // The media deletion of one play; its result is never looked at.
  std::function<apperrors::Status(std::string_view play_guid)> delete_media_for_play;
};

// The process's repositories and media deletion.
PlaysApiDeps DefaultPlaysApiDeps();

// What the upload pipeline needs of the remote plays; PlaysApi is the real
// one, a test may hand in another (testing/fail_on_nth_call.h beside it).
class RemotePlaysRepository {
 public:
  virtual ~RemotePlaysRepository() = default;
  virtual apperrors::Status GetPlay(std::string_view play_guid) const = 0;
  virtual apperrors::Status PostPlay(models::Play& play) const = 0;
  virtual apperrors::Status PostPlayImage(models::Play_Image& image) const = 0;
  virtual apperrors::Status PostPlayVideo(const models::Play_Video& video) const = 0;
};

class PlaysApi final : public RemotePlaysRepository {
 public:
  PlaysApi();
  explicit PlaysApi(PlaysApiDeps deps);

  // Fetches the event's plays changed since its cursor ("from_updated_at"
  // from the cloud service, which needs the event's cloud id, else
  // kEventNotInCloudText and no request; "from_revision" from the LAN
  // host) and stores each one, in list order; the media of a deleted play
  // are removed after it is stored. The first failure is returned and the
  // plays after it are not stored. The cursor moves only once every listed
  // play is stored, so a failure never skips plays for good.
  apperrors::Status GetPlaysForEvent(std::string_view event_guid) const;
  // Fetches one play and stores it (the media of a deleted one go first).
  apperrors::Status GetPlay(std::string_view play_guid) const override;
  // Sends a new play unless it (its stored copy when stored) is synced:
  // its event first when that is not synced (that failure is returned and
  // the play is not sent). `play` is prepared in place (ToApi) and gets its
  // event's cloud id.
  apperrors::Status PostPlay(models::Play& play) const override;
  // Sends the whole play (prepared in place) and stores the answer; a
  // failed request gives kNotOwnerPlayText.
  apperrors::Status PutPlay(models::Play& play) const;
  // Sends the changed fields `params` for the play named by play.guid (the
  // LAN host receives it as PUT) and stores the answered patch, with the
  // caller's event GUID when the answer has none. An answer without "guid"
  // cannot be stored and is the store's InvalidArgument. A failed request
  // gives kNotOwnerPlayText.
  apperrors::Status PatchPlay(const models::PlayPatch& play,
                              const mapdecode::Value::Object& params) const;
  // Sends the image record (prepared in place: its base file name) unless
  // it is synced, and stores the answer into its play. A play that is not
  // stored is RecordNotFound, and in "cloud" mode one without a cloud id
  // kPlayNotPostedText; nothing is sent then.
  apperrors::Status PostPlayImage(models::Play_Image& image) const override;
  // The same for a video record, sent as given.
  apperrors::Status PostPlayVideo(const models::Play_Video& video) const override;

 private:
  // Stores a play as the remote party answered it, as synced.
  apperrors::Status StorePlay(models::Play& play) const;
  // The stored play that an image or video names; checks it can be sent to.
  apperrors::Result<models::Play> PlayToAttachTo(std::string_view play_guid) const;

  PlaysApiDeps deps_;
};

// Empties both cursor tables, so that the next fetch of any event's plays
// asks for all of them.
void ResetPlaysCursors();

}  // namespace repos::api::plays
