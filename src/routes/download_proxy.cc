#include "routes/download_proxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/client_setups.h"
#include "api/http_transport.h"
#include "apperrors/store_errors.h"
#include "concurrency/mutex.h"
#include "concurrency/owned_thread.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "helpers/downloads.h"
#include "helpers/progress.h"
#include "helpers/write_behind.h"
#include "logging/log.h"
#include "models/fields.h"
#include "repos/api/online_status.h"
#include "services/media/path_service.h"
#include "setup/environment/environment.h"

namespace routes {
namespace {

namespace fs = std::filesystem;
using apperrors::Status;

// How often a request that waits for another one's fetch looks again, and
// how often a fetch looks whether its desktop client is still there.
constexpr std::chrono::milliseconds kWaitPoll{200};
constexpr std::chrono::milliseconds kPeerPoll{50};
// A fetched body goes through the progress reporter in pieces of this size.
constexpr size_t kBodyPiece = 256 * 1024;

// The file system's text for a failed call on `path`, as "open /a/b: no
// such file or directory".
std::string FileError(const char* op, const std::string& path, int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return std::string(op) + " " + path + ": " + text;
}

// ---- The paths being fetched

concurrency::Mutex mutex;
std::unordered_map<std::string, bool>& CurrentlyDownloading() REQUIRES(mutex) {
  static auto* const paths = new std::unordered_map<std::string, bool>();  // until exit
  return *paths;
}

bool checkIfCurrentlyDownloading(const std::string& path) EXCLUDES(mutex) {
  concurrency::MutexLock lock(mutex);
  return CurrentlyDownloading().count(path) != 0;
}

// ---- The one outgoing client

// The delivery addresses are verified as usual, the LAN host only by the
// deployed certificate; both share the download set-up's limits.
struct HttpClient {
  explicit HttpClient(const api::TransportOptions& options)
      : verified(options), lan_host(Pinned(options)) {}
  static api::TransportOptions Pinned(api::TransportOptions options) {
    options.certificate = api::ServerCertificate::kDeployedLanCertificate;
    return options;
  }
  api::HttpTransport verified;
  api::HttpTransport lan_host;
};

concurrency::Mutex client_mu;
std::shared_ptr<HttpClient>& ClientSlot() REQUIRES(client_mu) {
  static auto* const slot = new std::shared_ptr<HttpClient>();  // until exit
  return *slot;
}

std::shared_ptr<HttpClient> getHttpClient() EXCLUDES(client_mu) {
  concurrency::MutexLock lock(client_mu);
  std::shared_ptr<HttpClient>& slot = ClientSlot();
  if (!slot) slot = std::make_shared<HttpClient>(api::OptionsFor(api::ClientSetup::kDownload));
  return slot;
}

bool IsLanHostAddress(const std::string& url) {
  const current_user::ClientSettingsService settings;
  if (!settings.IsLanClientMode()) return false;
  const std::string base = settings.GetLanServerUrl() + "/";
  return url.compare(0, base.size(), base) == 0;
}

// ---- The play and its file

struct VideoDownload {
  std::string file_path;
  LV_VISIT_FIELDS(VideoDownload, s, v) {
    v(models::FieldInfo{"FilePath", "file_path", "-"}, s.file_path);
  }
};

// The play read narrowly: its keys and only the image or video asked for,
// so that the store sends and this decodes one entry, not the whole play.
apperrors::Result<models::Play> getPlay(const RouteContext& ctx, std::string_view media,
                                        const std::string& guid) {
  return media == "image" ? ctx.plays.GetPlayWithImage(guid) : ctx.plays.GetPlayWithVideo(guid);
}

std::optional<models::Play_Image> getPlayImage(const models::Play& play, const std::string& guid) {
  for (const auto& image : play.images.value_or(std::vector<models::Play_Image>{})) {
    if (image.guid == guid) return image;
  }
  return std::nullopt;
}

std::optional<models::Play_Video> getPlayVideo(const models::Play& play, const std::string& guid) {
  for (const auto& video : play.videos.value_or(std::vector<models::Play_Video>{})) {
    if (!video.renditions_attributes.empty() && video.renditions_attributes[0].guid == guid) {
      return video;
    }
  }
  return std::nullopt;
}

struct MediaPaths {
  std::string local;
  std::string remote;
};

std::string LanHostSource(const char* kind, const std::string& play_guid, const std::string& guid) {
  const current_user::LanClientSettings host =
      current_user::ClientSettingsService().GetLanClientSettings();
  return "https://" + host.server_ip + ":" + std::to_string(host.server_port) +
         "/lan/football_plays/" + play_guid + "/" + kind + "/" + guid;
}

MediaPaths getImagePaths(const models::Play_Image& image) {
  const services::media::PathService paths;
  MediaPaths out{paths.GetLocalImagePathForPlay(image), ""};
  switch (current_user::ClientSettingsService().GetMode()) {
    case current_user::ApplicationMode::kCloud:
      out.remote = paths.GetRemoteImagePath(image);
      break;
    case current_user::ApplicationMode::kLanClient:
      out.remote = LanHostSource("source_images", image.play_guid, image.guid);
      break;
    default:
      break;
  }
  return out;
}

MediaPaths getVideoPaths(const models::Play_Video& video) {
  const services::media::PathService paths;
  MediaPaths out{paths.GetLocalVideoPathForPlay(video), ""};
  switch (current_user::ClientSettingsService().GetMode()) {
    case current_user::ApplicationMode::kCloud:
      // A rendition without a file path has no delivery address.
      if (!video.renditions_attributes[0].file_path.empty()) {
        out.remote = paths.GetRemoteVideoPath(video);
      }
      break;
    case current_user::ApplicationMode::kLanClient:
      out.remote =
          LanHostSource("source_videos", video.play_guid, video.renditions_attributes[0].guid);
      break;
    default:
      break;
  }
  return out;
}

// The HEAD answer: whether the file is in the media tree.
void checkIfFileDownloaded(const std::string& path, net::ResponseWriter& w) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    w.WriteHeader(200);
    return;
  }
  if (errno == ENOENT || errno == ENOTDIR) {
    TriggerNotFoundResponse(w, Status::NotFound(FileError("stat", path, errno)));
    return;
  }
  TriggerInternalErrorResponse(w, Status::Internal(FileError("stat", path, errno)));
}

Status canDownloadFromRemote() {
  if (!repos::api::OnlineStatus().IsOnline()) {
    return Status::Unavailable(std::string(kDownloadOfflineText));
  }
  if (current_user::ClientSettingsService().IsLanServerMode()) {
    return Status::FailedPrecondition(std::string(kHostModeDownloadText));
  }
  return Status::Ok();
}

// ---- Fetching

// Cancels the fetch when the desktop client goes away first; lives as long
// as the fetch.
class PeerWatch {
 public:
  PeerWatch(const net::ResponseWriter& w, api::Cancellation& cancel, std::string file)
      : w_(w), cancel_(cancel), file_(std::move(file)) {
    thread_ = concurrency::OwnedThread([this] { Run(); }, [this] { RequestStop(); });
  }
  ~PeerWatch() { thread_.Stop(); }
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

 private:
  void Run() EXCLUDES(mu_) {
    for (;;) {
      {
        concurrency::MutexLock lock(mu_);
        if (stop_) return;
        changed_.WaitFor(mu_, kPeerPoll);
        if (stop_) return;
      }
      if (w_.PeerGone()) {
        logging::WithFields({{"file", file_}}).Debug("Cancelling Request");
        cancel_.Cancel();
        return;
      }
    }
  }
  void RequestStop() EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    stop_ = true;
    changed_.SignalAll();
  }

  const net::ResponseWriter& w_;
  api::Cancellation& cancel_;
  const std::string file_;
  concurrency::Mutex mu_;
  concurrency::CondVar changed_;
  bool stop_ GUARDED_BY(mu_) = false;
  concurrency::OwnedThread thread_;  // last: started once the rest is set
};

// The temporary file beside the target; removed unless it was renamed.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Status Create(const std::string& target) {
    // A name the start-up's clean-up knows, should the process be killed.
    std::string name = target + setup::environment::kFetchTemporaryMark + "XXXXXX";
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) return Status::Unavailable(FileError("open", name, errno));
    path_ = std::move(name);
    return Status::Ok();
  }
  bool created() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  Status Write(const char* data, size_t n) {
    const size_t bytes = n;
    while (n > 0) {
      const ssize_t written = ::write(fd_, data, n);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return Status::Unavailable(FileError("write", path_, errno));
      data += written;
      n -= static_cast<size_t>(written);
    }
    write_behind_.Written(fd_, bytes);
    return Status::Ok();
  }
  // Flushes to disk before the close, so that a power cut never leaves the
  // renamed file without its bytes (it would be served as whole).
  Status Close() {
    const int fd = std::exchange(fd_, -1);
    const int sync_errno = ::fsync(fd) == 0 ? 0 : errno;
    const bool closed = ::close(fd) == 0;
    if (sync_errno != 0) return Status::Unavailable(FileError("sync", path_, sync_errno));
    if (!closed) return Status::Unavailable(FileError("close", path_, errno));
    return Status::Ok();
  }
  // The file is the target's now.
  void Keep() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
  helpers::WriteBehind write_behind_;
};

int64_t ContentLength(const api::HeaderFields& headers) {
  const std::string text = api::HeaderValue(headers, "Content-Length");
  if (text.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || n < 0) return -1;
  return n;
}

// The fetch up to the renamed file.
Status FetchToFile(const std::string& url, const std::string& local_path, int64_t team_id,
                   const models::DownloadIdentifier& identifier, const net::ResponseWriter& w) {
  const std::string base = fs::path(local_path).filename().string();
  api::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.emplace_back("TeamId", std::to_string(team_id));

  TempFile temp;
  Status file_error = Status::Ok();
  // The body is gathered here a piece at a time, and written from here: each
  // read of the progress reader is a hand-off that waits for its listener
  // task, and the transport's own pieces are smaller.
  std::vector<char> buffer(kBodyPiece);
  size_t filled = 0;
  // Its reads are of the gathered piece, in the buffer already: each reads
  // all it is given.
  auto reader = [](std::span<char> into) {
    return helpers::ReadResult{into.size(), false, Status::Ok()};
  };
  std::optional<helpers::ProgressIndicator> indicator;
  int status = 0;
  api::BodySink sink;
  sink.on_head = [&](int answered, const api::HeaderFields& headers) {
    status = answered;
    if (answered != 200) return false;
    file_error = temp.Create(local_path);
    if (!file_error.ok()) return false;
    helpers::ProgressObject record;
    record.length = ContentLength(headers);
    record.identifier = identifier;
    indicator.emplace(reader, record);
    return true;
  };
  // The gathered piece through the reporter into the temporary file.
  auto pass_on = [&]() -> Status {
    const helpers::ReadResult read = indicator->Read(std::span<char>(buffer.data(), filled));
    filled = 0;
    return temp.Write(buffer.data(), read.count);
  };
  sink.on_body = [&](std::string_view data) -> Status {
    if (!indicator) return Status::Ok();
    return helpers::GatherPieces(data, buffer, &filled, pass_on);
  };

  api::Cancellation cancel;
  apperrors::Result<api::HttpResponse> answer = Status::Ok();
  {
    const std::shared_ptr<HttpClient> client = getHttpClient();
    const api::HttpTransport& transport =
        IsLanHostAddress(url) ? client->lan_host : client->verified;
    PeerWatch watch(w, cancel, base);
    answer = transport.Stream(request, sink, &cancel);
  }
  if (!file_error.ok()) return file_error;
  if (!answer.ok()) {
    if (!temp.created()) return answer.status();
    // The body broke off: the reporter hears of it as a failed read.
    const Status cause = answer.status();
    helpers::ProgressIndicator(
        [&cause](std::span<char>) {
          return helpers::ReadResult{0, false, cause};
        },
        indicator->record())
        .Read(std::span<char>(buffer));
    logging::WithFields({{"file", base}}).Error("Error downloading file ", cause.message());
    return cause;
  }
  if (status != 200) return Status::NotFound(std::string(kRemoteFileNotFoundText));
  if (filled > 0) {
    if (Status passed = pass_on(); !passed.ok()) {
      logging::WithFields({{"file", base}}).Error("Error downloading file ", passed.message());
      return passed;
    }
  }
  if (Status closed = temp.Close(); !closed.ok()) {
    logging::WithFields({{"file", base}}).Error("Error downloading file ", closed.message());
    return closed;
  }
  if (::chmod(temp.path().c_str(), 0777) != 0) {
    const Status error = Status::Unavailable(FileError("chmod", temp.path(), errno));
    logging::Error("Error while setting 777 permissions ", error.message());
    return error;
  }
  if (::rename(temp.path().c_str(), local_path.c_str()) != 0 && errno != EEXIST) {
    const Status error = Status::Unavailable(FileError("rename", temp.path(), errno));
    logging::WithFields({{"file", base}}).Error("Error downloading file ", error.message());
    return error;
  }
  temp.Keep();
  // The rename itself lasts once the folder's entry is on disk.
  const int folder =
      ::open(fs::path(local_path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return Status::Ok();
}

}  // namespace

Status localFile(const std::string& path, net::ResponseWriter& w, const net::Request& r) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::NotFound(FileError("open", path, errno));
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  const int stat_error = errno;
  // One address, two answers: a cache must tell them apart by Accept.
  w.header().Set("Vary", "Accept");
  if (r.headers.Get("Accept").find("application/json") != std::string::npos) {
    ::close(fd);
    std::error_code error;
    std::string absolute = fs::absolute(path, error).lexically_normal().string();
    if (error) return Status::Internal(error.message());
    for (char& c : absolute) {
      if (c == '\\') c = '/';
    }
    WriteJsonLineAnswer(w, 200, VideoDownload{absolute});
    return Status::Ok();
  }
  if (!stated) {
    ::close(fd);
    return Status::Internal(FileError("stat", path, stat_error));
  }
  w.header().Set("Content-Length", std::to_string(st.st_size));
  w.header().Set("File-Path", path);
  // Served from the descriptor opened here, which the answer closes.
  net::ServeOpenFile(w, r, path, fd);
  return Status::Ok();
}

Status remote(const std::string& url, const std::string& local_path, int64_t team_id,
              const models::DownloadIdentifier& identifier, net::ResponseWriter& w,
              const net::Request& r) {
  RETURN_IF_ERROR(canDownloadFromRemote());
  RETURN_IF_ERROR(FetchToFile(url, local_path, team_id, identifier, w));
  return localFile(local_path, w, r);
}

void DownloadHandler::Create(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  logging::Debug("---- routes.DownloadHandler");
  const std::shared_ptr<const current_user::CurrentUser> profile = current_user::GetProfile();
  const std::string media = r.vars["media"];
  const std::string file = r.vars["file"];
  if (media != "image" && media != "video") {
    TriggerNotFoundResponse(w, Status::NotFound(std::string(kOnlyImagesAndVideosText)));
    return;
  }
  auto play = getPlay(ctx, media, file);
  if (!play.ok()) {
    TriggerNotFoundResponse(w, play.status());
    return;
  }
  if (profile->team_id != play->team_id) {
    TriggerUnauthorizedRequest(w, Status::PermissionDenied(std::string(kNotYourTeamsPlayText)));
    return;
  }

  MediaPaths paths;
  std::optional<models::Play_Image> image;
  std::optional<models::Play_Video> video;
  if (media == "image") {
    image = getPlayImage(*play, file);
    if (!image) return TriggerNotFoundResponse(w, apperrors::RecordNotFound());
    paths = getImagePaths(*image);
  } else {
    // The play is found by any of its renditions, the video only by its
    // first: another rendition names no file this route serves.
    video = getPlayVideo(*play, file);
    if (!video) return TriggerNotFoundResponse(w, apperrors::RecordNotFound());
    paths = getVideoPaths(*video);
  }

  if (r.method == "HEAD") {
    checkIfFileDownloaded(paths.local, w);
    return;
  }
  const Status served = localFile(paths.local, w, r);
  if (served.ok()) return;
  if (current_user::ClientSettingsService().IsLanServerMode()) {
    TriggerNotFoundResponse(w, served);
    return;
  }
  if (checkIfCurrentlyDownloading(paths.local)) {
    // Another request fetches it: wait for that fetch (bounded by its
    // client's limits), holding no lock between the looks.
    while (checkIfCurrentlyDownloading(paths.local) && !w.PeerGone()) {
      std::this_thread::sleep_for(kWaitPoll);
    }
    if (Status again = localFile(paths.local, w, r); !again.ok()) TriggerNotFoundResponse(w, again);
    return;
  }
  {
    concurrency::MutexLock lock(mutex);
    CurrentlyDownloading()[paths.local] = true;
  }
  // Only a fetch reports progress under the identifier.
  const models::DownloadIdentifier identifier =
      image ? helpers::CreateImageDownloadIdentifier(play->football_event_guid, play->play_number,
                                                     *image)
            : helpers::CreateVideoDownloadIdentifier(play->football_event_guid, play->play_number,
                                                     *video);
  const Status fetched = remote(paths.remote, paths.local, profile->team_id, identifier, w, r);
  {
    concurrency::MutexLock lock(mutex);
    CurrentlyDownloading().erase(paths.local);
  }
  if (!fetched.ok()) TriggerNotFoundResponse(w, fetched);
}

namespace testing {
void ResetDownloadProxyClient() {
  concurrency::MutexLock lock(client_mu);
  ClientSlot().reset();
}
size_t CurrentlyDownloadingCount() {
  concurrency::MutexLock lock(mutex);
  return CurrentlyDownloading().size();
}
}  // namespace testing

}  // namespace routes
