/*
 * Logs one debug line per served request: a middleware step times the rest of the chain, skips two
 * status routes, and hands the fields to RequestLogger. RequestLogger formats each line and writes
 * it to the stream under its mutex.
 */
#include "setup/request_log.h"

#include <chrono>

namespace setup {

RequestLogger::RequestLogger(std::ostream& out)
    : out_(&out), formatter_(logging::NewPlainFormatter()) {}

// The entry is built before the lock is taken, so only formatting and writing are serialized and
// lines from concurrent requests cannot interleave. A line the formatter fails on is dropped
// without any report.
void RequestLogger::Debug(logging::Fields fields, std::string message) {
  logging::Entry entry;
  entry.time = std::chrono::system_clock::now();
  entry.level = logging::Level::kDebug;
  entry.message = std::move(message);
  entry.fields = std::move(fields);
  concurrency::MutexLock lock(mu_);
  apperrors::Result<std::string> line = formatter_->Format(entry);
  if (line.ok()) *out_ << *line << std::flush;
}

const std::set<std::string>& LoggerIgnoredRoutes() {
  // Allocated once and never freed, so the set stays usable during static destruction.
  static const auto* routes =
      new std::set<std::string>{"/status/pending_uploads", "/status/network_status"};
  return *routes;
}

net::Middleware requestLogHandler(std::shared_ptr<RequestLogger> logger) {
  return [logger](net::ResponseWriter& w, net::Request& request, const net::Handler& next) {
    auto start = std::chrono::steady_clock::now();
    next(w, request);
    auto took = std::chrono::steady_clock::now() - start;
    // The check comes after next has run, so ignored routes are still served and timed and only
    // their line is skipped. The comparison is exact on the raw target, so
    // "/status/pending_uploads?x=1" is logged.
    if (LoggerIgnoredRoutes().count(request.target) != 0) return;
    logger->Debug(
        {{"status", logging::Value(int64_t{w.status()})},
         {"method", logging::V(request.method)},
         {"request", logging::V(request.target)},
         {"took", logging::Value(std::chrono::duration_cast<std::chrono::nanoseconds>(took))}},
        kRequestLogMessage);
  };
}

}  // namespace setup
