/*
 * Serves the LAN media routes: JSON record posts run through the create-image and create-video
 * contexts, multipart uploads go to a source or preview intake, and downloads send a play's source
 * media, a camera's preview or the log from disk. Each handler runs its LAN check first and then
 * returns as soon as a helper has answered, so any helper that returns false or an empty optional
 * has already written the response. Record posts replace the body's play GUID with the path's.
 * Show routes read the play through ReadTeamPlay, so another team's play answers 404. File routes
 * set an attachment Content-Disposition before sending, and FileFailed removes it again, so an
 * error answer never goes out as an attachment.
 */
#include "routes/lan_media_handlers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contexts/offline/common/media_file.h"
#include "contexts/offline/common/scope.h"
#include "contexts/offline/create_image/create_image.h"
#include "contexts/offline/create_preview_image/create_preview_image.h"
#include "contexts/offline/create_source_image/create_source_image.h"
#include "contexts/offline/create_source_video/create_source_video.h"
#include "contexts/offline/create_video/create_video.h"
#include "current_user/profile.h"
#include "helpers/downloads.h"
#include "logging/log.h"
#include "mapdecode/json_to_struct.h"
#include "models/downloads.h"
#include "models/plays.h"
#include "multipart/form.h"
#include "multipart/reader.h"
#include "routes/decimal.h"
#include "routes/download_proxy.h"
#include "routes/request_form.h"
#include "routes/update_handlers.h"
#include "services/media/path_service.h"

namespace routes {
namespace {

using apperrors::Status;

// Returns the path variable `name`, or an empty string when the route bound none, so callers
// cannot tell a missing variable from an empty one.
std::string Var(const net::Request& r, const char* name) {
  auto it = r.vars.find(name);
  return it == r.vars.end() ? std::string() : it->second;
}

// The one 404 text for an absent play, image, video or foreign play, so a play of another team
// cannot be told from one that does not exist.
Status MediaNotFound() { return Status::NotFound(std::string(kMediaNotFoundText)); }

// The body as a path-tag form for the path's play; false when answered.
template <class Form>
bool ReadRecordForm(net::ResponseWriter& w, const net::Request& r, Form* form) {
  // A body that cannot be read is answered 422, while a body that is read but does not decode is
  // answered 500 below; these are two distinct failure codes.
  auto body = ReadRecordBody(r);
  if (!body.ok()) {
    TriggerUnprocessableRequest(w, body.status());
    return false;
  }
  // Decodes by dotted paths into `form`; any decode failure, including a body that is not a JSON
  // object, is answered 500.
  if (Status read = mapdecode::JSONToStruct(*body, form, /*use_jpath=*/true); !read.ok()) {
    TriggerInternalErrorResponse(w, read);
    return false;
  }
  // Set after decoding, so the path's play always wins over any play GUID the body named.
  form->PlayGuid = Var(r, "playGuid");
  return true;
}

// The stored play of the path when it is the team's; false when answered.
bool ReadTeamPlay(net::ResponseWriter& w, const RouteContext& ctx, const net::Request& r,
                  int64_t team_id, models::Play* play) {
  // A failed store read is answered 404 with the read's own status text, not with
  // kMediaNotFoundText.
  auto read = ctx.plays.GetPlay(Var(r, "playGuid"));
  if (!read.ok()) {
    TriggerNotFoundResponse(w, read.status());
    return false;
  }
  // A read that succeeds with an empty GUID, or a play that RecordOfTeam rejects for this team,
  // gets the shared media text.
  if (read->guid.empty() || !contexts::offline::common::RecordOfTeam(read->team_id, team_id)) {
    TriggerNotFoundResponse(w, MediaNotFound());
    return false;
  }
  *play = *std::move(read);
  return true;
}

// The error answer of a file route: a plain text, never an attachment.
void FileFailed(net::ResponseWriter& w, const Status& error) {
  // The attachment header set before the send is removed first, so the error text is sent as a
  // plain body rather than as a download.
  w.header().Del("Content-Disposition");
  TriggerInternalErrorResponse(w, error);
}

// Sends the media file at `local_path` as `file_name`; when it cannot be
// opened, the file is asked of `remote_url` (none: no address to ask),
// which a LAN host refuses, and the answer is 500 with the open failure
// printed.
void SendMediaFile(net::ResponseWriter& w, const net::Request& r, const std::string& file_name,
                   const std::string& local_path, const std::optional<std::string>& remote_url,
                   const models::DownloadIdentifier& identifier) {
  // Set before localFile because localFile writes the answer itself, and headers cannot be added
  // afterwards.
  w.header().Set("Content-Disposition", AttachmentDisposition(file_name));
  // The local media tree is tried first; `opened` is kept so that, when no remote copy helps, the
  // answer reports the local open failure and not the remote one.
  const Status opened = localFile(local_path, w, r);
  if (opened.ok()) return;
  // The remote fetch is tried only with an address and counts only when its status is ok; it gets
  // the signed-in profile's team id along with the download identifier.
  if (remote_url.has_value() &&
      remote(*remote_url, local_path, current_user::GetProfile()->team_id, identifier, w, r).ok()) {
    return;
  }
  FileFailed(w, opened);
}

void SendNamedFile(net::ResponseWriter& w, const net::Request& r, const std::string& file_name,
                   const std::string& path) {
  w.header().Set("Content-Disposition", AttachmentDisposition(file_name));
  // Unlike SendMediaFile there is no remote fallback: a missing or unreadable file is answered 500
  // at once.
  if (Status sent = localFile(path, w, r); !sent.ok()) FileFailed(w, sent);
}

// ---- Uploads

using contexts::offline::common::ContentReader;

// The form's "camera_id" as a whole number; none after answering 400.
std::optional<int64_t> ReadCameraId(net::ResponseWriter& w, const RequestForm& form) {
  // Only a decimal integer is accepted; the tests show "+3" read as 3 and "3.0" refused.
  std::optional<int64_t> camera_id = ParseDecimal(form.Value("camera_id"));
  if (!camera_id) {
    // The empty optional is still returned after answering, so the caller only has to return.
    TriggerBadRequest(w, Status::InvalidArgument(std::string(kCameraIdExpectedText)));
  }
  return camera_id;
}

// Runs `store` with the form's file part "file": its base name (a sender's
// folders are never used) and a reader of its spooled bytes, closed on
// every way out. Answers 400 for no such part, 422 for a file the intake
// refused, 201 once stored.
template <class Store>
void StoreFilePart(net::ResponseWriter& w, const RequestForm& form, const Store& store) {
  // Fails when the form has no file part named "file", including a value part of that name or a
  // file part with no name; this is answered 400.
  apperrors::Result<const multipart::FilePart*> part = form.File("file");
  if (!part.ok()) {
    TriggerBadRequest(w, Status::InvalidArgument(std::string(kExpectingFileText)));
    return;
  }
  // Opens the body part's spooled copy on disk; failing to open it is a server fault and is
  // answered 500.
  apperrors::Result<multipart::FileReader> file = multipart::FileReader::Open((*part)->path);
  if (!file.ok()) {
    TriggerInternalErrorResponse(w, file.status());
    return;
  }
  // The reader borrows `file` by reference, so it is valid only while `store` runs; store is
  // called synchronously below, before `file` goes out of scope.
  const ContentReader content = [&file](char* buffer, size_t size) {
    return file->Read(buffer, size);
  };
  // Only the base name of the sender's file name reaches the intake. For example,
  // "/sdcard/DCIM/im-1.JPEG" arrives as "im-1.JPEG".
  const Status saved = store(contexts::offline::common::BaseName((*part)->filename), content);
  if (!saved.ok()) {
    // Any status the intake returns, whether a bad GUID, an unknown play or a write failure, is
    // answered 422 with the intake's text.
    TriggerUnprocessableRequest(w, saved);
    return;
  }
  WriteJsonLineAnswer(w, 201, Wrap("success", std::string(kFileSavedText)));
}

using SourceIntake = Status (*)(std::string_view team_guid, std::string_view play_guid,
                                int64_t camera_id, std::string_view file_name,
                                const ContentReader& content, int64_t team_id,
                                const repos::db::PlaysDb& plays);

// Checks run in a fixed order: team (401), then camera id (400), then the file part (400), and
// only then the intake. A form that fails to parse therefore surfaces as the camera-id 400.
void SourceUpload(net::ResponseWriter& w, const net::Request& r, SourceIntake intake) {
  const std::optional<int64_t> team_id = CheckLanTeam(w, r);
  if (!team_id) return;
  const RequestForm form = RequestForm::Parse(r);
  const std::optional<int64_t> camera_id = ReadCameraId(w, form);
  if (!camera_id) return;
  // May be empty when the form lacks it; the intake decides whether that is acceptable.
  const std::string team_guid = form.Value("team_guid");
  const std::string play_guid = Var(r, "playGuid");
  // The lambda captures the locals by reference, which is valid because StoreFilePart calls it
  // before SourceUpload returns.
  StoreFilePart(w, form, [&](const std::string& file_name, const ContentReader& content) {
    return intake(team_guid, play_guid, *camera_id, file_name, content, *team_id,
                  repos::db::DefaultPlaysDb());
  });
}

}  // namespace

// Builds a quoted filename parameter. For example, a"b becomes attachment; filename="a\"b", and
// "a\r\nb.mp4" becomes filename="ab.mp4".
std::string AttachmentDisposition(std::string_view file_name) {
  std::string value = "attachment; filename=\"";
  for (const char c : file_name) {
    // The cast keeps bytes of 0x80 and above, such as UTF-8 sequences, from reading as negative
    // and being dropped; only C0 controls and DEL are skipped.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    // The quote and the backslash are each escaped with a backslash, so a name cannot close the
    // quoted string early.
    if (c == '"' || c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  value.push_back('"');
  return value;
}

void OfflineImagePost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  const std::optional<int64_t> team_id = CheckLanTeam(w, r);
  if (!team_id) return;
  contexts::offline::create_image::CreateImageForm form;
  if (!ReadRecordForm(w, r, &form)) return;
  // The context stores the record under the authenticated team id; any refusal, such as a
  // duplicate GUID or a taken camera, is answered 422.
  auto image = contexts::offline::create_image::CreateImageContext(std::move(form), *team_id).Go();
  if (!image.ok()) {
    TriggerUnprocessableRequest(w, image.status());
    return;
  }
  WriteJsonLineAnswer(w, 201, Wrap("football_play_image", *image));
}

void OfflineVideoPost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  const std::optional<int64_t> team_id = CheckLanTeam(w, r);
  if (!team_id) return;
  contexts::offline::create_video::CreateVideoForm form;
  if (!ReadRecordForm(w, r, &form)) return;
  auto video = contexts::offline::create_video::CreateVideoContext(std::move(form), *team_id).Go();
  if (!video.ok()) {
    TriggerUnprocessableRequest(w, video.status());
    return;
  }
  WriteJsonLineAnswer(w, 201, Wrap("football_play_video", *video));
}

void OfflineSourceImagePost(const RouteContext&, net::ResponseWriter& w, net::Request& r) {
  // Same handling as the video upload; only the intake function differs.
  SourceUpload(w, r, contexts::offline::create_source_image::CreateSourceImage);
}

void OfflineSourceVideoPost(const RouteContext&, net::ResponseWriter& w, net::Request& r) {
  SourceUpload(w, r, contexts::offline::create_source_video::CreateSourceVideo);
}

void OfflineSourceImageShow(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  const std::optional<int64_t> team_id = CheckLanTeam(w, r);
  if (!team_id) return;
  models::Play play;
  if (!ReadTeamPlay(w, ctx, r, *team_id, &play)) return;
  // A play with no image list is treated as an empty list, so it falls through to the 404 below.
  const std::vector<models::Play_Image> images =
      play.images.value_or(std::vector<models::Play_Image>{});
  const auto wanted = r.vars.find("imageGuid");
  const models::Play_Image* picked = nullptr;
  // Without an imageGuid variable the first image matches and the loop stops; with one, the first
  // image carrying that GUID is taken.
  for (const models::Play_Image& image : images) {
    if (wanted == r.vars.end() || image.guid == wanted->second) {
      picked = &image;
      break;
    }
  }
  if (picked == nullptr) {
    TriggerNotFoundResponse(w, MediaNotFound());
    return;
  }
  const services::media::PathService paths;
  const std::string local_path = paths.GetLocalImagePathForPlay(*picked);
  const models::DownloadIdentifier identifier =
      helpers::CreateImageDownloadIdentifier(play.football_event_guid, play.play_number, *picked);
  // The download is named after the image GUID with ".jpg", whatever file name the record stores.
  SendMediaFile(w, r, picked->guid + ".jpg", local_path, paths.GetRemoteImagePath(*picked),
                identifier);
}

void OfflineSourceVideoShow(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  const std::optional<int64_t> team_id = CheckLanTeam(w, r);
  if (!team_id) return;
  models::Play play;
  if (!ReadTeamPlay(w, ctx, r, *team_id, &play)) return;
  const std::vector<models::Play_Video> videos =
      play.videos.value_or(std::vector<models::Play_Video>{});
  const auto wanted = r.vars.find("videoRenditionGuid");
  const models::Play_Video* picked = nullptr;
  // Without a videoRenditionGuid variable the first video is picked, even one with no renditions,
  // and is then refused below.
  if (wanted == r.vars.end()) {
    if (!videos.empty()) picked = &videos.front();
  } else {
    // Only the first rendition of each video is compared, so a later rendition's GUID matches
    // nothing, and a video with no renditions is skipped.
    for (const models::Play_Video& video : videos) {
      if (!video.renditions_attributes.empty() &&
          video.renditions_attributes.front().guid == wanted->second) {
        picked = &video;
        break;
      }
    }
  }
  // A picked video without renditions answers the same 404 as no match, since its name and remote
  // address come from the first rendition.
  if (picked == nullptr || picked->renditions_attributes.empty()) {
    TriggerNotFoundResponse(w, MediaNotFound());
    return;
  }
  const services::media::PathService paths;
  const models::VideoRendition& first = picked->renditions_attributes.front();
  const std::string local_path = paths.GetLocalVideoPathForPlay(*picked);
  const models::DownloadIdentifier identifier =
      helpers::CreateVideoDownloadIdentifier(play.football_event_guid, play.play_number, *picked);
  // A rendition without a file path has no delivery address to ask.
  std::optional<std::string> remote_url;
  if (!first.file_path.empty()) remote_url = paths.GetRemoteVideoPath(*picked);
  // Named after the first rendition's GUID with ".mp4".
  SendMediaFile(w, r, first.guid + ".mp4", local_path, remote_url, identifier);
}

void OfflinePreviewImagePost(const RouteContext&, net::ResponseWriter& w, net::Request& r) {
  // Takes the LAN client check rather than the team check, because a preview belongs to a camera
  // and an event, not to a team's play.
  if (!CheckLanClient(w, r)) return;
  const RequestForm form = RequestForm::Parse(r);
  const std::optional<int64_t> camera_id = ReadCameraId(w, form);
  if (!camera_id) return;
  // Left empty when missing; the tests show such a preview stored in the camera's folder.
  const std::string event_guid = form.Value("event_guid");
  StoreFilePart(w, form, [&](const std::string& file_name, const ContentReader& content) {
    return contexts::offline::create_preview_image::CreatePreviewImage(*camera_id, event_guid,
                                                                       file_name, content);
  });
}

void OfflinePreviewImageShow(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckLanClientLogged(w, r)) return;
  // The camera comes from the path here, not from a form, but the same decimal rule and 400 text
  // apply.
  const std::optional<int64_t> camera_id = ParseDecimal(Var(r, "cameraId"));
  if (!camera_id) {
    TriggerBadRequest(w, Status::InvalidArgument(std::string(kCameraIdExpectedText)));
    return;
  }
  const std::string event_guid = Var(r, "eventGuid");
  // Refused before it is joined into a path, so an event value that is not a single segment never
  // selects another folder.
  if (!contexts::offline::common::IsOneSegment(event_guid)) {
    TriggerBadRequest(w, Status::InvalidArgument(std::string(kEventGuidExpectedText)));
    return;
  }
  // The camera in the decimal form the preview intake writes.
  const std::string path = services::media::PathService().GetLocalImagePathForPreview(
      std::to_string(*camera_id), event_guid);
  SendNamedFile(w, r, "preview.jpg", path);
}

void OfflineLogGet(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckLanClientLogged(w, r)) return;
  // The log is sent under the fixed name "log.log"; it is not offered from any remote source.
  SendNamedFile(w, r, "log.log", services::media::PathService().GetLogPath());
}

}  // namespace routes
