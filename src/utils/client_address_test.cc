/*
 * Table tests of GetIPAddressFromRequest over header order, item order, trimming, the case of
 * header names and the remote-address fallback. IsPrivateSubnet is tested at the edges of its
 * ranges.
 */
#include "utils/client_address.h"

#include <gtest/gtest.h>

#include "utils/ip_address.h"

namespace utils {
namespace {

// Builds a request from raw header pairs and a remote address by writing the list that
// headers.all() returns.
net::Request RequestWith(std::vector<std::pair<std::string, std::string>> headers,
                         std::string remote) {
  net::Request r;
  // Headers::Add lives with the server code; the test fills the fields the
  // same way a parsed request holds them.
  auto& fields = const_cast<std::vector<std::pair<std::string, std::string>>&>(r.headers.all());
  fields = std::move(headers);
  r.remote_address = std::move(remote);
  return r;
}

TEST(GetIPAddressFromRequestTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote;
    std::string want;
  };
  // Each expected value traces the code. Items are tried from the last one, and X-Forwarded-For is
  // used up before X-Real-Ip. An item with a port, or one that is no address, is skipped. A remote
  // address counts only as "host:port" with an IP host.
  const Case cases[] = {
      {"last public item first",
       {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}},
       "192.168.88.5:443",
       "203.0.113.7"},
      {"walks from the last item",
       {{"X-Forwarded-For", "198.51.100.1, 203.0.113.9"}},
       "",
       "203.0.113.9"},
      {"192.168/16 counts as public", {{"X-Forwarded-For", "192.168.1.20"}}, "", "192.168.1.20"},
      {"upper bound is outside the range",
       {{"X-Forwarded-For", "10.255.255.255"}},
       "",
       "10.255.255.255"},
      {"items are trimmed", {{"x-forwarded-for", "  203.0.113.7\t"}}, "", "203.0.113.7"},
      {"X-Real-Ip after X-Forwarded-For",
       {{"X-Forwarded-For", "10.0.0.1"}, {"X-Real-IP", "2001:db8::7"}},
       "",
       "2001:db8::7"},
      {"only private, loopback, link-local, broadcast",
       {{"X-Forwarded-For", "10.1.2.3, 127.0.0.1, 169.254.1.1, 255.255.255.255, 172.16.5.5"},
        {"X-Real-Ip", "100.64.0.1, fe80::1, ::1, 224.0.0.1, 0.0.0.0"}},
       "192.168.88.23:50123",
       "192.168.88.23"},
      {"garbage items are skipped",
       {{"X-Forwarded-For", "unknown, 203.0.113.7:80, ,"}},
       "[2001:db8::1]:8443",
       "2001:db8::1"},
      {"remote address without a port", {}, "192.168.88.23", ""},
      {"remote host not an address", {}, "host.example:80", ""},
      {"nothing at all", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, GetIPAddressFromRequest(RequestWith(c.headers, c.remote)));
  }
}

TEST(IsPrivateSubnetTest, RangesIncludeTheirFirstAddressAndExcludeTheirBound) {
  struct Case {
    const char* ip;
    bool is_private;
  };
  const Case cases[] = {
      {"10.0.0.0", true},        {"10.255.255.254", true},   {"10.255.255.255", false},
      {"100.64.0.0", true},      {"100.127.255.255", false}, {"100.63.255.255", false},
      {"172.16.0.0", true},      {"172.31.255.254", true},   {"172.31.255.255", false},
      {"192.0.0.0", true},       {"192.0.0.255", false},     {"198.18.0.0", true},
      {"198.19.255.255", false}, {"192.168.1.1", false},     {"8.8.8.8", false},
      {"::ffff:10.0.0.1", true}, {"fd00::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = ParseIp(c.ip);
    // ASSERT ends the row when the text itself does not parse, so a typo is not reported as a
    // range error.
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(c.is_private, IsPrivateSubnet(*ip));
  }
}

}  // namespace
}  // namespace utils
