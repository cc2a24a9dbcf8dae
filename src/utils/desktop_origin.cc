/*
 * Applies the shared origin check using the desktop API's configured ports.
 */
#include "utils/desktop_origin.h"

#include "config/config.h"
#include "net/websocket.h"

namespace utils {

bool DesktopOriginAllowed(const net::Request& request) {
  return net::OriginAllowed(request, config::desktopServerPorts);
}

}  // namespace utils
