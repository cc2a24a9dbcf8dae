/*
 * Sends the camera registration and stores the answer. Go builds one JSON POST from the current
 * profile and sends it through the cloud manager. It then hands the decoded camera to saveCamera,
 * which writes through the same users repository. saveCamera deletes and then inserts with no
 * transaction, so a failed insert leaves the team with no camera.
 */
#include "contexts/camera/camera.h"

#include <string>

#include "api/api.h"
#include "api/redact.h"
#include "apperrors/store_errors.h"
#include "config/config.h"
#include "current_user/profile.h"
#include "logging/log.h"
#include "mapdecode/json_to_struct.h"

namespace contexts::camera {

apperrors::Status Go(const repos::db::UsersRepository& store) {
  const auto profile = current_user::GetProfile();
  api::JsonRequest request;
  request.Verb = "POST";
  // The path is relative to the API base; for team 40 it is "v1/teams/40/cameras".
  request.Url = config::Api().Teams + "/" + std::to_string(profile->team_id) + "/cameras";
  request.Data = R"({"camera":{"name":"PC"}})";
  request.Email = profile->user.email;
  request.Token = profile->user.api_token;
  auto answer = api::CloudManager().PerformRequest(request);
  if (!answer.ok()) {
    logging::WithFields({{"url", logging::V(request.Url)}})
        .Error("API request failed ", answer.status().message());
    return answer.status();
  }
  // Only 201 is accepted; even 200 counts as a refusal, with the raw body as the error text.
  if (answer->StatusCode != 201) {
    logging::WithFields({{"url", logging::V(request.Url)},
                         {"statusCode", logging::Value(int64_t{answer->StatusCode})},
                         {"expectingStatusCode", logging::Value(int64_t{201})},
                         {"body", logging::V(logging::Excerpt(api::RedactSecrets(answer->Body)))}})
        .Error("API request status code failed");
    return apperrors::Status::FailedPrecondition(answer->Body);
  }
  SessionResponse decoded;
  apperrors::Status read = mapdecode::JSONToStruct(answer->Body, &decoded, /*use_jpath=*/false);
  // ParseApiError turns the decoder's failure into the returned status.
  if (!read.ok()) return api::ParseApiError(read);
  return saveCamera(decoded.camera, store);
}

apperrors::Status saveCamera(models::Camera camera, const repos::db::UsersRepository& store) {
  apperrors::Status removed = store.DeleteTeamCamera(camera.team_id);
  // Record-not-found means the team had no camera yet, which is not a failure.
  if (!removed.ok() && !apperrors::IsRecordNotFound(removed)) return removed;
  camera.id = 1;  // whatever the cloud numbered it, the profile reads camera 1
  return store.InsertCamera(camera);
}

}  // namespace contexts::camera
