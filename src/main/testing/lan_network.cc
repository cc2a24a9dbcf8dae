/*
 * Builds and probes the LAN-mode test world. Network namespaces are wired through a bridge or a
 * direct veth pair with `ip` commands. Program instances are seeded with a signed-in coach and
 * started with test timings, and a camera app sends TLS heartbeats from its own namespace. The
 * remaining functions read the instances' desktop and LAN APIs and their stored documents, compare
 * records, and read and write files.
 */
#include "main/testing/lan_network.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

namespace main_testing::lan {
namespace {

using namespace std::chrono_literals;
using apperrors::Status;
using nlohmann::json;

// This is the libcurl write callback: it appends each chunk to the std::string set as WRITEDATA
// and returns the full count, since any other return makes libcurl abort the transfer.
size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The email and token match the session row that SeedSignedIn writes, so calls carrying them act
// as that signed-in user.
std::vector<std::string> SessionHeaders() {
  return {std::string("X-User-Email: ") + kEmail, std::string("X-User-Token: ") + kSessionToken};
}

// The "devices" list of a device list answer; empty unless it is 200.
json DevicesIn(const HttpAnswer& answer) {
  if (answer.status != 200) return json::array();
  json list = Parsed(answer);
  return list.is_object() && list["devices"].is_array() ? list["devices"] : json::array();
}

// Turns Shell's exit status into a Status that names the failed command.
Status ShellStep(const std::string& command) {
  if (Shell(command) == 0) return Status::Ok();
  return Status::Internal("failed: " + command);
}

}  // namespace

int Shell(const std::string& command) {
  // Output and errors are discarded; the raw std::system result is returned, with 0 meaning the
  // command succeeded.
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Checks every 100 ms while time remains and once more at the deadline, so a zero bound gives
// exactly one check.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// Long(7) gives {"$numberLong":"7"}, the extended JSON form that marks the value as a 64-bit
// integer in the stored document.
std::string Long(int64_t v) { return R"({"$numberLong":")" + std::to_string(v) + R"("})"; }

json LanServerSettings() { return {{"modes", {{"selected", "lanserver"}}}}; }

json LanClientSettings(const std::string& ip, const std::string& port, bool find_automatically) {
  return {{"modes", {{"selected", "lanclient"}}},
          {"serverIp", ip},
          {"serverPort", port},
          {"hostGuid", ""},
          {"hostName", ""},
          {"findHostAutomatically", find_automatically}};
}

// Rows are inserted in list order, and the first failure ends the seeding with an error naming its
// collection. The settings are dumped to text and then encoded again as a JSON string, so
// "settingsasstring" holds a string, which StoredSettings parses back.
Status SeedSignedIn(ServiceInstance& service, const json& settings, int64_t camera_id) {
  std::vector<std::pair<std::string, std::string>> docs = {
      {"sessions", std::string(R"({"email":")") + kEmail + R"(","token":")" + kSessionToken +
                       R"(","apitoken":"api-token","userid":)" + Long(7) + "}"},
      {"team_users", R"({"id":)" + Long(70) + R"(,"user_id":)" + Long(7) + R"(,"team_id":)" +
                         Long(kTeam) + R"(,"role_id":)" + Long(3) + "}"},
      {"roles", R"({"id":)" + Long(3) + R"(,"name":"Coach","permissions":[]})"},
      {"teams", R"({"id":)" + Long(kTeam) + R"(,"guid":")" + kTeamGuid +
                    R"(","organization":"Org","rulesetid":)" + Long(2) + "}"},
      {"users_settings", R"({"team_id":)" + Long(kTeam) + R"(,"settingsasstring":)" +
                             json(settings.dump()).dump() + "}"},
  };
  // A camera_id of 0 writes no sessions_cameras row.
  if (camera_id != 0) {
    docs.push_back(
        {"sessions_cameras", R"({"id":)" + Long(camera_id) + R"(,"team_id":)" + Long(kTeam) + "}"});
  }
  for (const auto& [collection, doc] : docs) {
    Status status = service.InsertDocument(collection, doc);
    if (!status.ok()) return Status::Internal(collection + ": " + status.message());
  }
  return Status::Ok();
}

// Every instance in `to` gets the certificate and key of `from`, overwriting its own, so all of
// them present the same certificate; copy_file without an error code throws on failure.
void ShareCertificate(ServiceInstance& from, const std::vector<ServiceInstance*>& to) {
  for (ServiceInstance* service : to) {
    for (const char* file : {"/config/cert.crt", "/config/key.key"}) {
      std::filesystem::copy_file(from.root() + file, service->root() + file,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
}

Status StartInstance(ServiceInstance& service, const std::map<std::string, std::string>& env) {
  // The caller's `env` overrides these defaults name by name.
  std::map<std::string, std::string> all = {
      {"LV_TEST_TIMINGS", kTimings}, {"no_proxy", "*"}, {"NO_PROXY", "*"}};
  for (const auto& [name, value] : env) all[name] = value;
  RETURN_IF_ERROR(service.Start(all));
  auto port = service.WaitForPortFile(kStartTimeout);
  if (!port.ok()) return port.status();
  if (!service.WaitForAnswer(std::string(kDesktop) + "/", kStartTimeout)) {
    return Status::Internal("the desktop API never answered\n" + service.Stderr());
  }
  return Status::Ok();
}

bool NamespacesMade(const std::vector<const NetNamespace*>& all) {
  return std::all_of(all.begin(), all.end(), [](const NetNamespace* ns) { return ns->ok(); });
}

// The tag, "lv" plus the process id modulo 100000, prefixes every device name so that parallel
// test processes use distinct names, and it never exceeds seven characters before the label.
LanNetwork::LanNetwork()
    : bridge_(std::make_unique<NetNamespace>()), tag_("lv" + std::to_string(getpid() % 100000)) {}

LanNetwork::~LanNetwork() = default;

Status LanNetwork::Up(const NetNamespace& ns, const std::string& device,
                      const std::string& address) {
  RETURN_IF_ERROR(ShellStep("ip -n " + ns.name() + " addr add " + address +
                            "/24 brd 192.168.88.255 dev " + device));
  RETURN_IF_ERROR(ShellStep("ip -n " + ns.name() + " link set " + device + " up"));
  devices_[ns.name()] = device;
  return Status::Ok();
}

Status LanNetwork::Attach(const NetNamespace& ns, const std::string& address,
                          const std::string& label) {
  const std::string br = tag_ + "br";
  // The bridge is made in the bridge namespace on the first Attach; bridged_ skips this step
  // afterwards.
  if (!bridged_) {
    RETURN_IF_ERROR(ShellStep("ip -n " + bridge_->name() + " link add " + br + " type bridge"));
    RETURN_IF_ERROR(ShellStep("ip -n " + bridge_->name() + " link set " + br + " up"));
    bridged_ = true;
  }
  // Each attachment is a veth pair: the end with the "s" suffix stays in the bridge namespace as a
  // bridge port, and the other end moves into `ns`. Tag "lv1234" with label "cam" gives bridge
  // "lv1234br", port "lv1234cams" and device "lv1234cam".
  const std::string device = tag_ + label;
  RETURN_IF_ERROR(ShellStep("ip -n " + bridge_->name() + " link add " + device +
                            "s type veth peer name " + device + " netns " + ns.name()));
  RETURN_IF_ERROR(
      ShellStep("ip -n " + bridge_->name() + " link set " + device + "s master " + br + " up"));
  return Up(ns, device, address);
}

Status LanNetwork::JoinByVeth(const NetNamespace& a, const std::string& address_a,
                              const NetNamespace& b, const std::string& address_b) {
  // A direct pair with no bridge; its ends are named tag+"a" and tag+"b".
  const std::string end_a = tag_ + "a", end_b = tag_ + "b";
  RETURN_IF_ERROR(ShellStep("ip -n " + a.name() + " link add " + end_a + " type veth peer name " +
                            end_b + " netns " + b.name()));
  RETURN_IF_ERROR(Up(a, end_a, address_a));
  return Up(b, end_b, address_b);
}

Status LanNetwork::MoveAddress(const NetNamespace& ns, const std::string& from,
                               const std::string& to) {
  // Only a namespace set up by Up can move its address; the old address is deleted before the new
  // one is added, so the device briefly has none.
  auto device = devices_.find(ns.name());
  if (device == devices_.end()) return Status::NotFound("no LAN device in " + ns.name());
  RETURN_IF_ERROR(
      ShellStep("ip -n " + ns.name() + " addr del " + from + "/24 dev " + device->second));
  return ShellStep("ip -n " + ns.name() + " addr add " + to + "/24 brd 192.168.88.255 dev " +
                   device->second);
}

CameraApp::CameraApp(LanNetwork& network, std::string address) : address_(std::move(address)) {
  attached_ = ns_.ok() ? network.Attach(ns_, address_, "cam")
                       : Status::Internal("no namespace for the camera app");
}

HttpAnswer CameraApp::Heartbeat(const std::string& host_address, const std::string& ca_file,
                                const std::map<std::string, std::string>& device) const {
  HttpAnswer answer;
  // The request runs inside the camera's namespace, so it leaves from the camera's address; if
  // curl cannot start, the answer keeps its defaults.
  ns_.Run([&] {
    CURL* curl = curl_easy_init();
    if (!curl) return;
    std::string query;
    // Values are URL-escaped and keys are not; the map yields keys in sorted order, so {"b":"x
    // y","a":"1"} gives "?a=1&b=x%20y".
    for (const auto& [key, value] : device) {
      char* escaped = curl_easy_escape(curl, value.c_str(), static_cast<int>(value.size()));
      query += (query.empty() ? "?" : "&") + key + "=" + (escaped ? escaped : "");
      curl_free(escaped);
    }
    const std::string url = std::string(kOwnLan) + "/lan/reachable" + query;
    // The certificate names localhost: the app reaches the host's address
    // under that name, so the certificate is checked in full.
    curl_slist* resolve = curl_slist_append(
        nullptr, ("localhost:" + std::string(kLanPort) + ":" + host_address).c_str());
    curl_slist* headers = curl_slist_append(nullptr, ("TeamId: " + std::to_string(kTeam)).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // With CAPATH cleared, the host's certificate is verified against the given file alone.
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    // NOSIGNAL keeps libcurl from using signals for its timeout, as it must when running off the
    // main thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    const CURLcode rc = curl_easy_perform(curl);
    // Only a completed transfer sets the status; otherwise the status keeps its default and error
    // holds libcurl's message.
    if (rc == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    } else {
      answer.error = curl_easy_strerror(rc);
    }
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    curl_easy_cleanup(curl);
  });
  return answer;
}

HttpAnswer Desktop(ServiceInstance& service, const std::string& method, const std::string& path,
                   const std::string& body) {
  HttpCall call;
  call.method = method;
  call.url = std::string(kDesktop) + path;
  call.headers = SessionHeaders();
  call.headers.push_back("Content-Type: application/json");
  call.body = body;
  call.timeout = 30s;
  return service.Call(call);
}

HttpAnswer OwnLan(ServiceInstance& service, const std::string& path) {
  // The own LAN API is addressed with a TeamId header, not with the session headers.
  return service.Get(std::string(kOwnLan) + path, {"TeamId: " + std::to_string(kTeam)});
}

// Parsing never throws; bad text yields a discarded value, which is neither an object nor an
// array, so the callers' type checks reject it.
json Parsed(const HttpAnswer& answer) { return json::parse(answer.body, nullptr, false); }

json LanRecord(ServiceInstance& service, const std::string& path, const char* key) {
  HttpAnswer answer = OwnLan(service, path);
  // A refused call and a missing key both come back as JSON null.
  if (answer.status != 200) return nullptr;
  json parsed = Parsed(answer);
  return parsed.is_object() && parsed.contains(key) ? parsed[key] : json();
}

json ConnectionHistory(ServiceInstance& service) {
  auto answer = service.Get(std::string(kDesktop) + "/connection_history", SessionHeaders());
  if (answer.status != 200) return json::array();
  json history = Parsed(answer);
  return history.is_array() ? history : json::array();
}

bool OnlineAgainst(ServiceInstance& service, const std::string& ip) {
  for (const json& check : ConnectionHistory(service)) {
    // A check counts only if it was made against this IP on port 1306, was answered with 200 and
    // was marked online.
    if (check.value("ip_address", "") == ip && check.value("port", 0) == 1306 &&
        check.value("status_code", 0) == 200 && check.value("online", false)) {
      return true;
    }
  }
  return false;
}

json DiscoveredHosts(ServiceInstance& service) {
  auto answer = service.Get(std::string(kDesktop) + "/discover_hosts");
  if (answer.status != 200) return json::array();
  json hosts = Parsed(answer);
  return hosts.is_array() ? hosts : json::array();
}

std::string ListedGuidAt(ServiceInstance& service, const std::string& ip) {
  for (const json& host : DiscoveredHosts(service)) {
    if (Text(host, "ip_address") == ip) return Text(host, "host_guid");
  }
  return "";
}

bool Lists(ServiceInstance& service, const std::string& guid) {
  for (const json& host : DiscoveredHosts(service)) {
    if (Text(host, "host_guid") == guid) return true;
  }
  return false;
}

json StoredSettings(ServiceInstance& service) {
  // The stored document holds the settings as a string, which is parsed a second time; any failed
  // step returns {}.
  auto doc = service.FindDocument("users_settings", R"({"team_id":)" + std::to_string(kTeam) + "}");
  if (!doc.ok() || doc->empty()) return json::object();
  json stored = json::parse(*doc, nullptr, false);
  if (!stored.is_object() || !stored["settingsasstring"].is_string()) return json::object();
  json text = json::parse(stored["settingsasstring"].get<std::string>(), nullptr, false);
  return text.is_object() ? text : json::object();
}

std::string Text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return "";
  // Values that are not strings come back as their JSON text, so the number 5 gives "5"; a missing
  // key gives "".
  return it->is_string() ? it->get<std::string>() : it->dump();
}

json LanDevices(ServiceInstance& service) { return DevicesIn(OwnLan(service, "/lan/devices")); }

json DesktopDevices(ServiceInstance& service) {
  return DevicesIn(service.Get(std::string(kDesktop) + "/devices", SessionHeaders()));
}

json DeviceOf(const json& devices, int64_t camera_id) {
  for (const json& d : devices) {
    // The first device with this camera id wins; a device without camera_id counts as camera 0.
    if (d.value("camera_id", int64_t{0}) == camera_id) return d;
  }
  return nullptr;
}

json StoredRecord(ServiceInstance& service, const std::string& collection,
                  const std::string& guid) {
  auto doc = service.FindDocument(collection, json{{"guid", guid}}.dump());
  if (!doc.ok() || doc->empty()) return nullptr;
  json stored = json::parse(*doc, nullptr, false);
  return stored.is_object() ? stored : json();
}

bool SyncedOn(ServiceInstance& service, const std::string& collection, const std::string& guid) {
  return StoredRecord(service, collection, guid).value("synced", false);
}

bool AllSynced(const json& play) {
  // Same rule as in the desktop client's helpers: the play and each of its images and videos, with
  // at least one of each, must be marked synced.
  if (!play.is_object() || !play.value("synced", false)) return false;
  for (const char* list : {"images", "videos"}) {
    if (!play.contains(list) || !play[list].is_array() || play[list].empty()) return false;
    for (const json& entry : play[list]) {
      if (!entry.value("synced", false)) return false;
    }
  }
  return true;
}

// Skips "synced" at every level but skips `ignored` only at the top, because the nested calls do
// not pass it on. A changed value reads "play.title: \"B\" instead of \"A\"", with `theirs` first.
std::vector<std::string> RecordDifferences(const json& mine, const json& theirs,
                                           const std::string& where,
                                           const std::vector<std::string>& ignored) {
  if (!mine.is_object() || !theirs.is_object()) return {where + ": not two records"};
  std::vector<std::string> differences;
  auto skipped = [&](const std::string& key) {
    return key == "synced" || std::find(ignored.begin(), ignored.end(), key) != ignored.end();
  };
  for (const auto& [key, value] : mine.items()) {
    if (skipped(key)) continue;
    if (!theirs.contains(key)) {
      differences.push_back(where + "." + key + " is missing");
    } else if ((key == "images" || key == "videos") && value.is_array() && theirs[key].is_array()) {
      if (value.size() != theirs[key].size()) {
        differences.push_back(where + "." + key + ": " + std::to_string(theirs[key].size()) +
                              " entries instead of " + std::to_string(value.size()));
        continue;
      }
      for (size_t i = 0; i < value.size(); ++i) {
        auto inner = RecordDifferences(value[i], theirs[key][i],
                                       where + "." + key + "[" + std::to_string(i) + "]");
        differences.insert(differences.end(), inner.begin(), inner.end());
      }
    } else if (theirs[key] != value) {
      differences.push_back(where + "." + key + ": " + theirs[key].dump() + " instead of " +
                            value.dump());
    }
  }
  // A second pass reports keys that only `theirs` has as added.
  for (const auto& [key, value] : theirs.items()) {
    if (!skipped(key) && !mine.contains(key)) {
      differences.push_back(where + "." + key + " was added: " + value.dump());
    }
  }
  return differences;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  out.close();
  // good() after close() also catches a failed close, not just a failed write.
  return out.good();
}

std::map<std::string, std::string> FilesUnder(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // An error opening or walking `dir` ends the walk quietly and returns what was read so far; keys
  // are paths relative to `dir`, such as "sub/a.bin", and values are the files' bytes.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) {
      files[std::filesystem::relative(it->path(), dir).string()] = ReadAll(it->path().string());
    }
  }
  return files;
}

}  // namespace main_testing::lan
