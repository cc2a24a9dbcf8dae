// The simulated coaching network of the LAN process tests: instances of the
// testing program, each in a network namespace of its own with its own
// database server, joined by veth pairs or by one bridge in a namespace of
// its own (192.168.88.0/24 inside the namespaces only); the signed-in
// profile and settings they start from; a camera app's heartbeat; and the
// reads of their desktop and LAN APIs and media trees that the tests poll.
// Not safe for concurrent use; one LanNetwork per test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apperrors/status.h"
#include "main/testing/service_instance.h"

namespace main_testing::lan {

inline constexpr int64_t kTeam = 12;
inline constexpr char kTeamGuid[] = "team-guid";
inline constexpr char kEmail[] = "coach@example.com";
inline constexpr char kSessionToken[] = "session-token";
inline constexpr char kDesktop[] = "http://127.0.0.1:13060";
// The LAN API as the instance itself reaches it (its certificate names
// localhost).
inline constexpr char kOwnLan[] = "https://localhost:1306";
inline constexpr char kLanPort[] = "1306";
// Announce every 300 ms; a host counts for 2 s; switch after 1 s offline.
inline constexpr char kTimings[] = "300,2000,1000";
inline constexpr std::chrono::seconds kStartTimeout{60};
// A bound for every wait on the network: generous on a loaded machine.
inline constexpr std::chrono::seconds kNetworkBound{60};

// Runs `command` through the shell, its output discarded; its exit status.
int Shell(const std::string& command);

// Polls `done` every 100 ms until it holds or `bound` has passed; whether
// it held (asked once more at the end).
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = kNetworkBound);

// A 64-bit integer in canonical extended JSON.
std::string Long(int64_t v);

// The team's client settings of a LAN host, and of a LAN client with the
// given host address and port (both text, as the desktop client sends
// them) that finds its host itself when `find_automatically` is on.
nlohmann::json LanServerSettings();
nlohmann::json LanClientSettings(const std::string& ip, const std::string& port,
                                 bool find_automatically);

// Stores a signed-in profile of team kTeam (session kEmail/kSessionToken)
// with the team's client settings `settings`, and this machine registered
// as camera `camera_id` when it is not 0.
apperrors::Status SeedSignedIn(ServiceInstance& service, const nlohmann::json& settings,
                               int64_t camera_id = 0);

// Deploys one LAN certificate on every machine, as the product ships it:
// `from`'s, copied to the others.
void ShareCertificate(ServiceInstance& from, const std::vector<ServiceInstance*>& to);

// Starts the testing program with kTimings and no proxy between the
// simulated machines (and `env` added to its environment), and waits until
// its desktop API answers; the error names what did not come (with the
// program's standard error).
apperrors::Status StartInstance(ServiceInstance& service,
                                const std::map<std::string, std::string>& env = {});

// Whether every namespace could be made (they need root).
bool NamespacesMade(const std::vector<const NetNamespace*>& all);

// The cables and the bridge. Device names carry the test process's id.
class LanNetwork {
 public:
  LanNetwork();
  ~LanNetwork();
  LanNetwork(const LanNetwork&) = delete;
  LanNetwork& operator=(const LanNetwork&) = delete;

  // The bridge's own namespace (made on construction, bridged on the
  // first Attach).
  const NetNamespace& bridge_ns() const { return *bridge_; }
  // Plugs `ns` into the bridge with `address`/24 and the LAN's broadcast
  // address, up; the device takes a name ending in `label`.
  apperrors::Status Attach(const NetNamespace& ns, const std::string& address,
                           const std::string& label);
  // One cable between two machines, each end with its address.
  apperrors::Status JoinByVeth(const NetNamespace& a, const std::string& address_a,
                               const NetNamespace& b, const std::string& address_b);
  // Gives `ns`'s LAN device `to` instead of `from` (removed first: removing
  // a primary address takes a second one of the same subnet with it).
  apperrors::Status MoveAddress(const NetNamespace& ns, const std::string& from,
                                const std::string& to);

 private:
  apperrors::Status Up(const NetNamespace& ns, const std::string& device,
                       const std::string& address);

  std::unique_ptr<NetNamespace> bridge_;
  const std::string tag_;
  bool bridged_ = false;
  std::map<std::string, std::string> devices_;  // namespace name to its LAN device
};

// A camera app on the LAN: a machine of its own with an address on the
// bridge and no service, sending the reachability heartbeat that carries
// its device record to a host.
class CameraApp {
 public:
  CameraApp(LanNetwork& network, std::string address);
  bool ok() const { return ns_.ok() && attached_.ok(); }
  const apperrors::Status& attached() const { return attached_; }
  const NetNamespace& ns() const { return ns_; }
  const std::string& address() const { return address_; }

  // GET "/lan/reachable" of the host at `host_address` with the record's
  // fields as its query and the team's id, trusting only `ca_file` (the
  // deployed LAN certificate, which names localhost).
  HttpAnswer Heartbeat(const std::string& host_address, const std::string& ca_file,
                       const std::map<std::string, std::string>& device) const;

 private:
  NetNamespace ns_;
  std::string address_;
  apperrors::Status attached_;
};

// A desktop API request of the instance's desktop client (the seeded
// session), with a JSON body.
HttpAnswer Desktop(ServiceInstance& service, const std::string& method, const std::string& path,
                   const std::string& body = "");
// A LAN API read of the instance, as another machine of the team makes it.
HttpAnswer OwnLan(ServiceInstance& service, const std::string& path);
// The answer's body as JSON; discarded (is_discarded) when it is none.
nlohmann::json Parsed(const HttpAnswer& answer);
// The one key's value of a LAN API answer; null unless it is 200.
nlohmann::json LanRecord(ServiceInstance& service, const std::string& path, const char* key);

// The instance's connection history; empty while it does not answer 200
// with a JSON array.
nlohmann::json ConnectionHistory(ServiceInstance& service);
// Whether a reachability check of the instance got 200 from ip:1306 while
// it counted as online.
bool OnlineAgainst(ServiceInstance& service, const std::string& ip);
// The hosts the instance lists on "/discover_hosts"; empty while it does
// not answer 200 with a JSON array.
nlohmann::json DiscoveredHosts(ServiceInstance& service);
// The GUID of the host listed at `ip`; "" when none is.
std::string ListedGuidAt(ServiceInstance& service, const std::string& ip);
bool Lists(ServiceInstance& service, const std::string& guid);
// The team's stored client settings text, from the instance's database;
// an empty object while it cannot be read.
nlohmann::json StoredSettings(ServiceInstance& service);
// The key's value as text (a string as it is, anything else as JSON); ""
// when absent.
std::string Text(const nlohmann::json& object, const char* key);

// The device lists of the instance: its LAN API's ("/lan/devices" with the
// team's id) and its desktop API's ("/devices"); empty while it does not
// answer 200 {"devices": [...]}.
nlohmann::json LanDevices(ServiceInstance& service);
nlohmann::json DesktopDevices(ServiceInstance& service);
// The listed device of `camera_id`; null when none is listed.
nlohmann::json DeviceOf(const nlohmann::json& devices, int64_t camera_id);

// The stored document of `guid` in `collection`; null when none can be read.
nlohmann::json StoredRecord(ServiceInstance& service, const std::string& collection,
                            const std::string& guid);
// Whether the stored record of `guid` is marked synced.
bool SyncedOn(ServiceInstance& service, const std::string& collection, const std::string& guid);
// Whether the play and each of its images and videos are marked synced
// (and it has both).
bool AllSynced(const nlohmann::json& play);
// How `theirs` (a copy of a stored record on another machine) differs from
// `mine`, besides `synced`, which means sent on to each machine's own
// remote, and the keys in `ignored`: one line per key that is missing,
// added or of another value, prefixed by `where`; the images and videos
// lists are compared entry by entry in the same way.
std::vector<std::string> RecordDifferences(const nlohmann::json& mine, const nlohmann::json& theirs,
                                           const std::string& where,
                                           const std::vector<std::string>& ignored = {});

// `n` reproducible pseudo-random bytes.
std::string RandomBytes(size_t n, unsigned seed);
// The whole file; "" when it cannot be read.
std::string ReadAll(const std::string& path);
// Writes the bytes to `path`; whether every byte was written.
bool WriteAll(const std::string& path, const std::string& bytes);
// Every regular file under `dir` by its path relative to it, with its bytes.
std::map<std::string, std::string> FilesUnder(const std::string& dir);

}  // namespace main_testing::lan
