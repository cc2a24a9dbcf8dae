// The media download proxy: the desktop client reads every image and video
// of a play through GET and HEAD "/download/{media}/{file:.*}". The file is
// served from the media tree when it is there; otherwise, in "cloud" mode
// from the media delivery addresses and in "lanclient" mode from the LAN
// host, it is fetched once into the media tree (streamed into a temporary
// file beside its target, then renamed) with "progress" pushes, and then
// served. "lanserver" mode never fetches. localFile and remote are also
// what the LAN media routes serve and fetch with.
// Safe for concurrent use: the set of paths being fetched sits under its
// own lock; every request runs on its own task, a fetch on its request's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "apperrors/status.h"
#include "models/downloads.h"
#include "net/http.h"
#include "routes/kit.h"

namespace routes {

inline constexpr std::string_view kOnlyImagesAndVideosText =
    "You can only download images and videos.";
inline constexpr std::string_view kNotYourTeamsPlayText = "This play does not belong to your team.";
inline constexpr std::string_view kDownloadOfflineText =
    "The file could not be downloaded. The network appears to be offline.";
inline constexpr std::string_view kHostModeDownloadText =
    "File downloads cannot be performed in Host mode.";
inline constexpr std::string_view kRemoteFileNotFoundText = "File Not Found";

struct DownloadHandler {
  // GET, HEAD "/download/{media}/{file:.*}" (no session check). {media}
  // "image" or "video" (else 404 kOnlyImagesAndVideosText); {file} the
  // image's GUID or the GUID of the video's first rendition. The play that
  // holds it must be the signed-in team's (401 kNotYourTeamsPlayText; with
  // nobody signed in every play with a team is refused); a lookup failure
  // is 404 with its text, as is a video named by another of its renditions.
  // HEAD: 200 with no body when the file is in the media tree, 404 with the
  // file system's text when it is not (never fetched), 500 when that cannot
  // be told. GET: localFile; a missing file is 404 in "lanserver" mode;
  // while another request fetches it this one waits and then serves it
  // (404 when it is still missing); otherwise it is fetched with remote, a
  // failure answered 404 with its text.
  static void Create(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
};

// Serves the file at `path`: with an Accept header holding
// "application/json" 200 and {"file_path": its absolute path with "/" for
// every "\"} and a line feed; otherwise the file itself, with
// Content-Length, File-Path (`path` as given), a content type from the
// extension, Last-Modified, 304 for an If-Modified-Since it is not newer
// than, and byte ranges (206, single and multipart). A file that cannot be
// opened (or a path that cannot be made absolute) is returned as the error
// and nothing is written.
apperrors::Status localFile(const std::string& path, net::ResponseWriter& w, const net::Request& r);

// Fetches `url` into `local_path` and then serves it with localFile. Fails
// with kDownloadOfflineText while offline, kHostModeDownloadText in
// "lanserver" mode, the client's text when there is no answer (time-outs
// and the desktop client going away included), kRemoteFileNotFoundText for
// a status other than 200, and the file system's text when the temporary
// file cannot be made, written, given mode 0777 or renamed. The request
// carries TeamId: `team_id`. The body is streamed through the progress
// reporting under `identifier` into a temporary file in the target's
// folder (the target's name and a random suffix), which no failure leaves
// behind; the complete file gets mode 0777.
apperrors::Status remote(const std::string& url, const std::string& local_path, int64_t team_id,
                         const models::DownloadIdentifier& identifier, net::ResponseWriter& w,
                         const net::Request& r);

namespace testing {
// Test seam: the next fetch makes the shared client anew, with the download
// set-up's options as they then stand (api::testing overrides).
void ResetDownloadProxyClient();
// The local paths being fetched now.
size_t CurrentlyDownloadingCount();
}  // namespace testing

}  // namespace routes
