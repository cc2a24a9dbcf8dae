/*
 * Reads the wifi network name by running wifi.sh through common::SHExec into a raw record.
 * DecodeJson requires a JSON object with a "name" key, and GetWifiStatus returns that name with
 * surrounding white space removed.
 */
#include "system_status/wifi/wifi.h"

#include "system_status/common/script_json.h"

namespace system_status::wifi {
namespace {

struct shWifiStatus {
  std::string Name;
};

apperrors::Status DecodeJson(const nlohmann::json& j, shWifiStatus& r) {
  RETURN_IF_ERROR(common::ExpectObject(j, "the wifi status"));
  return common::DecodeField(j, "name", r.Name);
}

apperrors::Result<shWifiStatus> wifiStatus() {
  shWifiStatus r;
  RETURN_IF_ERROR(common::SHExec("wifi.sh", r));
  return r;
}

std::string TrimSpace(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  // Empty or all-blank input returns "" here, so the substr arithmetic below never works with
  // npos.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

apperrors::Result<WifiStatus> GetWifiStatus() {
  ASSIGN_OR_RETURN(shWifiStatus sh, wifiStatus());
  return WifiStatus{TrimSpace(sh.Name)};
}

}  // namespace system_status::wifi
