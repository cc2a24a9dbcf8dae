// Registering this machine with the cloud service as a camera of the
// signed-in team (named "PC"), and keeping the answer as the team's one
// document of `sessions_cameras`, from which the profile takes its camera
// id. The registration is sent directly, whatever the mode or online flag.
// Safe for concurrent use: no state; it reads the profile but does not
// change it.
#pragma once

#include "apperrors/status.h"
#include "models/accounts.h"
#include "models/fields.h"
#include "repos/db/users_db.h"

namespace contexts::camera {

// The cloud's answer.
struct SessionResponse {
  models::Camera camera;
  LV_VISIT_FIELDS(SessionResponse, s, v) {
    v(models::FieldInfo{"Camera", "camera", "-"}, s.camera);
  }
};

// POSTs {"camera": {"name": "PC"}} to "v1/teams/<team id>/cameras" with the
// profile's e-mail and API token, expects 201 and stores the answer's
// camera (saveCamera). No answer: the request's error ("API request
// failed " logged); another status: an error whose text is the answer's
// body ("API request status code failed" logged); an answer that does not
// decode: the decoder's error through ParseApiError.
apperrors::Status Go(const repos::db::UsersRepository& store = repos::db::DefaultUsersDb());

// Replaces the camera of `camera.team_id` by `camera` with id 1: the old
// one is removed first (none is no failure; any other failure is returned
// and nothing is stored), then the new one is inserted.
apperrors::Status saveCamera(models::Camera camera,
                             const repos::db::UsersRepository& store = repos::db::DefaultUsersDb());

}  // namespace contexts::camera
