// The compiled-in configuration: one constant record per concern, the two
// candidate port lists, the two chosen ports and the feature mask. There is
// one environment, "Production". Six addresses of outside services have
// compiled-in defaults that a deployment may override by environment
// variable (read once, on first use); nothing else is read from outside.
// All functions are safe for concurrent use. The chosen ports are written
// once each at start-up, before any task reads them.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace config {

struct ConfigEnvSpecific {
  std::string DBName;
  std::string APIUrl;      // ends in "/"; then Api.Prefix, "/" and the path
  std::string WebsiteUrl;  // ends in "/"
  std::string ImageCDN;    // plain HTTP, ends in "/"
  std::string VideoCDN;    // plain HTTP, ends in "/"
  std::string Encoder;     // exported unchanged as ENV_FFMPEG
  std::string EnvName;
  int TickInterval = 0;  // seconds, the revision clock's tick
  std::string RootDir;   // not read
  std::string LatestVersion;
};

struct ConfigCommon {
  std::string Version;
  int Build = 0;
  int SyncInterval = 0;  // not read
};

struct ConfigDatabase {
  std::string Host;
  int Port = 0;
};

struct ConfigLogging {
  std::string Level;  // matched exactly: "PANIC" ... "DEBUG"
  bool StackTrace = false;
  bool Web = false;  // the request log in both middleware chains
};

struct ConfigPath {
  std::string Video;
  std::string Image;
  std::string Export;
  std::string Update;
  std::string Preview;
  std::string VYNAPK;
  std::string Log;
};

struct ConfigUpdate {
  std::string SkipVersionKey;
};

struct ConfigDownload {
  int RetryDelay = 0;  // seconds
  int MaxRetryCount = 0;
};

struct ConfigUpload {
  int RetryDelay = 0;  // seconds
  int MaxRetryCount = 0;
  int MaxRetryCountClientMode = 0;
  int MinApiWaitTimeMs = 0;
  int MinFileWaitTimeMs = 0;
};

struct ConfigVideoBitrate {
  std::string Name;
  int Bitrate = 0;
};

struct ConfigVideo {
  std::vector<ConfigVideoBitrate> Bitrates;  // not read
  int CRFQuality = 0;                        // not read
  std::string Size;                          // not read
  int RetryDelay = 0;                        // seconds, the media delete queue's retry
};

struct ConfigApi {
  std::string Prefix;
  std::string SignIn;
  std::string SignOut;
  std::string Teams;
  std::string Cameras;
  std::string Profile;
  std::string ForgotPassword;
  std::string FootballEvents;
  std::string Plays;
  std::string Trades;
  std::string AwsCredentials;
  std::string ChangePassword;
  std::string ViewOnlyUser;
  std::string ViewOnlyUserChangePassword;
  std::string Roles;
  std::string Permissions;
  std::string Sports;
  std::string CodeTypes;
  std::string EventTypes;
  std::string Accounts;
  std::string Impersonations;
  std::string Devices;
  std::string Reachable;  // a whole plain HTTP address, not a path
};

// The records. Each is made on first use and never changes afterwards.
const ConfigEnvSpecific& EnvSpecific();
const ConfigCommon& Common();
const ConfigDatabase& Database();
const ConfigLogging& Logging();
const ConfigPath& Path();
const ConfigUpdate& Update();
const ConfigDownload& Download();
const ConfigUpload& Upload();
const ConfigVideo& Video();
const ConfigApi& Api();

// Environment variables by which a deployment overrides the addresses of
// outside services (tests point them at their fake peers).
inline constexpr char kApiUrlVar[] = "LORVANTA_API_URL";
inline constexpr char kWebsiteUrlVar[] = "LORVANTA_WEBSITE_URL";
inline constexpr char kImageCdnVar[] = "LORVANTA_IMAGE_CDN";
inline constexpr char kVideoCdnVar[] = "LORVANTA_VIDEO_CDN";
inline constexpr char kLatestVersionUrlVar[] = "LORVANTA_LATEST_VERSION_URL";
inline constexpr char kReachableUrlVar[] = "LORVANTA_REACHABLE_URL";

// Candidate ports, in order of preference.
inline constexpr std::array<int, 5> desktopServerPorts = {13060, 13070, 13080, 13090, 13100};
inline constexpr std::array<int, 5> lanServerPorts = {1306, 1307, 1308, 1309, 1310};

// The chosen ports: 0 until start-up sets them (once each, before any task
// reads them).
int GetDesktopServerPort();
void SetDesktopServerPort(int port);
int GetLanServerPort();
void SetLanServerPort(int port);

// The feature mask a LAN host returns in its Features; its bits carry no
// meaning here.
inline constexpr int CONFIG_FEATURES = 127;

namespace internal {
// The records as built from a variable lookup (null for an unset variable);
// EnvSpecific() and Api() use the process environment.
using Lookup = const char* (*)(const char* name);
ConfigEnvSpecific MakeEnvSpecific(Lookup lookup);
ConfigApi MakeApi(Lookup lookup);
}  // namespace internal

}  // namespace config
