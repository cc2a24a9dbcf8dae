// FailOnNthCall for the remote plays (see repos/db/testing/fail_on_nth_call.h
// for the plan and how tests use it).
// Safe for concurrent use.
#pragma once

#include <string_view>

#include "repos/api/plays/plays_api.h"
#include "repos/db/testing/fail_on_nth_call.h"

namespace repos::testing {

template <>
class FailOnNthCall<repos::api::plays::RemotePlaysRepository> final
    : public internal::FailingRepository<repos::api::plays::RemotePlaysRepository> {
 public:
  using FailingRepository::FailingRepository;

  apperrors::Status GetPlay(std::string_view play_guid) const override {
    return Forward([&] { return real_.GetPlay(play_guid); });
  }
  apperrors::Status PostPlay(models::Play& play) const override {
    return Forward([&] { return real_.PostPlay(play); });
  }
  apperrors::Status PostPlayImage(models::Play_Image& image) const override {
    return Forward([&] { return real_.PostPlayImage(image); });
  }
  apperrors::Status PostPlayVideo(const models::Play_Video& video) const override {
    return Forward([&] { return real_.PostPlayVideo(video); });
  }
};

}  // namespace repos::testing
