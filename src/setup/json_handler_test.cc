/*
 * Tests the JSON step through a recording writer. A table of Accept header lines checks when
 * Content-Type becomes JSON, and a second test lets the next step overwrite it.
 */
#include "setup/json_handler.h"

#include <gtest/gtest.h>

#include "net/testing/recording_writer.h"

namespace setup {
namespace {

using net::testing::MakeRequest;
using net::testing::RecordingWriter;

TEST(JsonHandler, SetsJsonTypeWhenTheFirstAcceptValueNamesJson) {
  struct Case {
    std::vector<std::string> accept;  // one entry per Accept header line
    std::string want;
  } cases[] = {
      {{"application/json"}, "application/json"},
      {{"text/html, application/json;q=0.9"}, "application/json"},
      {{"text/html,application/json"}, "application/json"},
      {{"application/json-patch+json"}, "application/json"},  // contained anywhere
      {{"text/html"}, ""},
      {{}, ""},
      {{"text/html", "application/json"}, ""},  // only the first value counts
      {{"Application/JSON"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept.empty() ? "(none)" : c.accept[0]);
    RecordingWriter w;
    net::Request r = MakeRequest("GET", "/x");
    // Each entry adds one header line, and an empty entry list sends no Accept header. So the
    // two-line case shows that only the first line is matched, and "Application/JSON" shows that
    // matching is case-sensitive.
    for (const auto& v : c.accept) r.headers.Add("Accept", v);
    bool called = false;
    // The next step writes a body so that sent_headers shows the type the response went out with.
    // The called flag shows the chain continues whether or not JSON was set.
    jsonHandler(w, r, [&](net::ResponseWriter& w, net::Request&) {
      called = true;
      w.Write("{}");
    });
    EXPECT_TRUE(called);
    EXPECT_EQ(w.sent_headers().Get("Content-Type"), c.want);
  }
}

TEST(JsonHandler, ALaterStepMayReplaceTheType) {
  RecordingWriter w;
  net::Request r = MakeRequest("GET", "/x");
  r.headers.Set("Accept", "application/json");
  jsonHandler(w, r, [](net::ResponseWriter& w, net::Request&) {
    w.header().Set("Content-Type", "image/png");
    w.Write("png");
  });
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), "image/png");
}

}  // namespace
}  // namespace setup
