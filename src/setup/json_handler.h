// The JSON content-type step of the server chains.
// Keeps no state; safe for concurrent use.
#pragma once

#include "net/http.h"

namespace setup {

// Sets Content-Type "application/json" when the first value of the
// request's Accept header contains "application/json", then calls the rest
// of the chain in every case (a later step may still replace the header).
void jsonHandler(net::ResponseWriter& w, net::Request& request, const net::Handler& next);

}  // namespace setup
