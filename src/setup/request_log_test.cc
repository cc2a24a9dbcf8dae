/*
 * Runs the request log step over a table of targets with a recording writer and a handler that
 * writes the case's status or nothing. For each case it checks whether a line was written and what
 * that line holds.
 */
#include "setup/request_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "net/testing/recording_writer.h"

namespace setup {
namespace {

using net::testing::MakeRequest;
using net::testing::RecordingWriter;
using ::testing::HasSubstr;

TEST(RequestLog, LogsEveryTargetButTheTwoIgnoredOnesExactly) {
  std::ostringstream out;
  auto logger = std::make_shared<RequestLogger>(out);
  net::Middleware step = requestLogHandler(logger);
  struct Case {
    std::string method, target;
    int status;  // 0: the handler writes nothing
    bool logged;
  } cases[] = {
      {"GET", "/status/pending_uploads", 200, false},
      {"GET", "/status/network_status", 200, false},
      {"GET", "/status/pending_uploads?x=1", 200, true},
      {"POST", "/plays", 201, true},
      {"GET", "/quiet", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Clears the shared stream so each case sees only the output of its own request.
    out.str("");
    RecordingWriter w;
    net::Request r = MakeRequest(c.method, c.target);
    step(w, r, [&](net::ResponseWriter& w, net::Request&) {
      // A status of 0 sends no header at all, and the step then logs "status=0".
      if (c.status != 0) w.WriteHeader(c.status);
    });
    if (!c.logged) {
      EXPECT_EQ(out.str(), "");
      continue;
    }
    const std::string line = out.str();
    EXPECT_THAT(line, HasSubstr("level=debug"));
    EXPECT_THAT(line, HasSubstr("method=" + c.method));
    EXPECT_THAT(line, HasSubstr("status=" + std::to_string(c.status)));
    EXPECT_THAT(line, HasSubstr("request="));
    // Matches the target without its leading slash, so "/plays" is found as "plays".
    EXPECT_THAT(line, HasSubstr(c.target.substr(1)));
    EXPECT_THAT(line, HasSubstr("took="));
    // Exactly one newline: each request yields one whole line.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
}

}  // namespace
}  // namespace setup
