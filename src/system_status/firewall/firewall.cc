/*
 * Runs firewall.sh through SHExec and decodes its object into shFirewallStatus. The enabled flag
 * is matched by key, ignoring case. The result is reported as a single entry named Global.
 */
#include "system_status/firewall/firewall.h"

#include "system_status/common/script_json.h"

namespace system_status::firewall {
namespace {

struct shFirewallStatus {
  bool Enabled = false;
};

// SHExec calls DecodeJson unqualified, so argument-dependent lookup finds this overload next to
// the record.
apperrors::Status DecodeJson(const nlohmann::json& j, shFirewallStatus& r) {
  RETURN_IF_ERROR(common::ExpectObject(j, "the firewall status"));
  return common::DecodeField(j, "enabled", r.Enabled);
}

apperrors::Result<shFirewallStatus> firewallStatus() {
  shFirewallStatus r;
  RETURN_IF_ERROR(common::SHExec("firewall.sh", r));
  return r;
}

}  // namespace

apperrors::Result<std::vector<FirewallStatus>> GetFirewallStatus() {
  ASSIGN_OR_RETURN(shFirewallStatus sh, firewallStatus());
  return std::vector<FirewallStatus>{{"Global", sh.Enabled}};
}

}  // namespace system_status::firewall
