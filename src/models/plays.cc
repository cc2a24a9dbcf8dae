/*
 * Rewrites plays and images in place before sending, and builds and recognises the play use cases'
 * not-found status by its code and fixed message.
 */
#include "models/plays.h"

namespace models {
namespace {

int64_t MillisecondsSince(const Time& then, const Time& now) {
  return now.Sub(then).count() / 1'000'000;  // truncated toward zero
}

}  // namespace

Play& ToApi(Play& play, const Time& now) {
  if (!play.temp_created_at.IsZero()) {
    play.milliseconds_ago = MillisecondsSince(play.temp_created_at, now);
  }
  // Runs after the temp branch, so with id 0 the client time wins: temp 11:59:58, client 11:00:00
  // and now 12:00:00 give 3600000, not 2000.
  if (!play.client_created_at.IsZero() && play.id == 0) {
    play.milliseconds_ago = MillisecondsSince(play.client_created_at, now);
  }
  return play;
}

Play_Image& ToApi(Play_Image& image) {
  std::string& name = image.filename;
  if (name.empty()) {
    name = ".";
    return image;
  }
  // Skips trailing slashes: for "a//b//" end is 3, erase leaves "a//b", the last slash is at 2,
  // and "b" remains; backslashes are not separators.
  size_t end = name.find_last_not_of('/');
  if (end == std::string::npos) {
    name = "/";
    return image;
  }
  name.erase(end + 1);
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return image;
}

apperrors::Status PlayNotFoundError() {
  return apperrors::Status::NotFound(std::string(kPlayNotFoundMessage));
}

bool IsPlayNotFoundError(const apperrors::Status& status) {
  return status.Is(apperrors::Code::kNotFound) && status.message() == kPlayNotFoundMessage;
}

}  // namespace models
