/*
 * Tests four pieces of the routes middleware: DontCache's no-cache headers on a list of path
 * patterns, whole-path matching in pathIsIncluded, StaticHandler serving a folder on disk, and
 * RequireLoopbackHost's check of the Host header. Each case runs a step or handler against a
 * RecordingWriter and a request built by MakeRequest. kNext is the shared next handler, so the
 * recorded status tells whether the code answered itself or passed the request on.
 * StaticHandlerTest builds a new temporary tree for each test, with one file placed above the
 * served folder, and removes the tree in TearDown.
 */
#include "routes/middleware.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "net/testing/recording_writer.h"

namespace routes {
namespace {

using net::testing::MakeRequest;
using net::testing::RecordingWriter;

// Answers with 299, a status used only here, so a 299 in the recording shows that the chain
// reached kNext instead of being answered by the step.
const net::Handler kNext = [](net::ResponseWriter& w, net::Request&) {
  w.WriteHeader(299);
  w.Write("next");
};

TEST(DontCache, SetsTheThreeHeadersOnTheListedPathsOnlyAndAlwaysCallsNext) {
  // The cases expect whole-path matching with the query ignored: "/?x=1" matches "/", but "//",
  // "/index.html" and "/x/assets/a.js" do not, and "/assets" fails "/assets/.*" because that
  // pattern requires the slash.
  net::Middleware step = DontCache({"/", "/assets/.*"});
  struct Case {
    std::string target;
    bool no_cache;
  } cases[] = {
      {"/", true},        {"/?x=1", true},        {"/index.html", false},
      {"//", false},      {"/assets/a.js", true}, {"/x/assets/a.js", false},
      {"/assets", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RecordingWriter w;
    net::Request r = MakeRequest("GET", c.target);
    step(w, r, kNext);
    // Listed or not, every path must reach kNext; the step only adds headers and never answers by
    // itself.
    EXPECT_EQ(w.status(), 299);
    const net::Headers& h = w.sent_headers();
    if (c.no_cache) {
      EXPECT_EQ(h.Get("Cache-Control"), "no-cache, no-store, must-revalidate");
      EXPECT_EQ(h.Get("Pragma"), "no-cache");
      EXPECT_EQ(h.Get("Expires"), "0");
    } else {
      // Has is checked instead of comparing Get with "", so a header sent with an empty value
      // would still fail these cases.
      EXPECT_FALSE(h.Has("Cache-Control"));
      EXPECT_FALSE(h.Has("Pragma"));
      EXPECT_FALSE(h.Has("Expires"));
    }
  }
}

// Matching is anchored at both ends: "/a" against "/" and "/ab" against "/a" fail, even though one
// string starts with the other.
TEST(PathIsIncluded, MatchesWholePathsOnly) {
  EXPECT_TRUE(pathIsIncluded("/", {"/"}));
  EXPECT_FALSE(pathIsIncluded("/a", {"/"}));
  EXPECT_TRUE(pathIsIncluded("/a", {"/b", "/a"}));
  EXPECT_FALSE(pathIsIncluded("/ab", {"/a"}));
  // A pattern that cannot compile gives false; if it threw instead, this test would fail.
  EXPECT_FALSE(pathIsIncluded("/a", {"("}));  // not a valid expression
}

class StaticHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing XXXXXX in place, so after the call tmpl holds the name of
    // the folder it created.
    char tmpl[] = "/tmp/lv-static-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    web_ = root_ + "/web";
    std::filesystem::create_directories(web_ + "/docs");
    std::filesystem::create_directories(web_ + "/empty");
    // The index name exists here but as a folder, so the handler must not treat it as the index
    // file and must call next.
    std::filesystem::create_directories(web_ + "/dirindex/index.html");
    Put(web_ + "/index.html", "<h1>root</h1>");
    Put(web_ + "/docs/index.html", "docs index");
    // The blank in the name checks that the request path "%20" is decoded before the file is
    // looked up.
    Put(web_ + "/docs/a b.txt", "spaced");
    // Sits in root_, one level above the served web_ folder, as the target of the ".." cases.
    Put(root_ + "/secret.txt", "outside");
    handler_ = StaticHandler{web_, "", "index.html"};
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static void Put(const std::string& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the handler reads it.
    std::ofstream(path, std::ios::binary) << text;
  }

  RecordingWriter Serve(const std::string& method, const std::string& target) {
    RecordingWriter w;
    net::Request r = MakeRequest(method, target);
    handler_.ServeHTTP(w, r, kNext);
    return w;
  }

  std::string root_, web_;
  StaticHandler handler_;
};

// Expected: a folder without its trailing slash gets 302 to the slashed path, with the query
// dropped; a folder with no regular index file, a missing file, and any method other than GET or
// HEAD all fall through to next.
TEST_F(StaticHandlerTest, AnswersFilesFoldersAndIndexesOrCallsNext) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string location;
  } cases[] = {
      {"GET", "/", 200, "<h1>root</h1>", ""},
      {"GET", "/index.html", 200, "<h1>root</h1>", ""},
      {"GET", "/docs", 302, "", "/docs/"},
      {"GET", "/docs?x=1", 302, "", "/docs/"},
      {"GET", "/docs/", 200, "docs index", ""},
      {"GET", "/docs/a%20b.txt", 200, "spaced", ""},
      {"GET", "/empty/", 299, "next", ""},     // no index file
      {"GET", "/dirindex/", 299, "next", ""},  // index is a folder
      {"GET", "/missing.txt", 299, "next", ""},
      {"POST", "/index.html", 299, "next", ""},
      {"DELETE", "/", 299, "next", ""},
      // ".." never leaves the folder.
      {"GET", "/../secret.txt", 299, "next", ""},
      {"GET", "/docs/../../secret.txt", 299, "next", ""},
      {"GET", "/docs/../index.html", 200, "<h1>root</h1>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RecordingWriter w = Serve(c.method, c.target);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.sent_headers().Get("Location"), c.location);
  }
}

// HEAD gets GET's status but no body bytes.
TEST_F(StaticHandlerTest, HeadAnswersWithoutBody) {
  RecordingWriter w = Serve("HEAD", "/index.html");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "");
}

TEST_F(StaticHandlerTest, PrefixMustStartThePath) {
  handler_.prefix = "/static";
  EXPECT_EQ(Serve("GET", "/static/index.html").body, "<h1>root</h1>");
  EXPECT_EQ(Serve("GET", "/index.html").status(), 299);
  // A plain textual prefix match is not enough: "/staticindex.html" begins with "/static" and
  // still falls through.
  EXPECT_EQ(Serve("GET", "/staticindex.html").status(), 299);
}

TEST(RequireLoopbackHost, AnswersOnlyRequestsAddressedToLoopback) {
  struct Case {
    std::string host;
    bool allowed;
  } cases[] = {
      {"localhost", true},
      {"localhost:13060", true},
      {"LocalHost:1", true},
      {"127.0.0.1", true},
      {"127.0.0.1:13060", true},
      {"[::1]", true},
      {"[::1]:13060", true},
      {"", false},
      {"evil.example", false},
      {"evil.example:13060", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"127.0.0.2", false},
      {"localhost:", true},
      {"localhost:80x", false},
      {"[::1]x", false},
      {"[::2]:1", false},
      {"::1", false},
      {"0.0.0.0:13060", false},
      {"192.168.1.5", false},
  };
  net::Middleware step = RequireLoopbackHost();
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    RecordingWriter w;
    net::Request r = MakeRequest("GET", "/", c.host);
    // For the empty case the header is removed, so the request carries no Host header at all
    // instead of an empty one.
    if (c.host.empty()) r.headers.Del("Host");
    ::testing::internal::CaptureStdout();
    step(w, r, kNext);
    // The step must print nothing to standard output, whether it accepts or refuses.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    if (c.allowed) {
      EXPECT_EQ(w.status(), 299);
    } else {
      // A refusal is a 403 plain-text answer with nosniff whose body ends in a newline.
      EXPECT_EQ(w.status(), 403);
      EXPECT_EQ(w.sent_headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.sent_headers().Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(w.body.back(), '\n');
    }
  }
}

}  // namespace
}  // namespace routes
