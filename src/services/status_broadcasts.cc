#include <unistd.h>

#include <climits>
#include <string>

#include "config/config.h"
#include "models/devices.h"
#include "models/json_writer.h"
#include "repos/socket/socket_service.h"
#include "services/timed_functions.h"
#include "system_status/wifi/wifi.h"
#include "utils/lan_address.h"

namespace services {
namespace {

using repos::socket::Info;
using repos::socket::SocketService;

// The operating system's host name; "" when it cannot be read.
std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

}  // namespace

void BroadcastLocalIp() {
  auto ip = utils::GetLocalIp();
  if (!ip.ok()) {
    SocketService{}.CreateMessageAndSend("localIp", Info::None(), "", false, true);
    return;
  }
  models::JsonWriter w;
  w.BeginObject();
  w.Key("hostName");
  w.String(HostName());
  w.Key("localIp");
  w.String(*ip);
  w.Key("localPort");
  w.Int(config::GetLanServerPort());
  w.EndObject();
  SocketService{}.CreateMessageAndSend("localIp", Info::Json(w.Take()), "", false, false);
}

void BroadcastRemoteIp() {
  // Sent only in "lanclient" mode with known LAN client settings; both come
  // with the local store's settings, which this build does not hold yet.
}

void BroadcastFeatures() {
  // The LAN host's last answer is kept by the online status, which is not
  // built yet; until then this is the all-zero record, the one sent before
  // the first answer and after a failed heartbeat.
  SocketService{}.CreateMessageAndSend("features", Info::Of(models::Features{}), "", false, false);
}

void BroadcastWifi() {
  auto status = system_status::wifi::GetWifiStatus();
  if (!status.ok()) {
    SocketService{}.CreateMessageAndSend("wifi", Info::None(), "", false, true);
    return;
  }
  SocketService{}.CreateMessageAndSend("wifi", Info::Of(*status), "", false, false);
}

}  // namespace services
