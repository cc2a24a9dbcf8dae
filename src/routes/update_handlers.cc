/*
 * Serves the LAN update routes. Every handler starts with a client check, reads form values from
 * the parsed request, and refuses with a logged 400 when a value is malformed or not newer.
 * Otherwise it hands the uploaded file part to a save function and answers 201. Newness is decided
 * by compareVersionsAndBuilds: against the running configuration for the program, and against two
 * local-storage entries for the package. The package route writes those entries only after the
 * file is stored, so a refused or failed upload leaves the held version as it was; the delete
 * route clears them and leaves the file.
 */
#include "routes/update_handlers.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "contexts/offline/save_update/save_update.h"
#include "logging/log.h"
#include "routes/decimal.h"
#include "routes/download_proxy.h"
#include "routes/lan_authentication.h"
#include "routes/request_form.h"
#include "services/media/path_service.h"

namespace routes {
namespace {

using contexts::offline::save_update::SaveAppUpdate;
using contexts::offline::save_update::SaveVYNUpdate;

// Local-storage keys for the held package version and build; the delete route clears the same two
// keys.
constexpr char kVynVersionKey[] = "vyn.version";
constexpr char kVynBuildKey[] = "vyn.build";
// The only architecture the program route accepts; an empty or absent "arch" is refused too.
constexpr char kAmd64[] = "amd64";

// Splits at every dot and always returns at least one part: "" gives {""}, "18.0.5" gives
// {"18","0","5"}, and "1." gives {"1",""}. The views point into the caller's text, which must
// outlive them.
std::vector<std::string_view> SplitDots(std::string_view version) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t dot = version.find('.');
    parts.push_back(version.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    version.remove_prefix(dot + 1);
  }
}

// The held build text as a single-precision number: an optional sign, then
// what a decimal or exponent form allows, nothing else; a number too large
// for single precision, an infinity or a NaN is no number.
apperrors::Result<float> ReadSinglePrecision(const std::string& text) {
  std::string_view digits = text;
  // from_chars takes no leading '+', so one is dropped here; a held "+7" then reads as 7, while
  // "++7" still fails.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  float value = 0;
  // from_chars also reads "inf" and "nan" and reports out-of-range for values too large for a
  // float; the checks below reject all of these, any trailing text such as "7x", and an empty or
  // '+'-only input.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      !std::isfinite(value)) {
    return apperrors::Status::InvalidArgument("parsing \"" + text + "\": not a number");
  }
  return value;
}

// The held build as a whole number: the number cut toward zero, 0 when it
// does not fit.
int64_t CutToInteger(float number) {
  // The negated test also catches NaN, for which every comparison is false. Below 9.2e18 in
  // magnitude the cast to int64_t is defined and cuts toward zero, so 7.9f gives 7 and -7.9f gives
  // -7.
  if (!(std::fabs(number) < 9.2e18f)) return 0;
  return static_cast<int64_t>(number);
}

// Logs `log_line` at error level, then answers 400 with `text`.
void Refuse(net::ResponseWriter& w, std::string_view log_line, std::string_view text) {
  // The log line is written before the answer, so each refusal is logged ahead of its 400.
  logging::Error(log_line);
  TriggerBadRequest(w, apperrors::Status::InvalidArgument(std::string(text)));
}

void AnswerSaved(net::ResponseWriter& w) {
  // 201 with {"success": ...} as one JSON line; both upload routes end here on success.
  WriteJsonLineAnswer(w, 201, Wrap("success", std::string(kFileSavedText)));
}

}  // namespace

int compareVersionsAndBuilds(std::string_view version1, std::string_view version2, int64_t build1,
                             int64_t build2) {
  const std::vector<std::string_view> parts1 = SplitDots(version1);
  const std::vector<std::string_view> parts2 = SplitDots(version2);
  // Only the shared parts are compared. "18" against "18.0" compares just 18 with 18 and lets the
  // builds decide, and "18.0.5" against "18.0" with equal builds gives 0.
  for (size_t i = 0; i < parts1.size() && i < parts2.size(); ++i) {
    // A part that ParseDecimal rejects, such as "x" or an empty part, counts 0, so "x.1" against
    // "0.0" is decided by 1 against 0.
    const int64_t a = ParseDecimal(parts1[i]).value_or(0);
    const int64_t b = ParseDecimal(parts2[i]).value_or(0);
    // The comparison is numeric, not textual: "18.10" beats "18.9" since 10 > 9.
    if (a != b) return a < b ? -1 : 1;
  }
  if (build1 != build2) return build1 < build2 ? -1 : 1;
  return 0;
}

void OfflineAppUpdatePost(const RouteContext&, net::ResponseWriter& w, net::Request& r) {
  // A refused client has already been answered, so nothing more is written.
  if (!CheckLanClient(w, r)) return;
  const RequestForm form = RequestForm::Parse(r);
  const std::string new_version = form.Value("new_version");
  const std::optional<int64_t> new_build = ParseDecimal(form.Value("new_build"));
  // The build is checked before the architecture, so a bad build sent with a wrong arch gets the
  // build refusal.
  if (!new_build) {
    return Refuse(w, "OfflineAppUpdatePost:build parsed incorrectly", kBuildNotParsedText);
  }
  if (form.Value("arch") != kAmd64) {
    return Refuse(w, "OfflineAppUpdatePost:Wrong architecture", kWrongArchitectureText);
  }
  const config::ConfigCommon& running = config::Common();
  // Only a strictly newer pair is taken: equal (0) or older (-1) is refused, as with 18.0 build
  // 3175 sent against itself.
  if (compareVersionsAndBuilds(new_version, running.Version, *new_build, running.Build) != 1) {
    return Refuse(w, "OfflineAppUpdatePost:Version not newer.", kVersionNotNewerText);
  }
  apperrors::Result<const multipart::FilePart*> part = form.File("file");
  if (!part.ok()) {
    return Refuse(w, std::string("OfflineAppUpdatePost:") + std::string(kExpectingFileText),
                  kExpectingFileText);
  }
  // A failure to open the spooled part takes the same 422 path as a failed save.
  apperrors::Result<multipart::FileReader> file = multipart::FileReader::Open((*part)->path);
  apperrors::Status saved = file.ok() ? SaveAppUpdate(*file) : file.status();
  if (!saved.ok()) {
    logging::Error("OfflineAppUpdatePost:", saved);
    TriggerUnprocessableRequest(w, saved);
    return;
  }
  AnswerSaved(w);
}

void OfflineVYNUpdatePost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckLanClient(w, r)) return;
  std::string held_version_text;
  // A failed read leaves the text empty, which later counts as no version held; it is logged, not
  // refused.
  if (auto entry = ctx.local_storage.GetLocalStorage(kVynVersionKey); entry.ok()) {
    held_version_text = entry->value;
  } else {
    logging::Error("localVYNVersionStorage error:", entry.status());
    logging::Error("localVYNVersionStorageString error", entry.status());
  }
  std::string held_build_text;
  if (auto entry = ctx.local_storage.GetLocalStorage(kVynBuildKey); entry.ok()) {
    held_build_text = entry->value;
  } else {
    logging::Error("localVYNBuildStorage error:", entry.status());
  }
  // An empty build text also fails to parse here and is logged. That case is replaced by build 1
  // below, so this 0 is used only for non-empty text that is not a number.
  float held_build_number = 0;
  if (apperrors::Result<float> number = ReadSinglePrecision(held_build_text); number.ok()) {
    held_build_number = *number;
  } else {
    logging::Error("localVYNBuildStorage error:", number.status());
  }

  const RequestForm form = RequestForm::Parse(r);
  const std::string new_version = form.Value("new_version");
  const std::string new_build_text = form.Value("new_build");
  // These two lines go to the error log on every request that passed the client check, before the
  // sent build is validated.
  logging::Error("newVersionNumber:", new_version, " localVYNVersion:", held_version_text);
  logging::Error("newBuildNumber:", new_build_text, " localVYNBuild:", held_build_number);

  const std::optional<int64_t> new_build = ParseDecimal(new_build_text);
  if (!new_build) {
    return Refuse(w,
                  "OfflineVYNUpdatePost error:New Build was not parsed correctly:not a base-10 "
                  "64-bit integer: " +
                      new_build_text,
                  kBuildNotParsedText);
  }
  // Empty covers both an absent entry and a failed read. With nothing held, the package is
  // compared with 1.0 build 1, so 1.0 build 2 is taken and 1.0 build 1 is not.
  const std::string held_version = held_version_text.empty() ? "1.0" : held_version_text;
  // A held "7.9" is cut to 7, so build 8 is newer and 7 is not; non-numeric text such as "seven"
  // gives 0, so any build above 0 wins.
  const int64_t held_build = held_build_text.empty() ? 1 : CutToInteger(held_build_number);
  if (compareVersionsAndBuilds(new_version, held_version, *new_build, held_build) != 1) {
    return Refuse(w, "OfflineVYNUpdatePost error:Version is not newer", kVersionNotNewerText);
  }
  apperrors::Result<const multipart::FilePart*> part = form.File("file");
  if (!part.ok()) {
    return Refuse(w, std::string("OfflineVYNUpdatePost error:") + std::string(kExpectingFileText),
                  kExpectingFileText);
  }
  apperrors::Result<multipart::FileReader> file = multipart::FileReader::Open((*part)->path);
  apperrors::Status saved = file.ok() ? SaveVYNUpdate(*file) : file.status();
  if (!saved.ok()) {
    logging::Error("OfflineVYNUpdatePost error:", saved);
    TriggerUnprocessableRequest(w, saved);
    return;
  }
  // The package is stored; a lost version write only makes the next upload
  // compare with an older one.
  ctx.local_storage.SetLocalStorage(kVynVersionKey, new_version).IgnoreError();
  // The build is stored as the sent text, for example "+7"; the next upload reads it back through
  // ReadSinglePrecision, which drops the sign.
  ctx.local_storage.SetLocalStorage(kVynBuildKey, new_build_text).IgnoreError();
  AnswerSaved(w);
}

void OfflineVYNAPKGet(const RouteContext&, net::ResponseWriter& w, net::Request& r) {
  // This route calls authenticateClient directly and writes its own log line and 401.
  if (!authenticateClient(r)) {
    logging::Error("NOT AUTHORIZED");
    TriggerDefaultUnauthorizedRequest(w);
    return;
  }
  // The header is set before the file is served, whatever name the package was uploaded under.
  w.header().Set("Content-Disposition", "attachment; filename=lorvanta_vyn.apk");
  if (apperrors::Status served = localFile(services::media::PathService().GetVynApkPath(), w, r);
      !served.ok()) {
    TriggerInternalErrorResponse(w, served);
  }
}

void OfflineVYNDelete(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckLanClient(w, r)) return;
  // Absent entries and failed deletes are ignored, so a repeated call still answers 204.
  ctx.local_storage.DeleteLocalStorage(kVynVersionKey).IgnoreError();
  ctx.local_storage.DeleteLocalStorage(kVynBuildKey).IgnoreError();
  w.WriteHeader(204);
}

}  // namespace routes
