/*
 * Builds the process-wide configuration records and keeps the two chosen server ports.
 * MakeEnvSpecific and MakeApi take a lookup function, so the six service addresses can come from
 * the process environment or from a test's table. The public accessors pass the getenv-based
 * ProcessLookup and cache each record in a function-local static. Most records are fixed literals.
 * The ports live in atomics that read 0 until start-up sets them.
 */
#include "config/config.h"

#include <atomic>
#include <cstdlib>

namespace config {
namespace {

// Compiled-in defaults of the outside services' addresses. The domain is a
// placeholder: a deployment names its own through the variables.
constexpr char kDefaultApiUrl[] = "https://api.lorvanta.example/";
constexpr char kDefaultWebsiteUrl[] = "https://www.lorvanta.example/";
constexpr char kDefaultImageCdn[] = "http://images.lorvanta.example/";
constexpr char kDefaultVideoCdn[] = "http://videos.lorvanta.example/";
constexpr char kDefaultLatestVersion[] =
    "https://downloads.lorvanta.example/installers/prod/latestVersion.txt";
constexpr char kDefaultReachable[] = "http://www.lorvanta.example/reachability.html";

// An unset variable (null) and a set but empty one both fall back to the default; for example
// LORVANTA_API_URL="" still yields kDefaultApiUrl.
std::string Override(internal::Lookup lookup, const char* name, const char* fallback) {
  const char* v = lookup(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

// std::getenv returns null for an unset variable, which Override turns into the compiled-in
// default.
const char* ProcessLookup(const char* name) { return std::getenv(name); }

// Written once each by start-up; atomics keep late readers well defined.
std::atomic<int> desktopServerPort{0};
std::atomic<int> lanServerPort{0};

}  // namespace

namespace internal {

// Only the four URL fields and LatestVersion consult the lookup. DBName, Encoder, EnvName,
// TickInterval and RootDir are the same whatever the environment holds.
ConfigEnvSpecific MakeEnvSpecific(Lookup lookup) {
  ConfigEnvSpecific c;
  c.DBName = "lorvanta";
  c.APIUrl = Override(lookup, kApiUrlVar, kDefaultApiUrl);
  c.WebsiteUrl = Override(lookup, kWebsiteUrlVar, kDefaultWebsiteUrl);
  c.ImageCDN = Override(lookup, kImageCdnVar, kDefaultImageCdn);
  c.VideoCDN = Override(lookup, kVideoCdnVar, kDefaultVideoCdn);
  c.Encoder = "lib/encoder/ffmpeg";
  c.EnvName = "Production";
  c.TickInterval = 1;
  c.RootDir = "";
  c.LatestVersion = Override(lookup, kLatestVersionUrlVar, kDefaultLatestVersion);
  return c;
}

// Every path here is fixed; only Reachable, a whole address, can be overridden.
ConfigApi MakeApi(Lookup lookup) {
  ConfigApi a;
  a.Prefix = "api";
  a.SignIn = "v1/verbose_sign_in";
  a.SignOut = "v1/sign_out";
  a.Teams = "v1/teams";
  a.Cameras = "v1/cameras";
  a.Profile = "v1/profile";
  a.ForgotPassword = "v1/forgot_password";
  a.FootballEvents = "v1/football_events";
  a.Plays = "v1/football_plays";
  a.Trades = "v1/football_event_trades";
  a.AwsCredentials = "v1/credentials";
  a.ChangePassword = "v1/profile/password";
  a.ViewOnlyUser = "v1/teams/{team_id}/view_only_users";
  a.ViewOnlyUserChangePassword = "v1/view_only_team_users/{team_user_id}/password";
  a.Roles = "v1/roles";
  a.Permissions = "v1/permissions";
  a.Sports = "v1/sports";
  a.CodeTypes = "v1/code_types";
  a.EventTypes = "v1/event_types";
  a.Accounts = "v1/accounts";
  a.Impersonations = "admin/verbose_impersonations";
  a.Devices = "devices";
  a.Reachable = Override(lookup, kReachableUrlVar, kDefaultReachable);
  return a;
}

}  // namespace internal

// Each record lives for the whole process (never destroyed, so that tasks
// still running at exit may read it).
const ConfigEnvSpecific& EnvSpecific() {
  // C++ initializes the static once, on the first call, even when threads race to it. So the
  // environment is read at that moment, and a variable set later has no effect on this process's
  // record.
  static const ConfigEnvSpecific* c =
      new ConfigEnvSpecific(internal::MakeEnvSpecific(&ProcessLookup));
  return *c;
}

const ConfigCommon& Common() {
  // Aggregate order: Version "18.0", Build 3175, SyncInterval 5.
  static const ConfigCommon* c = new ConfigCommon{"18.0", 3175, 5};
  return *c;
}

const ConfigDatabase& Database() {
  static const ConfigDatabase* c = new ConfigDatabase{"localhost", 27017};
  return *c;
}

const ConfigLogging& Logging() {
  static const ConfigLogging* c = new ConfigLogging{"INFO", false, false};
  return *c;
}

const ConfigPath& Path() {
  static const ConfigPath* c =
      new ConfigPath{"media", "media", "export", "update", "preview", "vyn", "logs"};
  return *c;
}

const ConfigUpdate& Update() {
  static const ConfigUpdate* c = new ConfigUpdate{"version.skip"};
  return *c;
}

const ConfigDownload& Download() {
  static const ConfigDownload* c = new ConfigDownload{3, 2};
  return *c;
}

const ConfigUpload& Upload() {
  // In declaration order: RetryDelay 5, MaxRetryCount 10, MaxRetryCountClientMode 3000,
  // MinApiWaitTimeMs 250, MinFileWaitTimeMs 250.
  static const ConfigUpload* c = new ConfigUpload{5, 10, 3000, 250, 250};
  return *c;
}

const ConfigVideo& Video() {
  // Two bitrates, CRFQuality 15, Size "1280x720", then RetryDelay 5 seconds.
  static const ConfigVideo* c = new ConfigVideo{{{"normal", 800}, {"hd", 800}}, 15, "1280x720", 5};
  return *c;
}

const ConfigApi& Api() {
  // Built once like EnvSpecific, so Reachable is also taken from the environment only on the first
  // call.
  static const ConfigApi* c = new ConfigApi(internal::MakeApi(&ProcessLookup));
  return *c;
}

int GetDesktopServerPort() { return desktopServerPort.load(); }
void SetDesktopServerPort(int port) { desktopServerPort.store(port); }
int GetLanServerPort() { return lanServerPort.load(); }
void SetLanServerPort(int port) { lanServerPort.store(port); }

}  // namespace config
