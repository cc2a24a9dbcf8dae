/*
 * Tests Router's matching, its 404 and 301 answers, its upload and head-check queries, and its
 * abort on bad templates, then exercises the routers built by NewDesktopRouter and NewLANRouter.
 * The RouterTest fixture registers a fixed table of routes whose handlers echo their own name and
 * the variables they saw, so each case's body shows which route ran and what it captured. Requests
 * come from MakeRequest and answers are recorded by RecordingWriter, whose status, body and sent
 * headers the cases compare.
 */
#include "routes/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/testing/recording_writer.h"
#include "routes/routers.h"

namespace routes {
namespace {

using net::testing::MakeRequest;
using net::testing::RecordingWriter;

// Each route answers with its own name and the variables it saw, so that a
// test can tell which route ran.
net::Handler Named(std::string name) {
  // Variables are appended in r.vars' iteration order; the download case expects file before
  // media.
  return [name](net::ResponseWriter& w, net::Request& r) {
    std::string text = name;
    for (const auto& [k, v] : r.vars) text += " " + k + "=" + v;
    w.Write(text);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  // Order matters here. The fixed stopUploadQueue route comes before the {eventGuid} ones, so GET
  // picks it, while PUT, which it does not list, falls through to put.
  RouterTest() {
    router_.Add({"POST"}, "/sign_in", Named("sign_in"));
    router_.Add({"GET"}, "/sports/{sportID:[0-9]+}/event_types", Named("event_types"));
    router_.Add({"GET"}, "/football_events/stopUploadQueue", Named("stop"));
    router_.Add({"GET"}, "/football_events", Named("index"));
    router_.Add({"GET"}, "/football_events/{eventGuid}", Named("show"));
    router_.Add({"PUT"}, "/football_events/{eventGuid}", Named("put"));
    router_.Add({"GET", "HEAD"}, "/football_events/{eventGuid}/plays", Named("plays"));
    router_.Add({"POST"}, "/football_events/{eventGuid}/plays", Named("play_post"));
    // {file:.*} may span slashes and may be empty, as the "/download/videos/" case shows.
    router_.Add({"GET", "HEAD"}, "/download/{media}/{file:.*}", Named("download"));
    router_.Add({"DELETE"}, "/storage/{key}", Named("delete_key"));
    router_.Add({"DELETE"}, "/storage", Named("delete_all"));
    // The counted repeat {4} inside the variable exercises the brace balancing in
    // TemplateToExpression.
    router_.Add({"GET"}, "/years/{year:[0-9]{4}}", Named("year"));
  }

  RecordingWriter Serve(const std::string& method, const std::string& target) {
    RecordingWriter w;
    net::Request r = MakeRequest(method, target);
    router_.ServeHTTP(w, r);
    return w;
  }

  Router router_;
};

// Each case names the route the router must pick, with the variables it must capture, in the
// echoed body.
TEST_F(RouterTest, FirstMatchingRouteInOrderRunsWithItsVariables) {
  struct Case {
    std::string method, target, want;
  } cases[] = {
      {"POST", "/sign_in", "sign_in"},
      {"GET", "/sports/12/event_types", "event_types sportID=12"},
      {"GET", "/football_events/stopUploadQueue", "stop"},
      {"PUT", "/football_events/stopUploadQueue", "put eventGuid=stopUploadQueue"},
      {"GET", "/football_events/recording", "show eventGuid=recording"},
      {"GET", "/football_events", "index"},
      {"HEAD", "/football_events/e1/plays", "plays eventGuid=e1"},
      {"POST", "/football_events/e1/plays", "play_post eventGuid=e1"},
      {"GET", "/download/videos/a/b/c.mp4", "download file=a/b/c.mp4 media=videos"},
      {"GET", "/download/videos/", "download file= media=videos"},
      {"DELETE", "/storage/k1", "delete_key key=k1"},
      {"DELETE", "/storage", "delete_all"},
      {"GET", "/years/2024", "year year=2024"},
      // A variable takes the decoded path.
      {"GET", "/football_events/a%20b", "show eventGuid=a b"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels any failure with the method and target of the case that failed.
    SCOPED_TRACE(c.method + " " + c.target);
    RecordingWriter w = Serve(c.method, c.target);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body, c.want);
  }
}

// Each case misses for a different reason: an unknown path, a method the route does not list, a
// trailing slash, a segment the variable's expression rejects, or two segments given to a
// one-segment {name}.
TEST_F(RouterTest, UnservedPathOrMethodIsAnswered404InTheErrorForm) {
  struct Case {
    std::string method, target;
  } cases[] =
      {
          {"GET", "/nowhere"},
          {"HEAD", "/football_events"},  // HEAD on a GET-only route
          {"PATCH", "/football_events"},
          {"GET", "/football_events/"},  // no tolerance for a trailing "/"
          {"DELETE", "/storage/"},
          {"GET", "/sports/abc/event_types"},
          {"GET", "/years/20245"},
          {"GET", "/sign_in"},
          {"GET", "/football_events/a/b"},  // {name} takes one segment only
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RecordingWriter w = Serve(c.method, c.target);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body, "404 page not found\n");
    // The 404 answer is plain text with nosniff, checked through the headers actually sent.
    EXPECT_EQ(w.sent_headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sent_headers().Get("X-Content-Type-Options"), "nosniff");
  }
}

// Per these cases, doubled slashes collapse, "." is dropped, and ".." is resolved without rising
// above the root. A trailing slash survives only when the target ends in one, and the query is
// appended to the Location unchanged.
TEST_F(RouterTest, PathNotInCleanFormIsRedirected301WithItsQuery) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"//football_events", "/football_events"},
      {"/football_events//e1", "/football_events/e1"},
      {"/football_events/./e1", "/football_events/e1"},
      {"/football_events/x/../e1?a=1&b=2", "/football_events/e1?a=1&b=2"},
      {"/../../etc", "/etc"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a%20b//c", "/a%20b/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RecordingWriter w = Serve("GET", c.target);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.sent_headers().Get("Location"), c.location);
    // A redirect carries no body.
    EXPECT_EQ(w.body, "");
  }
}

TEST_F(RouterTest, OnlyUploadRoutesTakeUploads) {
  // Added after the fixture's routes, these two are tried last. Only POST on the upload template,
  // with a clean path, counts as an upload.
  router_.AddUpload({"POST"}, "/football_plays/{playGuid}/source_videos", Named("upload"));
  router_.Add({"POST"}, "/football_plays/{playGuid}/videos", Named("json"));
  const struct {
    std::string method, target;
    bool want;
  } kCases[] = {
      {"POST", "/football_plays/p-1/source_videos", true},
      {"PUT", "/football_plays/p-1/source_videos", false},
      {"POST", "/football_plays/p-1/videos", false},
      {"POST", "/football_plays//source_videos", false},
      {"POST", "/football_plays/p-1/../p-1/source_videos", false},
      {"POST", "/sign_in", false},
      {"POST", "/nothing", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // TakesUpload reads only the method and path, so a request with no body is enough.
    EXPECT_EQ(c.want, router_.TakesUpload(MakeRequest(c.method, c.target)));
  }
  // The upload flag changes nothing about dispatch: the handler runs and receives its variables as
  // usual.
  EXPECT_EQ("upload playGuid=p-1", Serve("POST", "/football_plays/p-1/source_videos").body)
      << "an upload route is served as any other";
}

TEST(RouterDeathTest, MalformedTemplateEndsTheProcess) {
  Router router;
  // EXPECT_DEATH runs each Add in a child process that must die with a message containing the
  // given text.
  EXPECT_DEATH(router.Add({"GET"}, "/a/{id", Named("x")), "unbalanced");
  // Here the braces balance, so the failure comes from RE2 rejecting "[0-9" and is reported under
  // the generic "route template" prefix.
  EXPECT_DEATH(router.Add({"GET"}, "/a/{id:[0-9}", Named("x")), "route template");
  EXPECT_DEATH(router.Add({"GET"}, "/a/{id}/{id}", Named("x")), "repeated");
}

TEST(Routers, NewRoutersServeNoRouteYet) {
  auto desktop = NewDesktopRouter();
  auto lan = NewLANRouter();
  for (Router* router : {desktop.get(), lan.get()}) {
    RecordingWriter w;
    // Both routers must answer 404 to GET /lan/reachable.
    net::Request r = MakeRequest("GET", "/lan/reachable");
    router->ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 404);
  }
}

TEST(Routers, TheLanRouterTakesTheUpdateFilesAsUploads) {
  auto lan = NewLANRouter();
  const struct {
    std::string method, target;
    bool want;
  } kCases[] = {
      {"POST", "/lan/app_update", true}, {"POST", "/lan/vyn_update", true},
      {"GET", "/lan/vyn_update", false}, {"DELETE", "/lan/vyn_update", false},
      {"GET", "/lan/reachable", false},  {"POST", "/lan/app_update/", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(c.want, lan->TakesUpload(MakeRequest(c.method, c.target)));
  }
}

// The routers run a route's session or TeamId check on the head alone, as
// the server does before it reads a body; routes without one, and requests
// no route serves, are left for ServeHTTP.
TEST(Routers, GuardedRoutesCheckTheHeadBeforeTheBody) {
  auto desktop = NewDesktopRouter();
  auto lan = NewLANRouter();
  // The LAN refusal text; desktop refusals read "Missing Authentication" instead.
  const std::string refused = "You are not authorized to access this resource.\n";
  const struct {
    Router* router;
    std::string method, target;
    int status;  // 0: not answered
    std::string body;
  } kCases[] = {
      {lan.get(), "POST", "/lan/app_update", 401, refused},
      {lan.get(), "POST", "/lan/vyn_update", 401, refused},
      {lan.get(), "POST", "/lan/preview", 401, refused},
      {lan.get(), "POST", "/lan/football_plays/p/source_videos", 401, refused},
      {lan.get(), "POST", "/lan/football_plays/p/source_images", 401, refused},
      {lan.get(), "POST", "/lan/football_plays/p/videos", 401, refused},
      {lan.get(), "PATCH", "/lan/football_plays/p", 401, refused},
      {lan.get(), "PUT", "/lan/football_events/e", 401, refused},
      {lan.get(), "POST", "/lan/teams/1/football_events", 401, refused},
      {lan.get(), "GET", "/lan/log", 401, refused},
      {lan.get(), "GET", "/lan/version", 0, ""},
      {lan.get(), "POST", "/lan/app_update/", 0, ""},
      {desktop.get(), "POST", "/football_plays/p/videos", 401, "Missing Authentication\n"},
      {desktop.get(), "POST", "/football_events/e/plays", 401, "Missing Authentication\n"},
      {desktop.get(), "POST", "/football_events", 401, "Missing Authentication\n"},
      {desktop.get(), "PUT", "/trades/7/accept", 401, "Missing Authentication\n"},
      {desktop.get(), "POST", "/change_password", 401, "Missing Authentication\n"},
      {desktop.get(), "POST", "/sign_in", 0, ""},
      {desktop.get(), "POST", "/user_settings", 0, ""},
      {desktop.get(), "POST", "/new_storage", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ::testing::internal::CaptureStdout();
    RecordingWriter w;
    // CheckHead gets only the head. Anything written to standard output meanwhile is captured and
    // discarded.
    c.router->CheckHead(w, MakeRequest(c.method, c.target));
    (void)::testing::internal::GetCapturedStdout();
    // A status of 0 means the writer recorded no answer, which is what routes without a check
    // expect.
    EXPECT_EQ(c.status, w.status());
    EXPECT_EQ(c.body, w.body);
  }
}

TEST(Routers, TheDesktopRouterServesTheStorageRoutes) {
  auto desktop = NewDesktopRouter();
  // A body that is not JSON is refused by the storage handlers themselves
  // before any database work, so reaching them shows the registration.
  for (const auto& [method, path] :
       {std::pair{"POST", "/new_storage"}, std::pair{"POST", "/storage"},
        std::pair{"DELETE", "/storage"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    ::testing::internal::CaptureStdout();
    RecordingWriter w;
    net::Request r = MakeRequest(method, path);
    r.body = "not json";
    desktop->ServeHTTP(w, r);
    (void)::testing::internal::GetCapturedStdout();
    // A 422 rather than a 404 shows that a route served this method and path.
    EXPECT_EQ(w.status(), 422);
  }
  RecordingWriter w;
  net::Request r = MakeRequest("DELETE", "/storage/");
  desktop->ServeHTTP(w, r);
  // With a trailing slash, no desktop route matches, so the answer is 404.
  EXPECT_EQ(w.status(), 404);
}

}  // namespace
}  // namespace routes
