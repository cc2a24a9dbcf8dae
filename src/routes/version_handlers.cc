/*
 * Builds the JSON answers of the two version routes. VersionGet reads three stored texts from the
 * client's key/value storage, one through RetrieveDataContext and two directly. It turns any
 * failed read into "" and writes them after the configuration values and the installation
 * identifier. LatestVersionGet passes on the latest-version record, or an internal-error answer
 * when it cannot be had.
 */
#include "routes/version_handlers.h"

#include <string>

#include "config/config.h"
#include "contexts/local/retrieve_data/retrieve_data.h"
#include "setup/appsettings/appsettings.h"

namespace routes {
namespace {

// The stored value, or "" for a missing entry or a failed read: the version
// answer never fails on the client's storage.
std::string ValueOrEmpty(const apperrors::Result<models::LocalStorage>& entry) {
  // entry->value is read only after ok() holds, so a missing entry or a failed read yields "" and
  // never touches an absent value.
  return entry.ok() ? entry->value : std::string();
}

}  // namespace

void VersionGet(const RouteContext& ctx, net::ResponseWriter& w, net::Request&) {
  using contexts::local::retrieve_data::RetrieveDataContext;
  // The skip key's name comes from the update configuration and goes through the retrieve-data
  // context; the two vyn keys are read straight from storage by their literal names.
  const std::string skip_version =
      ValueOrEmpty(RetrieveDataContext{config::Update().SkipVersionKey, ctx.local_storage}.Run());
  const std::string vyn_version = ValueOrEmpty(ctx.local_storage.GetLocalStorage("vyn.version"));
  const std::string vyn_build = ValueOrEmpty(ctx.local_storage.GetLocalStorage("vyn.build"));

  models::JsonWriter json;
  json.BeginObject();
  json.Key("environment");
  json.String(config::EnvSpecific().EnvName);
  json.Key("version");
  json.String(config::Common().Version);
  json.Key("build");
  json.Int(config::Common().Build);
  json.Key("website");
  json.String(config::EnvSpecific().WebsiteUrl);
  json.Key("installationGuid");
  json.String(setup::appsettings::GetSystemIdentifier());
  json.Key("skipVersion");
  json.String(skip_version);
  json.Key("vynVersion");
  json.String(vyn_version);
  json.Key("vynBuild");
  json.String(vyn_build);
  json.Key("hostArch");
  // This value is the fixed text "amd64" on every host; nothing here detects the machine.
  json.String("amd64");
  json.EndObject();
  WriteJsonAnswer(w, 200, json);
}

void LatestVersionGet(const RouteContext& ctx, net::ResponseWriter& w, net::Request&) {
  auto latest = ctx.latest_version.GetLatestVersion();
  // Unlike VersionGet, this route does not hide a failure: the status becomes the internal-error
  // answer and the early return keeps the 200 from being written.
  if (!latest.ok()) {
    TriggerInternalErrorResponse(w, latest.status());
    return;
  }
  WriteJsonAnswer(w, 200, *latest);
}

}  // namespace routes
