// PlaysDb: the one repository of the collection `plays`, one record per
// play with its images and videos embedded. Saves insert a new play whole
// or merge a stored one field by field and entry by entry; every write
// stamps the current revision. The unique index on `guid` (set up with the
// store's indexes) keeps one record per play.
// Stateless apart from its context; safe for concurrent use (no lock: each
// database operation is atomic on its one record).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apperrors/status.h"
#include "bsondoc/value.h"
#include "models/plays.h"
#include "models/upload_status.h"
#include "repos/db/repo_context.h"

namespace repos::db {

inline constexpr char kPlaysCollection[] = "plays";

// One event's counts per entry; a list is never changed once returned.
using PlayCountsList = std::shared_ptr<const std::vector<models::Play_Counts>>;

// The aggregation that GetSyncedUnSyncedCounts sends, stage by stage.
std::vector<bsondoc::Document> SyncedUnSyncedCountsPipeline(int64_t team_id);

// What callers that may be handed a failing fake need of the stored plays
// (repos/db/testing/fail_on_nth_call.h); PlaysDb is the real one. Grows by
// the operations such callers come to need.
class PlaysRepository {
 public:
  virtual ~PlaysRepository() = default;

  // The event's plays, deleted ones included, by play number then
  // tempcreatedat; with revision > 0 only those of that revision or more.
  virtual apperrors::Result<models::Plays> GetPlaysForEvent(std::string_view event_guid,
                                                            int64_t revision) const = 0;
  virtual apperrors::Result<models::Plays> GetPlaysForSelector(
      const bsondoc::Document& selector) const = 0;
  // The play of that GUID; not stored: the zero record (empty guid), no
  // error.
  virtual apperrors::Result<models::Play> GetPlay(std::string_view play_guid) const = 0;
  // The play holding that image (video rendition); RecordNotFound() when
  // none does.
  virtual apperrors::Result<models::Play> GetPlayFromImageGuid(
      std::string_view image_guid) const = 0;
  virtual apperrors::Result<models::Play> GetPlayFromVideoRenditionGuid(
      std::string_view video_rendition_guid) const = 0;
  // The same plays read narrowly, for the media download proxy: of the
  // play only guid, football_event_guid, team_id and play_number, and in
  // images only the first image of that GUID; in videos only the first
  // video whose first rendition has that GUID (none when the play was
  // found by another rendition). RecordNotFound() when no play holds it.
  virtual apperrors::Result<models::Play> GetPlayWithImage(std::string_view image_guid) const = 0;
  virtual apperrors::Result<models::Play> GetPlayWithVideo(
      std::string_view video_rendition_guid) const = 0;
  // The capture's calls (PlaysDb's comments below say what each does).
  virtual apperrors::Result<models::Play> GetPlayFromImageCameraId(std::string_view play_guid,
                                                                   int64_t camera_id) const = 0;
  virtual apperrors::Result<models::Play> GetPlayFromVideoCameraId(std::string_view play_guid,
                                                                   int64_t camera_id) const = 0;
  virtual apperrors::Status SavePlay(models::Play& play) const = 0;
  virtual apperrors::Status SavePlayImage(const models::Play_Image& image) const = 0;
  virtual apperrors::Status SavePlayVideo(const models::Play_Video& video) const = 0;
  virtual apperrors::Status StampPlay(std::string_view play_guid) const = 0;
};

class PlaysDb final : public PlaysRepository {
 public:
  PlaysDb();  // the process's context
  explicit PlaysDb(RepoContext context);

  // --- Saving -------------------------------------------------------------

  // Completes `play` in place (event guid from its cloud event id when
  // empty, client_created_at from milliseconds_ago when zero, team from its
  // event when 0, the current revision), then inserts it when its guid is
  // new, else sets its own keys (not synced, favorites, visitor_favorites)
  // and replaces its images and videos entry by entry: stored entries the
  // play does not carry keep their place, carried ones follow in the play's
  // order. An event read failure is returned before anything is written. A
  // guid stored meanwhile fails the insert with the duplicate-key error.
  apperrors::Status SavePlay(models::Play& play) const override;
  // Replaces the image of its guid in the play of image.play_guid (moved to
  // the list's end) and stamps the play. No stored play has that guid:
  // RecordNotFound(), nothing written.
  apperrors::Status SavePlayImage(const models::Play_Image& image) const override;
  // The same for a video in the play's videos.
  apperrors::Status SavePlayVideo(const models::Play_Video& video) const override;
  // Stamps the revision on `patch` and writes it whole (absent fields as
  // null); a new guid is inserted in the patch form (no images or videos).
  // Images, videos, milliseconds_ago and tempcreatedat are never touched.
  // A patch without guid is InvalidArgument and writes nothing.
  apperrors::Status PatchPlay(models::PlayPatch& patch) const;
  // Sets on the stored play of patch.guid only the fields whose JSON keys
  // `changed` names, from `patch` (a named field the patch lacks as null),
  // and the current revision; every other field, the images and videos
  // stay as stored. guid, revision, synced and client_created_at are never
  // taken from the patch, nor a key the patch form lacks. A patch without
  // guid is InvalidArgument; no stored play has that guid: the client's
  // "not found", nothing written.
  apperrors::Status PatchPlayFields(const models::PlayPatch& patch,
                                    const std::vector<std::string>& changed) const;

  // --- Reading ------------------------------------------------------------

  // Not stored: the zero record (empty guid) and no error.
  apperrors::Result<models::PlayPatch> GetPlayPatch(std::string_view play_guid) const;
  apperrors::Result<models::Play> GetPlay(std::string_view play_guid) const override;
  // The event's plays, deleted ones included, by play number then
  // tempcreatedat; with revision > 0 only those of that revision or more.
  apperrors::Result<models::Plays> GetPlaysForEvent(std::string_view event_guid,
                                                    int64_t revision) const override;
  // The event's active play with the highest play number; none: the zero
  // play and no error.
  apperrors::Result<models::Play> GetLatestPlay(std::string_view event_guid) const;
  apperrors::Result<int64_t> GetNumActivePlaysForEvent(std::string_view event_guid) const;
  apperrors::Result<models::Plays> GetPlaysForSelector(
      const bsondoc::Document& selector) const override;
  // These four give RecordNotFound() when no play matches.
  apperrors::Result<models::Play> GetPlayFromImageGuid(std::string_view image_guid) const override;
  apperrors::Result<models::Play> GetPlayFromVideoRenditionGuid(
      std::string_view video_rendition_guid) const override;
  apperrors::Result<models::Play> GetPlayWithImage(std::string_view image_guid) const override;
  apperrors::Result<models::Play> GetPlayWithVideo(
      std::string_view video_rendition_guid) const override;
  // The play, when it already holds an image (video) of that camera.
  apperrors::Result<models::Play> GetPlayFromImageCameraId(std::string_view play_guid,
                                                           int64_t camera_id) const override;
  apperrors::Result<models::Play> GetPlayFromVideoCameraId(std::string_view play_guid,
                                                           int64_t camera_id) const override;

  // --- Sync state and counts ----------------------------------------------

  // Stamps the current revision; not stored: the client's "not found".
  apperrors::Status StampPlay(std::string_view play_guid) const override;
  // Sets the play's own synced flag (its images' and videos' flags travel
  // in their entries) and stamps it; not stored: "not found".
  apperrors::Status SyncPlay(std::string_view play_guid, bool sync) const;
  // Sets the play's deleted flag and stamps it, nothing else; not stored:
  // "not found".
  apperrors::Status SetPlayDeleted(std::string_view play_guid, bool deleted) const;
  // Removes the record (media stay); not stored: RecordNotFound().
  apperrors::Status HardDeletePlay(std::string_view play_guid) const;
  // Removes the record (media stay) only while the play and every image
  // and video of it carry a cloud id above 0 and are synced, in one step
  // of the database; otherwise, or when not stored, RecordNotFound() and
  // nothing removed. A play changed since it was read as such (a video
  // recorded into it meanwhile) is kept.
  apperrors::Status HardDeleteSyncedPlay(std::string_view play_guid) const;
  // The guid of the play's team; the empty text (no error) when the play or
  // its team is not stored.
  apperrors::Result<std::string> GetTeamGuidForPlay(std::string_view play_guid) const;
  // False when the play, one of its images or one of its videos has synced
  // false, or when the database cannot tell; true otherwise (a play that is
  // not stored included).
  bool IsPlayFullySynced(std::string_view play_guid) const;
  // Per event of the team, its non-deleted plays: total, synced and
  // unsynced, counted in the database in one request. Events without such
  // plays are absent; the order is not defined. A play stored without an
  // images or videos list counts as having none.
  apperrors::Result<PlayCountsList> GetSyncedUnSyncedCounts(int64_t team_id) const;

 private:
  double Revision() const { return context_.current_revision(); }
  apperrors::Status SaveEntry(std::string_view play_guid, const std::string& list,
                              std::string_view entry_guid, bsondoc::Value entry) const;

  RepoContext context_;
};

// The process's PlaysDb, over the process's context; it lives as long as
// the process.
const PlaysDb& DefaultPlaysDb();

}  // namespace repos::db
