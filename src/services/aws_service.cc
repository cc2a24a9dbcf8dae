/*
 * Uploads media files to S3 with the signed-in profile's credentials and refreshes those
 * credentials from the cloud service. UploadFileToS3 reads the profile, fetches credentials once
 * when they are missing, builds a per-call S3Client over the shared idle-connection pool, and
 * skips the put when a head finds the object. After a failed put it clears the online status and,
 * when S3's message holds a trigger text, refreshes credentials. RefreshCredentials decodes and
 * checks the cloud answer before storing it as an app setting. The profile sees the new
 * credentials only after current_user::LoadFromDb.
 */
#include "services/aws_service.h"

#include <stdlib.h>

#include <array>
#include <string_view>
#include <utility>

#include "api/api.h"
#include "config/config.h"
#include "current_user/profile.h"
#include "logging/log.h"
#include "mapdecode/json_to_struct.h"
#include "models/json_form.h"
#include "models/settings.h"
#include "repos/api/online_status.h"
#include "repos/db/app_settings_db.h"
#include "services/s3_client.h"
#include "utils/measure.h"

namespace services {
namespace {

// Texts of an S3 refusal after which fresh credentials may help, tested in
// this order.
constexpr std::array<std::string_view, 4> kRefreshTriggers = {"expired", "does not exist",
                                                              "malformed", "does not match"};

// The image bucket is not required here, so credentials with only a video bucket pass; an image
// upload then goes to an empty bucket name.
bool HasCredentials(const models::User& u) {
  return !u.s3_access_key_id.empty() && !u.s3_secret_access_key.empty() &&
         !u.s3_video_bucket.empty();
}

// "/a/b/c.jpg" gives "c.jpg", a path without '/' comes back whole, and a path ending in '/' gives
// "".
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The match is case-sensitive, so "clip.MP4" does not count as a video here.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Runs the command's timing log on every way out.
class Measured {
 public:
  // The start time is taken at construction, so the measured span covers everything from the
  // credential check to the last log line.
  explicit Measured(std::string command)
      : start_(std::chrono::steady_clock::now()), command_(std::move(command)) {}
  // The destructor logs the time on every return path, including the early error returns.
  ~Measured() { utils::MeasureExecution(start_, command_); }

 private:
  std::chrono::steady_clock::time_point start_;
  std::string command_;
};

}  // namespace

std::string EncodeAwsCredentials(const AwsCredentials& credentials) {
  return models::ToJson(credentials);
}

AwsServiceOptions DefaultAwsServiceOptions() {
  AwsServiceOptions options;
  if (const char* endpoint = ::getenv(kS3EndpointVar); endpoint != nullptr) {
    options.s3_endpoint = endpoint;
    while (!options.s3_endpoint.empty() && options.s3_endpoint.back() == '/') {
      options.s3_endpoint.pop_back();
    }
  }
  return options;
}

AwsService::AwsService() : AwsService(DefaultAwsServiceOptions()) {}
AwsService::AwsService(AwsServiceOptions options)
    : options_(std::move(options)), connections_(std::make_shared<S3Connections>()) {}

apperrors::Status AwsService::UploadFileToS3(const std::string& local_path,
                                             const std::string& s3_path) const {
  const std::string file = BaseName(local_path);
  const Measured measured("AWS S3 Upload file " + file);

  models::User user = current_user::GetProfile()->user;
  bool refreshed = false;
  if (!HasCredentials(user)) {
    // Credentials that never arrived (or were lost) are fetched once here,
    // so that uploads recover without a new sign-in.
    RefreshCredentials().IgnoreError();
    // RefreshCredentials only writes the app setting; this reload is what puts the new keys into
    // the profile read on the next line.
    current_user::LoadFromDb();
    refreshed = true;
    user = current_user::GetProfile()->user;
    if (!HasCredentials(user)) return apperrors::Status::Unavailable(kNoAwsCredentialsText);
  }

  S3ClientConfig config;
  config.access_key_id = user.s3_access_key_id;
  config.secret_access_key = user.s3_secret_access_key;
  config.session_token = user.s3_session_token;
  // Only the region name "AWSRegionUSWest2" maps to a region; any other value leaves it "", and
  // the client then uses the global S3 address (see the addressing test).
  config.region = user.s3_region == "AWSRegionUSWest2" ? "us-west-2" : "";
  config.endpoint = options_.s3_endpoint;
  config.no_progress_limit = options_.no_progress_limit;
  // The client borrows the pool as a raw pointer; this works because the client is local to this
  // call while the service keeps the pool alive.
  const S3Client client(std::move(config), connections_.get());

  const bool video = EndsWith(local_path, ".mp4");
  const std::string bucket = video ? user.s3_video_bucket : user.s3_image_bucket;
  const std::string content_type = video ? "video/mp4" : "image/jpg";

  // A head that fails for any reason, not found or unreachable, leads to a put; only a successful
  // head skips the upload.
  if (client.HeadObject(bucket, s3_path).ok()) {
    logging::WithFields({{"file", logging::V(file)}}).Debug("File already uploaded");
    return apperrors::Status::Ok();
  }

  auto put = client.PutObjectFromFile(bucket, s3_path, local_path, content_type);
  // kApi and kUnavailable mean the request reached or tried to reach S3. Any other code, such as a
  // local file that cannot be opened, returns at once without logging, an offline mark or a
  // refresh.
  const bool sent = put.ok() || put.status().Is(apperrors::Code::kApi) ||
                    put.status().Is(apperrors::Code::kUnavailable);
  // A file that cannot be read is returned as it is: nothing was sent.
  if (!sent) return put.status();

  logging::Fields fields{{"file", logging::V(file)},
                         {"localPath", logging::V(local_path)},
                         {"s3Path", logging::V(s3_path)},
                         {"s3Bucket", logging::V(bucket)}};
  // The two S3 request ids are logged only when the put succeeded and both are non-empty.
  if (put.ok() && !put->request_id.empty() && !put->id2.empty()) {
    fields["amzRequestID"] = logging::V(put->request_id);
    fields["amzID2"] = logging::V(put->id2);
  }
  logging::WithFields(fields).Debug("Uploading file");
  if (put.ok()) return apperrors::Status::Ok();

  // Every failed put that got this far, whether refused or unanswered, marks the service offline.
  repos::api::OnlineStatus().UpdateOnlineStatus(false);
  const apperrors::Status error = put.status();
  logging::WithFields({{"file", logging::V(file)},
                       {"localPath", logging::V(local_path)},
                       {"s3Path", logging::V(s3_path)},
                       {"s3Bucket", logging::V(bucket)}})
      .Error("Uploading file failed ", error.message());
  // A failed put stores nothing, so there is no object to delete.
  if (!refreshed) {
    // Each trigger found in the message causes its own refresh and reload. A message holding both
    // "expired" and "malformed" refreshes twice. The `refreshed` flag stops all of these after a
    // refresh earlier in the same call.
    for (const std::string_view trigger : kRefreshTriggers) {
      if (error.message().find(trigger) == std::string::npos) continue;
      RefreshCredentials().IgnoreError();
      current_user::LoadFromDb();
    }
  }
  return error;
}

apperrors::Status AwsService::RefreshCredentials() const {
  const auto profile = current_user::GetProfile();
  api::JsonRequest request;
  request.Verb = "GET";
  request.Url = config::Api().AwsCredentials;
  request.Email = profile->user.email;
  request.Token = profile->user.api_token;
  request.TeamId = profile->team_id;
  ASSIGN_OR_RETURN(const api::JsonResponse answer, api::CloudManager().PerformRequest(request));
  // A non-200 answer, such as 401, returns before decoding, so the stored setting stays as it was.
  if (answer.StatusCode != 200) {
    return apperrors::Status::Unavailable("services.awsService.RefreshCredentials " + answer.Body);
  }
  AwsCredentials credentials;
  if (auto decoded = mapdecode::JSONToStruct(answer.Body, &credentials, false); !decoded.ok()) {
    logging::Error("Refresh Credentials failed ", decoded.message());
    return decoded;
  }
  const S3Credentials& s3 = credentials.credentials.s3_credentials;
  // The same three fields HasCredentials requires are checked before storing, so a stored answer
  // always passes the upload's own check.
  if (s3.access_key_id.empty() || s3.secret_access_key.empty() || s3.video_bucket.empty()) {
    // Storing it would wipe working credentials for ones that cannot work.
    const std::string text =
        "Refresh Credentials failed: the answer holds no access key id, secret or video bucket";
    logging::Error(text);
    return apperrors::Status::Unavailable(text);
  }
  // The value is stored in the compact form from EncodeAwsCredentials, every field present,
  // whatever key order or extra keys the answer had.
  return repos::db::AppSettingsDb().SetAppSetting(std::string(models::kS3CredentialsSetting),
                                                  EncodeAwsCredentials(credentials));
}

const AwsService& DefaultAwsService() {
  // Never deleted, so the returned reference stays valid until the process ends.
  static const AwsService* service = new AwsService();
  return *service;
}

}  // namespace services
