/*
 * Tests the LAN address logic using a ScriptedLister, which hands a chooser whatever interfaces or
 * failure the test sets. The steps check what Choose returns as that listing changes. Other tests
 * check CandidateAddresses' filtering and order, and that concurrent callers settle on one
 * address. The rest check that the real interface list has loopback and that
 * ScopedLocalIpForTesting objects nest.
 */
#include "utils/lan_address.h"

#include <gtest/gtest.h>

#include <thread>

namespace utils {
namespace {

using Interfaces = std::vector<NetworkInterface>;

NetworkInterface Up(std::string name, std::vector<std::string> addresses) {
  return {std::move(name), true, false, std::move(addresses)};
}

// A lister whose answer the test changes between calls.
class ScriptedLister {
 public:
  InterfaceLister lister() {
    // The lambda reads the members at each call, so Set and Fail between calls change what the
    // chooser sees. It captures this, so it must not outlive the ScriptedLister.
    return [this]() -> apperrors::Result<Interfaces> {
      if (!failure_.ok()) return failure_;
      return interfaces_;
    };
  }
  void Set(Interfaces interfaces) {
    interfaces_ = std::move(interfaces);
    // Set clears any failure, so a Fail lasts until the next Set.
    failure_ = apperrors::Status::Ok();
  }
  void Fail(apperrors::Status failure) { failure_ = std::move(failure); }

 private:
  Interfaces interfaces_;
  apperrors::Status failure_;
};

std::string Answer(const apperrors::Result<std::string>& r) {
  return r.ok() ? *r : "error: " + r.status().message();
}

TEST(CandidateAddressesTest, SkipsWhatIsNotAnUpNonLoopbackIpv4Address) {
  const Interfaces interfaces = {
      {"lo", true, true, {"127.0.0.1", "::1"}},
      {"down0", false, false, {"192.168.88.3"}},
      Up("eth0", {"192.168.88.20", "fe80::1", "0.0.0.0", "127.0.0.2"}),
      Up("wlan0", {"::ffff:192.168.88.9", "10.0.0.5", "192.168.88.100"}),
      Up("odd", {"not an address"}),
  };
  auto got = CandidateAddresses(interfaces);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(
      (std::vector<std::string>{"10.0.0.5", "192.168.88.100", "192.168.88.20", "192.168.88.9"}),
      *got);
  auto none = CandidateAddresses({{"lo", true, true, {"127.0.0.1"}}, Up("eth0", {"fe80::1"})});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ("No ip found", none.status().message());
}

// Each step changes the machine's interfaces, then asks for the address.
TEST(LanAddressChooserTest, KeepsTheChoiceWhilePresentElseTakesTheFirstInTextOrder) {
  struct Step {
    const char* name;
    Interfaces interfaces;
    std::string want;
  };
  // Traced: .10 sorts before .2, so step one picks .10. Once .10 is gone, .2 is picked and then
  // kept. The error step leaves .2 remembered, so step five keeps it over .1. A down interface
  // then hides .2, so .77 is picked and survives both the no-candidate error and the mapped-form
  // step.
  const Step steps[] = {
      {"first in text order",
       {Up("eth0", {"192.168.88.2"}), Up("eth1", {"192.168.88.10"})},
       "192.168.88.10"},
      {"choice gone: the other", {Up("eth0", {"192.168.88.2"})}, "192.168.88.2"},
      {"kept after the first is back",
       {Up("eth0", {"192.168.88.2"}), Up("eth1", {"192.168.88.10"})},
       "192.168.88.2"},
      {"only another network",
       {Up("eth0", {"10.0.0.5", "192.168.1.4"})},
       "error: No ip with mask 192.168.88.available"},
      {"choice back",
       {Up("eth0", {"10.0.0.5"}), Up("eth1", {"192.168.88.2", "192.168.88.1"})},
       "192.168.88.2"},
      {"choice on a down interface",
       {{"eth1", false, false, {"192.168.88.2"}}, Up("eth2", {"192.168.88.77"})},
       "192.168.88.77"},
      {"loopback and IPv6 only",
       {{"lo", true, true, {"127.0.0.1"}}, Up("eth0", {"fe80::2"})},
       "error: No ip found"},
      {"mapped form counts", {Up("eth0", {"::ffff:192.168.88.77"})}, "192.168.88.77"},
  };
  ScriptedLister machine;
  LanAddressChooser chooser(machine.lister());
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    machine.Set(s.interfaces);
    EXPECT_EQ(s.want, Answer(chooser.Choose()));
  }
  machine.Fail(apperrors::Status::Internal("getifaddrs: Cannot allocate memory"));
  EXPECT_EQ("error: getifaddrs: Cannot allocate memory", Answer(chooser.Choose()));
  // The lister failure left .77 remembered, so it wins over .1 even though .1 sorts first.
  machine.Set({Up("eth0", {"192.168.88.1"}), Up("eth1", {"192.168.88.77"})});
  EXPECT_EQ("192.168.88.77", Answer(chooser.Choose()));
}

TEST(LanAddressChooserTest, ConcurrentCallersAgree) {
  ScriptedLister machine;
  machine.Set({Up("eth0", {"192.168.88.30", "192.168.88.4"})});
  LanAddressChooser chooser(machine.lister());
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) seen[i] = Answer(chooser.Choose());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ("192.168.88.30", s);
}

TEST(ListNetworkInterfacesTest, ListsTheLoopbackInterface) {
  auto interfaces = ListNetworkInterfaces();
  ASSERT_TRUE(interfaces.ok()) << interfaces.status().message();
  bool found = false;
  for (const auto& i : *interfaces) {
    if (!i.loopback) continue;
    for (const auto& a : i.addresses) found = found || a == "127.0.0.1";
    EXPECT_TRUE(i.up);
  }
  EXPECT_TRUE(found);
  // The real machine: whatever it has, loopback is never chosen.
  auto ip = GetLocalIp();
  if (ip.ok()) {
    // Any address that comes back must carry the LAN prefix; a failure is allowed, since the
    // machine may have no LAN address.
    EXPECT_NE(std::string::npos, ip->find("192.168.88."));
  }
}

TEST(ScopedLocalIpForTestingTest, ReplacesTheLookupWhileItLivesAndNests) {
  // The real answer is taken first, so the test can check that ending both scoped objects restores
  // it.
  const auto real = GetLocalIp();
  {
    ScopedLocalIpForTesting outer(std::string("192.168.88.7"));
    EXPECT_EQ("192.168.88.7", GetLocalIp().value());
    {
      ScopedLocalIpForTesting inner([] {
        return apperrors::Result<std::string>(apperrors::Status::NotFound("No ip found"));
      });
      EXPECT_EQ("No ip found", GetLocalIp().status().message());
    }
    EXPECT_EQ("192.168.88.7", GetLocalIp().value());
  }
  const auto after = GetLocalIp();
  EXPECT_EQ(real.ok(), after.ok());
  if (real.ok() && after.ok()) {
    EXPECT_EQ(*real, *after);
  }
}

}  // namespace
}  // namespace utils
