// The request log step of the server chains (present only when web logging
// is switched on): one line per request through a logger of its own, plain
// key=value layout on standard error at debug level.
// RequestLogger and the step are safe for concurrent use.
#pragma once

#include <iostream>
#include <memory>
#include <set>
#include <string>

#include "concurrency/mutex.h"
#include "logging/log.h"
#include "net/http.h"

namespace setup {

// The request log's own logger: every line it is given is written, whole.
class RequestLogger {
 public:
  explicit RequestLogger(std::ostream& out = std::cerr);
  void Debug(logging::Fields fields, std::string message);

 private:
  concurrency::Mutex mu_;
  std::ostream* const out_ PT_GUARDED_BY(mu_);
  std::unique_ptr<logging::Formatter> formatter_ GUARDED_BY(mu_);
};

// Request targets (exactly as received) that the request log skips:
// "/status/pending_uploads" and "/status/network_status".
const std::set<std::string>& LoggerIgnoredRoutes();

// The message of every request log line.
inline constexpr char kRequestLogMessage[] = "Request served by the middleware chain";

// A step that calls the rest of the chain, then logs "status" (0 when
// nothing was written), "method", "request" (the target as received) and
// "took", unless the target is one of LoggerIgnoredRoutes.
net::Middleware requestLogHandler(std::shared_ptr<RequestLogger> logger);

}  // namespace setup
