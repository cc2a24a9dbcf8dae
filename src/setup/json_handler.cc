/*
 * Tags a response as JSON when the first Accept value contains "application/json", then always
 * continues the chain.
 */
#include "setup/json_handler.h"

namespace setup {

void jsonHandler(net::ResponseWriter& w, net::Request& request, const net::Handler& next) {
  if (request.headers.Get("Accept").find("application/json") != std::string::npos) {
    w.header().Set("Content-Type", "application/json");
  }
  next(w, request);
}

}  // namespace setup
