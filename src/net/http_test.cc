/*
 * Checks the header, escaping and query helpers against worked inputs, and SameOriginOrNone
 * against Origin and Host pairs. Malformed escapes must fail in both decoders alike, and
 * QueryEscape output must decode back to its input through QueryUnescape.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include "net/websocket.h"

namespace net {
namespace {

// Add keeps both Set-Cookie values under differently cased names, while Set under another case
// replaces the field and leaves one value.
TEST(HeadersTest, NamesCompareCaseInsensitively) {
  Headers h;
  h.Add("Set-Cookie", "a");
  h.Add("set-cookie", "b");
  h.Set("Content-Type", "text/plain");
  EXPECT_EQ("a", h.Get("SET-COOKIE"));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), h.Values("Set-cookie"));
  EXPECT_TRUE(h.Has("content-type"));
  h.Set("CONTENT-TYPE", "application/json");
  EXPECT_EQ((std::vector<std::string>{"application/json"}), h.Values("Content-Type"));
  h.Del("set-COOKIE");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  EXPECT_EQ("", h.Get("Missing"));
}

TEST(EscapingTest, DecodeAndEscape) {
  struct Case {
    std::string in;
    bool path_ok;
    std::string path;
    bool query_ok;
    std::string query;
  };
  // Each case gives the input with the expected PercentDecode and QueryUnescape results; they
  // differ only on '+', as in "a%20b+c". Lowercase hex decodes like uppercase.
  const Case cases[] = {
      {"plain", true, "plain", true, "plain"},
      {"a%20b+c", true, "a b+c", true, "a b c"},
      {"%2Fx%2f", true, "/x/", true, "/x/"},
      {"%e2%82%ac", true, "\xe2\x82\xac", true, "\xe2\x82\xac"},
      {"bad%", false, "", false, ""},
      {"bad%2", false, "", false, ""},
      {"bad%zz", false, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    EXPECT_EQ(c.path_ok, PercentDecode(c.in, &out));
    if (c.path_ok) {
      EXPECT_EQ(c.path, out);
    }
    EXPECT_EQ(c.query_ok, QueryUnescape(c.in, &out));
    if (c.query_ok) {
      EXPECT_EQ(c.query, out);
    }
  }
  EXPECT_EQ("a+b%26c%3D%2F%C3%A9-_.~", QueryEscape("a b&c=/\xc3\xa9-_.~"));
  std::string round;
  // '+' and '%' are escaped as "%2B" and "%25", so the round trip returns them unchanged rather
  // than as a space or a broken escape.
  ASSERT_TRUE(QueryUnescape(QueryEscape("x y+z%"), &round));
  EXPECT_EQ("x y+z%", round);
}

TEST(RequestTest, QueryParameters) {
  Request r;
  // Holds a repeated name, an empty pair, a name without '=' and a malformed escape: the first "a"
  // wins, "bad" is dropped entirely, and "flag" has an empty value.
  r.raw_query = "a=1&b=x+y&a=2&&flag&bad=%zz&c=%2F";
  EXPECT_EQ("1", r.QueryValue("a"));
  EXPECT_EQ("x y", r.QueryValue("b"));
  EXPECT_EQ("/", r.QueryValue("c"));
  EXPECT_EQ("", r.QueryValue("bad"));
  EXPECT_EQ("", r.QueryValue("none"));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y"}, {"a", "2"}, {"flag", ""}, {"c", "/"}};
  EXPECT_EQ(want, r.QueryParams());
}

TEST(SameOriginOrNoneTest, ComparesHostAndPort) {
  struct Case {
    std::string origin;  // "" for none
    std::string host;
    bool tls;
    bool accepted;
  };
  const Case cases[] = {
      {"", "127.0.0.1:13060", false, true},
      {"http://127.0.0.1:13060", "127.0.0.1:13060", false, true},
      {"HTTP://LocalHost:13060", "localhost:13060", false, true},
      {"http://example.com", "example.com:80", false, true},
      {"https://example.com", "example.com", true, true},
      {"https://example.com:443", "example.com", true, true},
      {"http://example.com", "example.com", true, false},
      {"http://127.0.0.1", "127.0.0.1:13060", false, false},
      {"http://evil.com:13060", "127.0.0.1:13060", false, false},
      {"http://[::1]:8080", "[::1]:8080", false, true},
      {"null", "127.0.0.1:13060", false, false},
      {"file://", "127.0.0.1:13060", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " / " + c.host);
    Request r;
    r.host = c.host;
    r.tls = c.tls;
    if (!c.origin.empty()) r.headers.Set("Origin", c.origin);
    EXPECT_EQ(c.accepted, SameOriginOrNone(r));
  }
}

}  // namespace
}  // namespace net
