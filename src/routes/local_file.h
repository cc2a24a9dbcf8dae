// Serving a file of this machine to an HTTP client, as the media routes and
// the camera app package route do: its path as JSON for a client that asks
// for JSON, else the file itself by the standard file-serving rules.
// Safe for concurrent use; each call works on its one request and writer.
#pragma once

#include <string>

#include "apperrors/status.h"
#include "net/http.h"

namespace routes {

// Answers `r` from the file at `path`. When the file cannot be opened,
// returns the failure and writes nothing, so the caller answers. When the
// request's Accept holds "application/json": 200 {"file_path": the path made
// absolute, every "\" as "/"}. Otherwise the headers Content-Length (the
// file's size) and File-Path (`path` as given), then the file as
// net::ServeFile serves it: content type from the extension,
// Last-Modified, 304 for If-Modified-Since, byte ranges (206, the part's
// length as Content-Length).
apperrors::Status localFile(const std::string& path, net::ResponseWriter& w, const net::Request& r);

}  // namespace routes
