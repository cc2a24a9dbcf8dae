// Chain steps that belong to the HTTP API: the no-cache headers for chosen
// paths, the static files of a folder, and the desktop API's checks that a
// request is addressed to the loopback interface and comes from no page of
// another origin, and the guard of its routes that change state against
// the plain GETs a page of another site may make a browser send.
// Each step keeps no state between requests (the guard keeps only when it
// last logged); all are safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace routes {

// True when one of `paths`, read as a regular expression anchored at both
// ends, matches the whole of `path`. A listed text that is no valid
// expression matches nothing.
bool pathIsIncluded(const std::string& path, const std::vector<std::string>& paths);

// A step that sets Cache-Control "no-cache, no-store, must-revalidate",
// Pragma "no-cache" and Expires "0" when the request's path is included in
// `paths` (see pathIsIncluded), and then calls the rest of the chain.
net::Middleware DontCache(std::vector<std::string> paths);

// Serves the files under a folder (relative to the working directory when
// not absolute). GET and HEAD only; every other request, and every path
// that names nothing servable, goes on to the rest of the chain.
struct StaticHandler {
  std::string folder;
  std::string prefix;      // a path prefix that requests must carry; "" for none
  std::string index_file;  // served for a folder path ending in "/"

  // A regular file is answered by net::ServeFile (conditional and range
  // requests, HEAD); a folder named without a trailing "/" is answered 302
  // to the path with "/" added; a folder named with it is answered from its
  // index file when that is a regular file. Paths never reach above the
  // folder: ".." segments are resolved against the path's root.
  void ServeHTTP(net::ResponseWriter& w, net::Request& request, const net::Handler& next) const;
};

// A step that answers 403 (text/plain error form, nothing printed) unless
// the request's Host names the loopback interface: "localhost", "127.0.0.1"
// or "[::1]", with or without a port. It keeps web pages that a browser on
// this machine loads from another origin from reaching the desktop API
// through a rebound DNS name.
net::Middleware RequireLoopbackHost();

// A step that answers 403 (text/plain error form, nothing printed) unless
// the request's Origin is one the desktop API accepts
// (utils::DesktopOriginAllowed: none, its own, or a loopback name on one of
// its ports). A page of another site that a browser on this machine loads
// may send simple requests (a GET, a text/plain POST) without the browser
// asking the server first; they end here, before any handler runs.
net::Middleware RequireDesktopOrigin();

// True when a browser marks the request as sent for a page of another
// site and it carries no Origin the desktop API accepts: its
// Sec-Fetch-Site is there and neither "same-origin" nor "none". A browser
// sends no Origin with the GET of an image, a script or a link that a page
// of another site holds, but marks it "same-site" or "cross-site" (a page
// on another port of 127.0.0.1 gets "same-site", so that cannot count as
// the service's own). A request without fetch metadata (the desktop client,
// curl) is none of these.
bool FromAPageOfAnotherSite(const net::Request& request);

// True when the request says that a browser sent it on its own, ahead of
// any click: a prefetch or a prerender (any Sec-Purpose; Purpose naming
// prefetch or prerender; X-Moz: prefetch). A page of any origin may list
// a link in its speculation rules, and the browser then fetches it as a
// typed address ("Sec-Fetch-Site: none", no Origin).
bool IsSpeculative(const net::Request& request);

// True when a browser started the request on its own, for no page
// ("Sec-Fetch-Site: none"): a typed address, a bookmark, a link that
// another program (a mail or chat client, a PDF viewer) opens, a reload,
// or a redirect that such a navigation followed from a server anywhere.
// No header tells these apart.
bool StartedByTheBrowser(const net::Request& request);

// Marks the desktop routes that start, stop or switch something, which
// only the desktop client (no fetch metadata) and the service's own page
// call: the handler it returns answers a request FromAPageOfAnotherSite,
// StartedByTheBrowser or IsSpeculative 403 with RequireDesktopOrigin's
// text before `handler` runs, and serves every other request with
// `handler`. Refusals are logged, one line a minute at most for all the
// handlers of one guard. Safe for concurrent use; the
// handlers share the guard's state and may outlive it.
class StateChangeGuard {
 public:
  StateChangeGuard();
  net::Handler operator()(net::Handler handler) const;

 private:
  struct RefusalLog;
  std::shared_ptr<RefusalLog> log_;
};

// True when `host` (a Host header value) names the loopback interface.
bool IsLoopbackHost(std::string_view host);

}  // namespace routes
