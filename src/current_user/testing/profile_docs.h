// Test helper: stores the documents of a signed-in profile (a session
// user, the team membership, role, team and camera) through the access
// functions, for tests of the profile and of what reads it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "db/db.h"

namespace current_user::testing {

struct ProfileDocs {
  std::string email = "coach@example.com";
  int64_t user_id = 7;
  int64_t team_id = 40;
  int64_t team_user_id = 70;
  int64_t role_id = 3;
  std::string team_guid = "team-guid";
  int64_t ruleset_id = 2;
  int64_t camera_id = 5;  // 0: no camera document
};

inline void StoreProfile(const ProfileDocs& p) {
  using bsondoc::Array;
  using bsondoc::Document;
  auto put = [](const char* collection, Document doc) {
    ASSERT_TRUE(db::Upsert(collection, std::nullopt, doc).ok()) << collection;
  };
  put("sessions", Document{{"email", p.email},
                           {"apitoken", "api-token"},
                           {"userid", p.user_id},
                           {"s3region", "from-session"}});
  put("team_users", Document{{"id", p.team_user_id},
                             {"user_id", p.user_id},
                             {"team_id", p.team_id},
                             {"role_id", p.role_id}});
  put("roles", Document{{"id", p.role_id},
                        {"name", "Coach"},
                        {"permissions", Array{int64_t{101}, int64_t{104}}}});
  put("teams", Document{{"id", p.team_id},
                        {"guid", p.team_guid},
                        {"organization", "Org"},
                        {"rulesetid", p.ruleset_id}});
  if (p.camera_id != 0) {
    put("sessions_cameras", Document{{"id", p.camera_id}, {"team_id", p.team_id}});
  }
}

}  // namespace current_user::testing
