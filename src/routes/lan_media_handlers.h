// LAN routes of play media on a LAN host: the image and video records its
// LAN clients post, the source images and videos they (and the download
// proxy of a LAN client) read back, the camera apps' preview pictures and
// the host's log file. Every handler first runs the TeamId check (401) and
// reaches only the plays of the team it authenticated. Files are sent from
// disk with localFile (Content-Length, File-Path, byte ranges, or
// {"file_path"} for an Accept of JSON) under a quoted Content-Disposition
// file name. Errors are the plain-text answers.
// Handlers keep no state; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "net/http.h"
#include "routes/kit.h"

namespace routes {

inline constexpr std::string_view kMediaNotFoundText =
    "The requested image resource was not found.";
inline constexpr std::string_view kCameraIdExpectedText = "A valid camera id was expected.";
inline constexpr std::string_view kEventGuidExpectedText = "A valid event guid was expected.";

// POST "/lan/football_plays/{playGuid}/images" with {"image": {...}} and
// ".../videos" with {"football_play_video": {...}}, read by dotted paths:
// the intake stores the record in the path's play (whatever play the body
// names), 201 {"football_play_image": image} or {"football_play_video":
// video}. A body that cannot be read is 422, one that is not a JSON object
// 500, a refused record 422 with the intake's text.
void OfflineImagePost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
void OfflineVideoPost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

// POST "/lan/football_plays/{playGuid}/source_images" and ".../source_videos"
// (upload routes: the server streams the body to a file first), a
// multipart form of the file part "file" and the values "team_guid" and
// "camera_id" (a body value before a query one): the intake stores the
// file, named by the base name the sender gave it, in this host's media
// tree whole or not at all, 201 {"success": kFileSavedText}. A "camera_id"
// that is missing or not a decimal integer (also for a body that is no
// form) is 400 kCameraIdExpectedText, a form without the file part 400
// kExpectingFileText, a refused file 422 with the intake's text.
void OfflineSourceImagePost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
void OfflineSourceVideoPost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

// POST "/lan/preview" (an upload route) with the file part "file" and the
// values "camera_id" and "event_guid" ("" when missing): the preview
// intake, answered as the source uploads are.
void OfflinePreviewImagePost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

// GET "/lan/football_plays/{playGuid}/source_images[/{imageGuid}]": the
// file of the play's first image, or of its image with that GUID, named
// <image GUID>.jpg. ".../source_videos[/{videoRenditionGuid}]": the file
// of the first video, or of the video whose first rendition has that GUID
// (other renditions match nothing), named <first rendition GUID>.mp4.
// A failed play read is 404 with its text; no such play (or another
// team's), image or video 404 kMediaNotFoundText. A file missing from the
// media tree goes to remote, which a LAN host refuses: 500.
void OfflineSourceImageShow(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
void OfflineSourceVideoShow(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

// GET "/lan/preview/{cameraId}/{eventGuid}": "preview.jpg" of that camera's
// and event's preview folder, named preview.jpg. A cameraId that is not a
// decimal integer is 400 kCameraIdExpectedText, an eventGuid that is not
// one path segment 400 kEventGuidExpectedText, a missing file 500. A
// refused TeamId is logged "NOT AUTHORIZED" before its 401.
void OfflinePreviewImageShow(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

// GET "/lan/log": the service log, named log.log; a missing file is 500. A
// refused TeamId is logged "NOT AUTHORIZED" before its 401.
void OfflineLogGet(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

// The Content-Disposition value of a file sent as `file_name`: attachment
// with the name quoted ("\" and the quote escaped, control characters
// dropped), so that no name a peer chose can end the header's value.
std::string AttachmentDisposition(std::string_view file_name);

}  // namespace routes
