/*
 * Serves the LAN host's heartbeat and device-list routes. A heartbeat first passes CheckReachable,
 * which tests for lanserver mode and then runs CheckLanClient. Its query then becomes a
 * CreateDeviceForm, which is given the signed-in team and the caller's address and recorded by
 * CreateDeviceContext. The answer reports the features and the event this host is currently
 * uploading. The device list turns the query's "clientCurrentDate" into a time with a strict
 * hand-written parser and passes that time to the registry, or the zero time when the date cannot
 * be read. The parser's helpers share one cursor, and each helper moves it only when it succeeds.
 */
#include "routes/lan_heartbeat_handlers.h"

#include <string>

#include "config/config.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "logging/log.h"
#include "queues/status/status.h"
#include "routes/decimal.h"
#include "services/device_registry.h"
#include "utils/client_address.h"

namespace routes {
namespace {

using contexts::offline::reachable::CreateDeviceContext;
using contexts::offline::reachable::CreateDeviceForm;

// The match is exact and case-sensitive, so "tRUE", " true" and the empty text all give false.
bool ParseFlag(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
         text == "True";
}

// `count` decimal digits at `pos`, advancing it; none when they are not
// all there.
std::optional<int> Digits(std::string_view text, size_t& pos, size_t count) {
  // The length is checked before any character is read, so a short text such as "201" with a count
  // of 4 returns none and is never read past its end.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // The cursor moves only after every digit has matched, so a failed read leaves it where it was.
  pos += count;
  return value;
}

bool Literal(std::string_view text, size_t& pos, std::string_view literal) {
  // substr stops at the end of the text, so a literal that would run past the end compares shorter
  // and fails.
  if (text.substr(pos, literal.size()) != literal) return false;
  pos += literal.size();
  return true;
}

// This is the Gregorian rule: 2016 and 2000 are leap years, while 1900 and 2017 are not.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be between 1 and 12. The caller tests the month's range before it calls this,
  // so kDays is only read at index 0 to 11.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Every failure returns the same InvalidArgument, which quotes the whole text.
apperrors::Result<models::Time> ReadClientCurrentDate(std::string_view text) {
  const auto refused = [&] {
    return apperrors::Status::InvalidArgument("clientCurrentDate \"" + std::string(text) +
                                              "\" is not a date of the form "
                                              "YYYY-MM-DD hh:mm:ss +0000");
  };
  size_t pos = 0;
  models::CivilTime c;
  const std::optional<int> year = Digits(text, pos, 4);
  if (!year || !Literal(text, pos, "-")) return refused();
  const std::optional<int> month = Digits(text, pos, 2);
  if (!month || !Literal(text, pos, "-")) return refused();
  const std::optional<int> day = Digits(text, pos, 2);
  if (!day || !Literal(text, pos, " ")) return refused();
  // One or two hour digits.
  std::optional<int> hour = Digits(text, pos, 1);
  if (!hour) return refused();
  size_t after_one = pos;
  // The second hour digit is read through a copy of the cursor, and the copy is kept only when a
  // digit is there. "19:" gives 1, then 19, while for "9:05" the cursor stays on the ':'.
  if (std::optional<int> second_digit = Digits(text, after_one, 1)) {
    hour = *hour * 10 + *second_digit;
    pos = after_one;
  }
  if (!Literal(text, pos, ":")) return refused();
  const std::optional<int> minute = Digits(text, pos, 2);
  if (!minute || !Literal(text, pos, ":")) return refused();
  const std::optional<int> second = Digits(text, pos, 2);
  // " +0000" must end the text, so a trailing space or an offset of "+0100" is refused.
  if (!second || !Literal(text, pos, " +0000") || pos != text.size()) return refused();
  // The form is checked first and the ranges after it. The month is tested before DaysIn is
  // called, and "2017-02-29" fails because 2017 has only 28 days in February.
  if (*month < 1 || *month > 12 || *day < 1 || *day > DaysIn(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return refused();
  }
  c.year = *year;
  c.month = *month;
  c.day = *day;
  c.hour = *hour;
  c.minute = *minute;
  c.second = *second;
  // An offset of 0 means the parsed fields are UTC.
  return models::Time::FromCivil(c, 0);
}

}  // namespace

std::optional<CreateDeviceForm> parseDeviceParamsFromRequest(const net::Request& r) {
  // Without a readable camera_id there is no form, so the heartbeat is still answered but nothing
  // is recorded.
  const std::optional<int64_t> camera_id = ParseDecimal(r.QueryValue("camera_id"));
  if (!camera_id) return std::nullopt;
  CreateDeviceForm form;
  form.camera_id = *camera_id;
  form.name = r.QueryValue("name");
  form.version = r.QueryValue("version");
  form.type = r.QueryValue("type");
  form.mode = r.QueryValue("mode");
  form.wifi = r.QueryValue("wifi");
  form.event_name = r.QueryValue("event_name");
  form.event_guid = r.QueryValue("event_guid");
  form.user_mode = r.QueryValue("user_mode");
  // Unreadable counts and angles become 0 instead of refusing the heartbeat.
  form.plays_to_upload = ParseDecimal(r.QueryValue("plays_to_upload")).value_or(0);
  form.on_record_screen = ParseFlag(r.QueryValue("on_record_screen"));
  form.angle_id = ParseDecimal(r.QueryValue("angle_id")).value_or(0);
  return form;
}

models::Time parseClientCurrentDate(std::string_view text) {
  apperrors::Result<models::Time> read = ReadClientCurrentDate(text);
  if (!read.ok()) {
    logging::Error(read.status().message());
    // On failure the caller receives the zero time and passes it to the registry unchanged.
    return models::Time();
  }
  return *read;
}

bool CheckReachable(net::ResponseWriter& w, const net::Request& r) {
  // The mode is tested before the team, so a host outside lanserver mode answers 404 even when the
  // TeamId header is valid.
  if (!current_user::ClientSettingsService().IsLanServerMode()) {
    TriggerNotFoundResponse(w, apperrors::Status::NotFound(std::string(kNotInHostModeText)));
    return false;
  }
  return CheckLanClient(w, r);
}

void OfflineReachableGet(const RouteContext&, net::ResponseWriter& w, net::Request& r) {
  if (!CheckReachable(w, r)) return;
  if (std::optional<CreateDeviceForm> form = parseDeviceParamsFromRequest(r)) {
    // The team and the address come from the session and the connection; the form never reads
    // "team_id" or "ip_address" from the query.
    form->team_id = current_user::GetProfile()->team_id;
    form->ip_address = utils::GetIPAddressFromRequest(r);
    apperrors::Result<models::Device> recorded = CreateDeviceContext(std::move(*form)).Go();
    if (!recorded.ok()) {
      // A refusal, such as a camera id of 0, answers 422 and writes no features.
      TriggerUnprocessableRequest(w, recorded.status());
      return;
    }
  }
  // This point is reached both after a device is recorded and when there was no form.
  const models::CurrentEvent uploading = queues::status::GetCurrentlyUploadingEvent();
  const models::Features features{config::CONFIG_FEATURES, uploading.guid, uploading.name};
  WriteJsonAnswer(w, 200, features);
}

void DevicesGet(const RouteContext&, net::ResponseWriter& w, net::Request& r) {
  // Unlike the heartbeat, the list runs only the TeamId check and skips the mode test.
  if (!CheckLanClient(w, r)) return;
  const models::Time client_time = parseClientCurrentDate(r.QueryValue("clientCurrentDate"));
  const models::Devices devices = services::Devices().Get(client_time);
  WriteJsonLineAnswer(w, 200, Wrap("devices", devices));
}

}  // namespace routes
