// The probes against scripts in a temporary working directory.
#include <gtest/gtest.h>

#include "system_status/antivirus/antivirus.h"
#include "system_status/common/testing/script_dir.h"
#include "system_status/firewall/firewall.h"
#include "system_status/network/network.h"
#include "system_status/power/power.h"
#include "system_status/system/system.h"
#include "system_status/wifi/wifi.h"

namespace system_status {
namespace {

using common::testing::ScriptDir;

// A script that prints `json` exactly.
std::string Prints(const std::string& json) {
  // Single-quotes json for sh. Each quote inside it is written as close-quote, escaped quote,
  // reopen. printf '%s' then prints it exactly, with no newline added.
  std::string quoted = "'";
  for (char c : json) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return "printf '%s' " + quoted + "'\n";
}

// The CPU text is trimmed and loses its brand words and marks, then is joined to the speed with "
// @ ". The speed is not trimmed, as the two spaces after @ in the third case show. Empty inputs
// still give " @ ".
TEST(SystemProbeTest, CpuLosesBrandMarksAndGainsTheSpeed) {
  struct Case {
    std::string cpu, speed, want;
  };
  const Case cases[] = {
      {"Intel(R) Core(TM) i5-7200U CPU", "2.50GHz", "i5-7200U CPU @ 2.50GHz"},
      {"Intel Core i7", "3GHz", "i7 @ 3GHz"},
      {"  AMD Ryzen 5 3600 ", " 3.6GHz", "AMD Ryzen 5 3600 @  3.6GHz"},
      {"", "", " @ "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpu);
    // A new ScriptDir for each case, so only this case's system.sh is present.
    ScriptDir dir;
    dir.Write("system.sh",
              Prints("{\"os\":\" Debian 12 \",\"name\":\"coach-1\\n\",\"cpu\":\"" + c.cpu +
                     "\",\"speed\":\"" + c.speed + "\",\"ram\":\"8 GB\",\"extra\":1}\r\n"));
    auto s = system::GetSystemStatus();
    ASSERT_TRUE(s.ok()) << s.status().message();
    EXPECT_EQ(c.want, s->CPU);
    EXPECT_EQ("Debian 12", s->OS);
    EXPECT_EQ("coach-1", s->Name);
    EXPECT_EQ("8 GB", s->RAM);
  }
}

TEST(SystemProbeTest, FailuresAreReturned) {
  struct Case {
    const char* name;
    std::string body;  // empty: no script at all
    std::string error_start;
  };
  // A lone line feed is not stripped, so it reaches the parser as a parse error rather than Not
  // Available. In the "fails" case the JSON is valid but the exit 1 wins. An empty body writes no
  // script, so sh's exit is the error.
  const Case cases[] = {
      {"prints nothing", "true\n", "Not Available"},
      {"prints a line feed", "echo\n", "parse error"},
      {"not JSON", Prints("hello"), "parse error"},
      {"trailing garbage", Prints("{} x"), "parse error"},
      {"wrong kind", Prints("{\"os\":1}"), "json: cannot decode number into field \"os\""},
      {"not an object", Prints("[1]"), "json: cannot decode array"},
      {"fails", "echo '{}'; exit 1\n", "exit status 1"},
      {"missing", "", "exit status "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptDir dir;
    if (!c.body.empty()) dir.Write("system.sh", c.body);
    auto s = system::GetSystemStatus();
    ASSERT_FALSE(s.ok());
    // rfind at 0 checks only that the message starts with the expected text.
    EXPECT_EQ(0u, s.status().message().rfind(c.error_start, 0)) << s.status().message();
  }
}

TEST(SystemProbeTest, NullAndMissingKeysLeaveFieldsEmpty) {
  ScriptDir dir;
  // Null leaves OS empty, and the missing cpu and speed still give the joined " @ ".
  dir.Write("system.sh", Prints("{\"os\":null,\"name\":\"n\"}"));
  auto s = system::GetSystemStatus();
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ("", s->OS);
  EXPECT_EQ("n", s->Name);
  EXPECT_EQ(" @ ", s->CPU);
}

TEST(SystemProbeTest, KeysMatchExactlyFirstThenIgnoringLetterCase) {
  struct Case {
    const char* printed;
    const char* os;
    const char* name;
  };
  // Case-folded keys are found. An exact "os" beats a folded "oS". Of two folded matches, the
  // first taken wins. os_name is not os.
  const Case cases[] = {
      {R"({"OS":"Debian","Name":"coach-1"})", "Debian", "coach-1"},
      {R"({"oS":"folded","os":"exact"})", "exact", ""},
      {R"({"NAME":"first","Name":"second"})", "", "first"},
      {R"({"os_name":"other key","name":"escaped"})", "", "escaped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    ScriptDir dir;
    dir.Write("system.sh", Prints(c.printed));
    auto s = system::GetSystemStatus();
    ASSERT_TRUE(s.ok()) << s.status().message();
    EXPECT_EQ(c.os, s->OS);
    EXPECT_EQ(c.name, s->Name);
  }
  // A folded key of the wrong kind is an error like an exact one.
  ScriptDir dir;
  // "Enabled" folds to enabled, and a string there is a kind error.
  dir.Write("firewall.sh", Prints(R"({"Enabled":"yes"})"));
  EXPECT_FALSE(firewall::GetFirewallStatus().ok());
  dir.Write("firewall.sh", Prints(R"({"ENABLED":true})"));
  auto f = firewall::GetFirewallStatus();
  ASSERT_TRUE(f.ok()) << f.status().message();
  EXPECT_TRUE((*f)[0].Enabled);
}

TEST(WifiProbeTest, NameIsTrimmed) {
  ScriptDir dir;
  // Spaces and a tab around the name are trimmed.
  dir.Write("wifi.sh", Prints("{\"name\":\"  Sideline 5G \\t\"}\r\n"));
  auto w = wifi::GetWifiStatus();
  ASSERT_TRUE(w.ok()) << w.status().message();
  EXPECT_EQ("Sideline 5G", w->Name);
  // A boolean where text is wanted fails the probe.
  dir.Write("wifi.sh", Prints("{\"name\":false}"));
  EXPECT_FALSE(wifi::GetWifiStatus().ok());
}

TEST(FirewallProbeTest, OneEntryNamedGlobal) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    ScriptDir dir;
    dir.Write("firewall.sh",
              Prints(std::string("{\"enabled\":") + (enabled ? "true" : "false") + "}"));
    auto f = firewall::GetFirewallStatus();
    ASSERT_TRUE(f.ok()) << f.status().message();
    ASSERT_EQ(1u, f->size());
    EXPECT_EQ("Global", (*f)[0].Name);
    EXPECT_EQ(enabled, (*f)[0].Enabled);
  }
  ScriptDir dir;
  // A string for the flag is a kind error.
  dir.Write("firewall.sh", Prints("{\"enabled\":\"yes\"}"));
  EXPECT_FALSE(firewall::GetFirewallStatus().ok());
}

TEST(NetworkProbeTest, AdaptersInOrderOnlyActiveConnected) {
  ScriptDir dir;
  // Two adapters: the active one is connected, and inactive one is not. Both are enabled.
  dir.Write("network.sh",
            Prints("[{\"adapter_name\":\"eth0\",\"adapter_status\":\"active\",\"ip_address\":"
                   "\"192.168.88.5\",\"subnet_mask\":\"255.255.255.0\"},"
                   "{\"adapter_name\":\"wlan0\",\"adapter_status\":\"inactive\"}]\r\n"));
  auto n = network::GetNetworkStatus();
  ASSERT_TRUE(n.ok()) << n.status().message();
  ASSERT_EQ(2u, n->size());
  const auto& a = (*n)[0];
  EXPECT_EQ("eth0", a.AdapterName);
  EXPECT_TRUE(a.AdapterEnabled);
  EXPECT_TRUE(a.AdapterConnected);
  EXPECT_EQ("192.168.88.5", a.IPAddress);
  EXPECT_EQ("255.255.255.0", a.SubnetMask);
  EXPECT_EQ("", a.ServiceName);
  EXPECT_EQ("", a.DefaultGateway);
  EXPECT_FALSE(a.DHCPEnabled);
  EXPECT_EQ("wlan0", (*n)[1].AdapterName);
  EXPECT_TRUE((*n)[1].AdapterEnabled);
  EXPECT_FALSE((*n)[1].AdapterConnected);

  // An empty array and null both give an empty list.
  for (const char* empty : {"[]", "null"}) {
    SCOPED_TRACE(empty);
    dir.Write("network.sh", Prints(empty));
    auto e = network::GetNetworkStatus();
    ASSERT_TRUE(e.ok()) << e.status().message();
    EXPECT_TRUE(e->empty());
  }
  // A single object instead of a list fails.
  dir.Write("network.sh", Prints("{\"adapter_name\":\"eth0\"}"));
  EXPECT_FALSE(network::GetNetworkStatus().ok());
}

TEST(UnavailableProbesTest, FailAtOnce) {
  // Both probes give the same text without running anything.
  EXPECT_EQ("Not implemented on this arch", antivirus::GetAntiVirusStatus().status().message());
  EXPECT_EQ("Not implemented on this arch", power::GetPowerStatus().status().message());
}

TEST(DeployedScriptsTest, PrintWhatTheProbesDecode) {
  // The sample scripts shipped in the repository run on this machine.
  ScriptDir dir;
  // Copies the repository's scripts into the temporary folder. The test checks only that they run
  // and decode on this machine.
  std::filesystem::path shipped = std::filesystem::path(LV_SOURCE_DIR) / common::scriptsPath;
  for (const char* name : {"system.sh", "wifi.sh", "firewall.sh", "network.sh"}) {
    std::filesystem::copy_file(shipped / name, dir.root() / common::scriptsPath / name);
  }
  auto s = system::GetSystemStatus();
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_FALSE(s->OS.empty());
  EXPECT_NE(std::string::npos, s->CPU.find(" @ "));
  EXPECT_TRUE(wifi::GetWifiStatus().ok());
  EXPECT_TRUE(firewall::GetFirewallStatus().ok());
  auto n = network::GetNetworkStatus();
  ASSERT_TRUE(n.ok()) << n.status().message();
}

}  // namespace
}  // namespace system_status
