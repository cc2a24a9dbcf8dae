// The network probe: the machine's network adapters, as the deployed
// script "network.sh" reports them.
// Stateless; safe for concurrent use (each call runs its own sh).
#pragma once

#include <string>
#include <vector>

#include "apperrors/status.h"
#include "models/fields.h"

namespace system_status::network {

struct NetworkStatus {
  std::string AdapterName;
  bool AdapterEnabled = false;
  bool AdapterConnected = false;
  std::string ServiceName;
  std::string DNSDomain;
  std::string IPAddress;
  std::string SubnetMask;
  std::string DefaultGateway;
  std::string DNSServer;
  bool DHCPEnabled = false;

  LV_VISIT_FIELDS(NetworkStatus, s, v) {
    v(models::FieldInfo{"AdapterName", "adapter_name", "-"}, s.AdapterName);
    v(models::FieldInfo{"AdapterEnabled", "adapter_enabled", "-"}, s.AdapterEnabled);
    v(models::FieldInfo{"AdapterConnected", "adapter_connected", "-"}, s.AdapterConnected);
    v(models::FieldInfo{"ServiceName", "service_name", "-"}, s.ServiceName);
    v(models::FieldInfo{"DNSDomain", "dns_domain", "-"}, s.DNSDomain);
    v(models::FieldInfo{"IPAddress", "ip_address", "-"}, s.IPAddress);
    v(models::FieldInfo{"SubnetMask", "subnet_mask", "-"}, s.SubnetMask);
    v(models::FieldInfo{"DefaultGateway", "default_gateway", "-"}, s.DefaultGateway);
    v(models::FieldInfo{"DNSServer", "dns_server", "-"}, s.DNSServer);
    v(models::FieldInfo{"DHCPEnabled", "dhcp_enabled", "-"}, s.DHCPEnabled);
  }
};

// Runs "network.sh": one entry per adapter, in the script's order, each
// enabled, connected when its status is "active". Fails with the script
// run's error or the decoding error.
apperrors::Result<std::vector<NetworkStatus>> GetNetworkStatus();

}  // namespace system_status::network
