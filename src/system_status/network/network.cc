/*
 * Runs network.sh, which must print a JSON array or null of adapter objects. Each is decoded into
 * shNetworkStatus by the list overload of DecodeJson and mapped, in order, to a NetworkStatus.
 * Every adapter is marked enabled. Fields the script does not give stay at their defaults.
 */
#include "system_status/network/network.h"

#include "system_status/common/script_json.h"

namespace system_status::network {
namespace {

struct shNetworkStatus {
  std::string AdapterName, AdapterStatus, IPAddress, SubnetMask;
};

apperrors::Status DecodeJson(const nlohmann::json& j, shNetworkStatus& r) {
  // A lone object instead of an array fails in the list decoder before reaching here.
  RETURN_IF_ERROR(common::ExpectObject(j, "a network status"));
  RETURN_IF_ERROR(common::DecodeField(j, "adapter_name", r.AdapterName));
  RETURN_IF_ERROR(common::DecodeField(j, "adapter_status", r.AdapterStatus));
  RETURN_IF_ERROR(common::DecodeField(j, "ip_address", r.IPAddress));
  return common::DecodeField(j, "subnet_mask", r.SubnetMask);
}

apperrors::Result<std::vector<shNetworkStatus>> networkStatus() {
  std::vector<shNetworkStatus> r;
  RETURN_IF_ERROR(common::SHExec("network.sh", r));
  return r;
}

}  // namespace

apperrors::Result<std::vector<NetworkStatus>> GetNetworkStatus() {
  ASSIGN_OR_RETURN(std::vector<shNetworkStatus> sh, networkStatus());
  std::vector<NetworkStatus> out;
  out.reserve(sh.size());
  for (const auto& a : sh) {
    NetworkStatus n;
    n.AdapterName = a.AdapterName;
    n.AdapterEnabled = true;
    // Exact, case-sensitive match, so "inactive" or "Active" gives false.
    n.AdapterConnected = a.AdapterStatus == "active";
    n.IPAddress = a.IPAddress;
    n.SubnetMask = a.SubnetMask;
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace system_status::network
