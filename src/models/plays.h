// Records of a recorded play: the play with its embedded images and videos,
// its patch form, the request and answer wrappers, the conversions that
// prepare a play and an image for sending, and the play use cases'
// not-found error. The JSON and database forms follow from the field lists.
// Records are plain values: not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperrors/status.h"
#include "models/fields.h"
#include "models/time.h"

namespace models {

struct Image_rendition {
  int64_t width = 0;
  int64_t height = 0;
  std::string url;

  LV_VISIT_FIELDS(Image_rendition, s, v) {
    v(FieldInfo{"Width", "width", "width"}, s.width);
    v(FieldInfo{"Height", "height", "height"}, s.height);
    v(FieldInfo{"Url", "url", "url"}, s.url);
  }
  friend bool operator==(const Image_rendition&, const Image_rendition&) = default;
};

// An image of a play, embedded in the play's images.
struct Play_Image {
  int64_t id = 0;
  std::string guid;
  std::string play_guid;
  int64_t camera_id = 0;
  int64_t angle_id = 0;
  std::string filename;
  int64_t width = 0;
  int64_t height = 0;
  std::vector<Image_rendition> renditions;  // the first one's url is the remote address
  bool synced = false;

  LV_VISIT_FIELDS(Play_Image, s, v) {
    v(FieldInfo{"Id", "id", "id", "", kOmitEmpty}, s.id);
    v(FieldInfo{"Guid", "guid", "guid", "", kOmitEmpty}, s.guid);
    v(FieldInfo{"PlayGuid", "play_guid", "playguid", "", kOmitEmpty}, s.play_guid);
    v(FieldInfo{"Camera_id", "camera_id", "camera_id", "", kOmitEmpty}, s.camera_id);
    v(FieldInfo{"AngleId", "angle_id", "angle_id"}, s.angle_id);
    v(FieldInfo{"Filename", "file_name", "filename", "", kOmitEmpty}, s.filename);
    v(FieldInfo{"Width", "width", "width", "", kOmitEmpty}, s.width);
    v(FieldInfo{"Height", "height", "height", "", kOmitEmpty}, s.height);
    v(FieldInfo{"Renditions", "renditions", "renditions", "", kOmitEmpty}, s.renditions);
    v(FieldInfo{"Synced", "synced", "synced"}, s.synced);
  }
  friend bool operator==(const Play_Image&, const Play_Image&) = default;
};

// One file of a video.
struct VideoRendition {
  int64_t id = 0;
  int64_t football_play_video_id = 0;
  std::string guid;
  std::string play_guid;
  int64_t bitrate = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string file_path;
  int64_t size = 0;  // bytes
  Time created_at;
  Time updated_at;

  LV_VISIT_FIELDS(VideoRendition, s, v) {
    v(FieldInfo{"Id", "id", "id", "", kOmitEmpty}, s.id);
    v(FieldInfo{"Football_play_video_id", "football_play_video_id", "football_play_video_id", "",
                kOmitEmpty},
      s.football_play_video_id);
    v(FieldInfo{"Guid", "guid", "guid"}, s.guid);
    v(FieldInfo{"PlayGuid", "play_guid", "playguid"}, s.play_guid);
    v(FieldInfo{"Bitrate", "bitrate", "bitrate", "", kOmitEmpty}, s.bitrate);
    v(FieldInfo{"Width", "width", "width", "", kOmitEmpty}, s.width);
    v(FieldInfo{"Height", "height", "height", "", kOmitEmpty}, s.height);
    v(FieldInfo{"File_path", "file_path", "file_path", "", kOmitEmpty}, s.file_path);
    v(FieldInfo{"Size", "size", "size"}, s.size);
    v(FieldInfo{"Created_at", "created_at", "created_at", "", kOmitEmpty}, s.created_at);
    v(FieldInfo{"Updated_at", "updated_at", "updated_at", "", kOmitEmpty}, s.updated_at);
  }
  friend bool operator==(const VideoRendition&, const VideoRendition&) = default;
};

// A video of a play, embedded in the play's videos.
struct Play_Video {
  int64_t id = 0;
  std::string guid;
  std::string play_guid;
  int64_t football_play_id = 0;
  int64_t camera_id = 0;
  int64_t angle_id = 0;
  std::string smil_playback_path;
  int64_t length = 0;
  // The stored renditions; the first names the video's local and S3 file.
  std::vector<VideoRendition> renditions_attributes;
  // The renditions as the remote party's answers carry them; never stored.
  // nullopt when an answer carried none (an empty list counts as carried).
  std::optional<std::vector<VideoRendition>> renditions;
  bool synced = false;
  bool officials_only = false;

  LV_VISIT_FIELDS(Play_Video, s, v) {
    v(FieldInfo{"Id", "id", "id", "", kOmitEmpty}, s.id);
    v(FieldInfo{"Guid", "guid", "guid"}, s.guid);
    v(FieldInfo{"PlayGuid", "play_guid", "playguid", "", kOmitEmpty}, s.play_guid);
    v(FieldInfo{"Football_play_id", "football_play_id", "football_play_id", "", kOmitEmpty},
      s.football_play_id);
    v(FieldInfo{"Camera_id", "camera_id", "camera_id", "", kOmitEmpty}, s.camera_id);
    v(FieldInfo{"AngleId", "angle_id", "angle_id"}, s.angle_id);
    v(FieldInfo{"Smil_playback_path", "smil_playback_path", "smil_playback_path", "", kOmitEmpty},
      s.smil_playback_path);
    v(FieldInfo{"Length", "length", "length"}, s.length);
    v(FieldInfo{"Renditions_Attributes", "renditions_attributes", "renditions_attributes", "",
                kOmitEmpty},
      s.renditions_attributes);
    v(FieldInfo{"Renditions", "renditions", "-", "", kOmitEmpty}, s.renditions);
    v(FieldInfo{"Synced", "synced", "synced"}, s.synced);
    v(FieldInfo{"OfficialsOnly", "officials_only", "officials_only"}, s.officials_only);
  }
  friend bool operator==(const Play_Video&, const Play_Video&) = default;
};

// One recorded play of an event; stored in `plays` with its images and
// videos embedded.
struct Play {
  int64_t id = 0;  // the cloud service's id; 0 until stored there
  std::string guid;
  int64_t football_event_id = 0;
  std::string football_event_guid;
  int64_t team_id = 0;
  int64_t play_number = 0;
  std::optional<int64_t> squad_id;
  int64_t series = 0;
  std::optional<int64_t> down_id;
  std::optional<int64_t> distance_id;
  std::optional<int64_t> play_type_id;
  int64_t angle_id = 0;
  bool favorite = false;
  bool favorite2 = false;
  bool favorite3 = false;
  bool favorite4 = false;
  bool blitz = false;
  bool penalty = false;
  int64_t milliseconds_ago = 0;  // set by ToApi
  std::optional<std::string> title;
  double revision = 0;
  Time temp_created_at;  // set by this machine's capture flow
  Time client_created_at;
  Time created_at;
  Time updated_at;
  bool deleted = false;
  std::optional<std::vector<Play_Image>> images;  // never filled: null
  std::optional<std::vector<Play_Video>> videos;  // never filled: null
  bool synced = false;
  std::optional<int64_t> play_hash_id;
  std::optional<int64_t> offensive_strength_id;
  std::optional<int64_t> defensive_strength_id;
  std::optional<int64_t> play_direction_id;
  std::optional<std::string> notes;
  std::optional<int64_t> quarter;
  std::optional<int64_t> gain_loss;
  std::optional<int64_t> yardline;
  std::optional<int64_t> distance_to_go;
  std::optional<int64_t> player_number;
  std::optional<std::string> play_name;
  std::optional<std::string> formation;
  std::optional<std::string> personnel;
  std::string favorites;
  std::string visitor_favorites;

  LV_VISIT_FIELDS(Play, s, v) {
    v(FieldInfo{"Id", "id", "id", "", kOmitEmpty}, s.id);
    v(FieldInfo{"Guid", "guid", "guid"}, s.guid);
    v(FieldInfo{"FootballEventId", "football_event_id", "football_event_id", "", kOmitEmpty},
      s.football_event_id);
    v(FieldInfo{"FootballEventGuid", "football_event_guid", "football_event_guid", "", kOmitEmpty},
      s.football_event_guid);
    v(FieldInfo{"TeamId", "team_id", "team_id", "", kOmitEmpty}, s.team_id);
    v(FieldInfo{"PlayNumber", "play_number", "play_number"}, s.play_number);
    v(FieldInfo{"SquadId", "squad_id", "squad_id"}, s.squad_id);
    v(FieldInfo{"Series", "series", "series"}, s.series);
    v(FieldInfo{"DownId", "down_id", "down_id"}, s.down_id);
    v(FieldInfo{"DistanceId", "distance_id", "distance_id", "", kOmitEmpty}, s.distance_id);
    v(FieldInfo{"PlayTypeId", "play_type_id", "play_type_id"}, s.play_type_id);
    v(FieldInfo{"AngleId", "angle_id", "angle_id"}, s.angle_id);
    v(FieldInfo{"Favorite", "favorite", "favorite"}, s.favorite);
    v(FieldInfo{"Favorite2", "favorite2", "favorite2"}, s.favorite2);
    v(FieldInfo{"Favorite3", "favorite3", "favorite3"}, s.favorite3);
    v(FieldInfo{"Favorite4", "favorite4", "favorite4"}, s.favorite4);
    v(FieldInfo{"Blitz", "blitz", "blitz"}, s.blitz);
    v(FieldInfo{"Penalty", "penalty", "penalty"}, s.penalty);
    v(FieldInfo{"MillisecondsAgo", "milliseconds_ago", "milliseconds_ago", "", kOmitEmpty},
      s.milliseconds_ago);
    v(FieldInfo{"Title", "title", "title"}, s.title);
    v(FieldInfo{"Revision", "revision", "revision"}, s.revision);
    v(FieldInfo{"TempCreatedAt", "TempCreatedAt", "tempcreatedat"}, s.temp_created_at);
    v(FieldInfo{"ClientCreatedAt", "client_created_at", "client_created_at"}, s.client_created_at);
    v(FieldInfo{"CreatedAt", "created_at", "created_at"}, s.created_at);
    v(FieldInfo{"UpdatedAt", "updated_at", "updated_at"}, s.updated_at);
    v(FieldInfo{"Deleted", "deleted", "deleted"}, s.deleted);
    v(FieldInfo{"Images", "images", "images"}, s.images);
    v(FieldInfo{"Videos", "videos", "videos"}, s.videos);
    v(FieldInfo{"Synced", "synced", "synced"}, s.synced);
    v(FieldInfo{"PlayHashId", "play_hash_id", "play_hash_id"}, s.play_hash_id);
    v(FieldInfo{"OffensiveStrengthId", "offensive_strength_id", "offensive_strength_id"},
      s.offensive_strength_id);
    v(FieldInfo{"DefensiveStrengthId", "defensive_strength_id", "defensive_strength_id"},
      s.defensive_strength_id);
    v(FieldInfo{"PlayDirectionId", "play_direction_id", "play_direction_id"}, s.play_direction_id);
    v(FieldInfo{"Notes", "notes", "notes"}, s.notes);
    v(FieldInfo{"Quarter", "quarter", "quarter"}, s.quarter);
    v(FieldInfo{"GainLoss", "gain_loss", "gain_loss"}, s.gain_loss);
    v(FieldInfo{"Yardline", "yardline", "yardline"}, s.yardline);
    v(FieldInfo{"DistanceToGo", "distance_to_go", "distance_to_go"}, s.distance_to_go);
    v(FieldInfo{"PlayerNumber", "player_number", "player_number"}, s.player_number);
    v(FieldInfo{"PlayName", "play_name", "play_name"}, s.play_name);
    v(FieldInfo{"Formation", "formation", "formation"}, s.formation);
    v(FieldInfo{"Personnel", "personnel", "personnel"}, s.personnel);
    v(FieldInfo{"Favorites", "favorites", "favorites"}, s.favorites);
    v(FieldInfo{"VisitorFavorites", "visitor_favorites", "visitor_favorites"}, s.visitor_favorites);
  }
  friend bool operator==(const Play&, const Play&) = default;
};
using Plays = std::vector<Play>;

// The play's update form: every field optional, none left out, so an absent
// field is written (and stored) as null. It has no images, videos or
// milliseconds, and keys its creation time "temp_created_at" in both forms.
struct PlayPatch {
  std::optional<int64_t> id;
  std::optional<std::string> guid;
  std::optional<int64_t> football_event_id;
  std::optional<std::string> football_event_guid;
  std::optional<int64_t> team_id;
  std::optional<int64_t> play_number;
  std::optional<int64_t> squad_id;
  std::optional<int64_t> series;
  std::optional<int64_t> down_id;
  std::optional<int64_t> distance_id;
  std::optional<int64_t> play_type_id;
  std::optional<int64_t> angle_id;
  std::optional<bool> favorite;
  std::optional<bool> favorite2;
  std::optional<bool> favorite3;
  std::optional<bool> favorite4;
  std::optional<bool> blitz;
  std::optional<bool> penalty;
  std::optional<std::string> title;
  std::optional<double> revision;
  std::optional<Time> temp_created_at;
  std::optional<Time> client_created_at;
  std::optional<Time> created_at;
  std::optional<Time> updated_at;
  std::optional<bool> deleted;
  std::optional<bool> synced;
  std::optional<int64_t> gain_loss;
  std::optional<int64_t> yardline;
  std::optional<int64_t> distance_to_go;
  std::optional<int64_t> player_number;
  std::optional<int64_t> play_hash_id;
  std::optional<int64_t> offensive_strength_id;
  std::optional<int64_t> defensive_strength_id;
  std::optional<int64_t> play_direction_id;
  std::optional<std::string> notes;
  std::optional<int64_t> quarter;
  std::optional<std::string> play_name;
  std::optional<std::string> formation;
  std::optional<std::string> personnel;
  std::optional<std::string> favorites;
  std::optional<std::string> visitor_favorites;

  LV_VISIT_FIELDS(PlayPatch, s, v) {
    v(FieldInfo{"Id", "id", "id"}, s.id);
    v(FieldInfo{"Guid", "guid", "guid"}, s.guid);
    v(FieldInfo{"FootballEventId", "football_event_id", "football_event_id"}, s.football_event_id);
    v(FieldInfo{"FootballEventGuid", "football_event_guid", "football_event_guid"},
      s.football_event_guid);
    v(FieldInfo{"TeamId", "team_id", "team_id"}, s.team_id);
    v(FieldInfo{"PlayNumber", "play_number", "play_number"}, s.play_number);
    v(FieldInfo{"SquadId", "squad_id", "squad_id"}, s.squad_id);
    v(FieldInfo{"Series", "series", "series"}, s.series);
    v(FieldInfo{"DownId", "down_id", "down_id"}, s.down_id);
    v(FieldInfo{"DistanceId", "distance_id", "distance_id"}, s.distance_id);
    v(FieldInfo{"PlayTypeId", "play_type_id", "play_type_id"}, s.play_type_id);
    v(FieldInfo{"AngleId", "angle_id", "angle_id"}, s.angle_id);
    v(FieldInfo{"Favorite", "favorite", "favorite"}, s.favorite);
    v(FieldInfo{"Favorite2", "favorite2", "favorite2"}, s.favorite2);
    v(FieldInfo{"Favorite3", "favorite3", "favorite3"}, s.favorite3);
    v(FieldInfo{"Favorite4", "favorite4", "favorite4"}, s.favorite4);
    v(FieldInfo{"Blitz", "blitz", "blitz"}, s.blitz);
    v(FieldInfo{"Penalty", "penalty", "penalty"}, s.penalty);
    v(FieldInfo{"Title", "title", "title"}, s.title);
    v(FieldInfo{"Revision", "revision", "revision"}, s.revision);
    v(FieldInfo{"TempCreatedAt", "temp_created_at", "temp_created_at"}, s.temp_created_at);
    v(FieldInfo{"ClientCreatedAt", "client_created_at", "client_created_at"}, s.client_created_at);
    v(FieldInfo{"CreatedAt", "created_at", "created_at"}, s.created_at);
    v(FieldInfo{"UpdatedAt", "updated_at", "updated_at"}, s.updated_at);
    v(FieldInfo{"Deleted", "deleted", "deleted"}, s.deleted);
    v(FieldInfo{"Synced", "synced", "synced"}, s.synced);
    v(FieldInfo{"GainLoss", "gain_loss", "gain_loss"}, s.gain_loss);
    v(FieldInfo{"Yardline", "yardline", "yardline"}, s.yardline);
    v(FieldInfo{"DistanceToGo", "distance_to_go", "distance_to_go"}, s.distance_to_go);
    v(FieldInfo{"PlayerNumber", "player_number", "player_number"}, s.player_number);
    v(FieldInfo{"PlayHashId", "play_hash_id", "play_hash_id"}, s.play_hash_id);
    v(FieldInfo{"OffensiveStrengthId", "offensive_strength_id", "offensive_strength_id"},
      s.offensive_strength_id);
    v(FieldInfo{"DefensiveStrengthId", "defensive_strength_id", "defensive_strength_id"},
      s.defensive_strength_id);
    v(FieldInfo{"PlayDirectionId", "play_direction_id", "play_direction_id"}, s.play_direction_id);
    v(FieldInfo{"Notes", "notes", "notes"}, s.notes);
    v(FieldInfo{"Quarter", "quarter", "quarter"}, s.quarter);
    v(FieldInfo{"PlayName", "play_name", "play_name"}, s.play_name);
    v(FieldInfo{"Formation", "formation", "formation"}, s.formation);
    v(FieldInfo{"Personnel", "personnel", "personnel"}, s.personnel);
    v(FieldInfo{"Favorites", "favorites", "favorites"}, s.favorites);
    v(FieldInfo{"VisitorFavorites", "visitor_favorites", "visitor_favorites"}, s.visitor_favorites);
  }
  friend bool operator==(const PlayPatch&, const PlayPatch&) = default;
};

// Wrapper records: one JSON object with one key. The answers' Meta map is
// never in JSON and never stored, so it is not carried.
struct PlayApiRequest {
  Play football_play;  // after ToApi
  LV_VISIT_FIELDS(PlayApiRequest, s, v) {
    v(FieldInfo{"Play", "football_play", "play"}, s.football_play);
  }
};

struct PlayApiResponse {
  Play football_play;
  LV_VISIT_FIELDS(PlayApiResponse, s, v) {
    v(FieldInfo{"Play", "football_play", "play"}, s.football_play);
  }
};

struct PlayApiPatchResponse {
  PlayPatch football_play;
  LV_VISIT_FIELDS(PlayApiPatchResponse, s, v) {
    v(FieldInfo{"Play", "football_play", "play"}, s.football_play);
  }
};

struct EventPlaysApiResponse {
  std::optional<std::vector<Play>> football_plays;
  LV_VISIT_FIELDS(EventPlaysApiResponse, s, v) {
    v(FieldInfo{"Plays", "football_plays", "plays"}, s.football_plays);
  }
};

// Image bodies towards the cloud service and the LAN host ("image").
struct PlayImageApiRequest {
  Play_Image image;  // after ToApi
  LV_VISIT_FIELDS(PlayImageApiRequest, s, v) { v(FieldInfo{"Image", "image", "image"}, s.image); }
};

struct PlayImageApiResponse {
  Play_Image image;
  LV_VISIT_FIELDS(PlayImageApiResponse, s, v) { v(FieldInfo{"Image", "image", "image"}, s.image); }
};

// The LAN host's answer, and the form in which both HTTP APIs answer.
struct PlayImageApiResponseLAN {
  Play_Image football_play_image;
  LV_VISIT_FIELDS(PlayImageApiResponseLAN, s, v) {
    v(FieldInfo{"Image", "football_play_image", "image"}, s.football_play_image);
  }
};

struct PlayVideoApiRequest {
  Play_Video football_play_video;
  LV_VISIT_FIELDS(PlayVideoApiRequest, s, v) {
    v(FieldInfo{"Video", "football_play_video", "video"}, s.football_play_video);
  }
};

struct PlayVideoApiResponse {
  Play_Video football_play_video;
  LV_VISIT_FIELDS(PlayVideoApiResponse, s, v) {
    v(FieldInfo{"Video", "football_play_video", "video"}, s.football_play_video);
  }
};

// The media download route's answer to a client that accepts JSON.
struct VideoDownload {
  std::string file_path;
  LV_VISIT_FIELDS(VideoDownload, s, v) {
    v(FieldInfo{"FilePath", "file_path", "filepath"}, s.file_path);
  }
  friend bool operator==(const VideoDownload&, const VideoDownload&) = default;
};

// Prepares a play for sending, in place, and returns it: milliseconds_ago
// becomes the whole milliseconds (truncated toward zero) elapsed until `now`
// since temp_created_at when that is set, and then since client_created_at
// instead when that is set and the play has no cloud id; with neither, it
// keeps its value. A time after `now` gives a negative number.
Play& ToApi(Play& play, const Time& now = Time::Now());

// Prepares an image for sending, in place: filename becomes its last path
// element (trailing "/" dropped first; "" becomes ".", only "/"s become "/").
Play_Image& ToApi(Play_Image& image);

// The play use cases' not-found error.
inline constexpr std::string_view kPlayNotFoundMessage = "The play could not be found.";
// A NotFound status with kPlayNotFoundMessage; the HTTP layer answers 404.
apperrors::Status PlayNotFoundError();
// True for a status made by PlayNotFoundError.
bool IsPlayNotFoundError(const apperrors::Status& status);

}  // namespace models
