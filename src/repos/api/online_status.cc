/*
 * Keeps the process-wide online flag, the LAN host's Features, the last-connected time and the
 * connection history, and runs the per-mode connectivity checks that feed them. Reports, answer
 * reports, history events and test marks go into one shared Inbox, and a single listener task
 * takes them in arrival order and applies them under onlineMutex. It is the only code that writes
 * the flag or the history. A check sends its HTTP request, queues a report, sets Features, queues
 * a history entry and then sends the "online" push. InitOnlineStatusManager must start the
 * listener before queued items are applied, and the test seams queue marks and wait on promises
 * the listener fulfils.
 */
#include "repos/api/online_status.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <utility>

#include "api/client_setups.h"
#include "api/http_transport.h"
#include "api/online_hook.h"
#include "api/process_state.h"
#include "concurrency/mutex.h"
#include "concurrency/owned_thread.h"
#include "config/config.h"
#include "mapdecode/json_to_struct.h"
#include "queues/status/status.h"
#include "repos/api/client_count.h"
#include "repos/socket/socket_service.h"
#include "system_status/wifi/wifi.h"
#include "utils/disk.h"
#include "utils/lan_address.h"

namespace repos::api {
namespace {

using ::api::AppMode;
using ::api::ClientSetup;
using ::api::HttpRequest;
using ::api::HttpTransport;

// Bounds reports and history events separately: 100 of each may wait, and a further Put of that
// kind blocks until Take frees a place.
constexpr size_t kQueueCapacity = 100;
// Two held answers are enough because the flag's outcome depends only on the last two reports: for
// example, F S F dropped to S F still ends online with one failure counted.
constexpr size_t kHeldAnswers = 2;
// At 60 entries the oldest entry is dropped before a new one is appended, so 61 checks keep the
// last 60.
constexpr size_t kHistoryLimit = 60;
// Age after which the non-zero-status flag is cleared; it is checked only when a history entry is
// built.
constexpr std::chrono::hours kNonZeroStatusExpiry{6};

// ---- the listener's two queues ---------------------------------------------------

// What the listener takes: a status report (a value of 0 or less is a
// success), a request's answer report (the same, from the request layer),
// a history event (an entry, or none to empty the history), and the test
// seams' reset, drain and pause marks.
struct Item {
  // Only kReport, kHistory and kAnswer are counted against a limit; the other kinds are marks that
  // never wait for space.
  enum class Kind { kReport, kAnswer, kHistory, kReset, kDrain, kPause, kStop };
  Kind kind = Kind::kReport;
  // Only compared with 0: more than 0 is a failure, 0 or less a success.
  int failed = 0;
  // Present: append to the history; absent on a kHistory item: empty it.
  std::optional<models::Connection> entry;
  // Fulfilled by the listener once the item is handled, so WaitFor and the pause constructor can
  // block until everything queued earlier was applied.
  std::shared_ptr<std::promise<void>> done;
  std::shared_future<void> resume;  // a pause holds the listener until it is ready
};

// The report queue and the history queue, each holding at most
// kQueueCapacity items (a sender waits while its queue is full), and the
// answer reports, of which at most kHeldAnswers wait; the listener takes
// items in the order they arrived, whichever queue holds them.
class Inbox {
 public:
  // Marks get a null count from CountFor, so they skip both the wait and the increment.
  void Put(Item item) EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    size_t* count = CountFor(item.kind);
    while (count != nullptr && *count >= kQueueCapacity) changed_.Wait(mu_);
    if (count != nullptr) ++*count;
    items_.push_back(std::move(item));
    // One condition variable serves both sides, so each change wakes every waiting Put and Take.
    changed_.SignalAll();
  }

  // Never waits, so that no request waits on the listener: when
  // kHeldAnswers answer reports wait already, the oldest of them goes.
  // That keeps what the flag becomes, since it depends only on the last
  // two reports (a success makes it online, two failures offline).
  void PutAnswer(Item item) EXCLUDES(mu_) {
    // answers_ counts the kAnswer items still in items_, so when it reaches 2 the search below
    // always finds one to erase.
    concurrency::MutexLock lock(mu_);
    if (answers_ >= kHeldAnswers) {
      // The front-most answer is the oldest; with F, F held, an arriving S leaves F, S.
      const auto oldest = std::find_if(items_.begin(), items_.end(), [](const Item& held) {
        return held.kind == Item::Kind::kAnswer;
      });
      items_.erase(oldest);
      --answers_;
    }
    ++answers_;
    items_.push_back(std::move(item));
    changed_.SignalAll();
  }

  // Blocks while nothing is queued; decrementing the count lets a Put that waits on a full queue
  // proceed.
  Item Take() EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    while (items_.empty()) changed_.Wait(mu_);
    Item item = std::move(items_.front());
    items_.pop_front();
    size_t* count = CountFor(item.kind);
    if (count != nullptr) --*count;
    changed_.SignalAll();
    return item;
  }

 private:
  // Null means the kind has no limit.
  size_t* CountFor(Item::Kind kind) REQUIRES(mu_) {
    if (kind == Item::Kind::kReport) return &reports_;
    if (kind == Item::Kind::kHistory) return &history_events_;
    if (kind == Item::Kind::kAnswer) return &answers_;
    return nullptr;
  }

  concurrency::Mutex mu_;
  concurrency::CondVar changed_;
  std::deque<Item> items_ GUARDED_BY(mu_);
  size_t reports_ GUARDED_BY(mu_) = 0;
  size_t history_events_ GUARDED_BY(mu_) = 0;
  size_t answers_ GUARDED_BY(mu_) = 0;
};

// Allocated once and never deleted, so it outlives every thread that still queues at exit.
Inbox& Queues() {
  static auto* inbox = new Inbox();
  return *inbox;
}

// ---- the state under onlineMutex ----------------------------------------------------

struct State {
  concurrency::Mutex onlineMutex;
  bool online GUARDED_BY(onlineMutex) = false;
  // Starts as an empty record, not none; none means the last heartbeat failed or its body did not
  // decode.
  std::optional<models::Features> features GUARDED_BY(onlineMutex) = models::Features{};
  std::optional<models::Time> last_connected_at GUARDED_BY(onlineMutex);
  std::deque<models::Connection> history GUARDED_BY(onlineMutex);
  bool fake_offline GUARDED_BY(onlineMutex) = false;
  bool non_zero_status GUARDED_BY(onlineMutex) = false;
  // A zero time means the flag has no start, and the expiry test skips it.
  models::Time non_zero_status_time GUARDED_BY(onlineMutex);  // zero when unset
};

// Never deleted, like the inbox.
State& S() {
  static auto* state = new State();
  return *state;
}

// ---- seams -------------------------------------------------------------------

concurrency::Mutex hooks_mu;
// An empty function means no test sender is set, and the push goes through the socket hub.
std::function<void(bool)>& PushSender() REQUIRES(hooks_mu) {
  static auto* send = new std::function<void(bool)>();
  return *send;
}

// ---- the listener --------------------------------------------------------------

void Listen() {
  State& s = S();
  // Counts consecutive failures across reports and answers; it lives only in this task. History
  // events leave it unchanged, so S F H F still ends offline.
  int failures = 0;
  for (;;) {
    Item item = Queues().Take();
    switch (item.kind) {
      case Item::Kind::kReport:
      case Item::Kind::kAnswer:
        // Trace S F F F: S sets online; F counts 1 and stays online; F counts 2, goes offline and
        // resets to 0; the last F counts 1 and stays offline.
        if (item.failed <= 0) {
          concurrency::MutexLock lock(s.onlineMutex);
          s.online = true;
          failures = 0;
        } else if (++failures >= 2) {
          concurrency::MutexLock lock(s.onlineMutex);
          s.online = false;
          failures = 0;
        }
        break;
      case Item::Kind::kHistory: {
        concurrency::MutexLock lock(s.onlineMutex);
        if (!item.entry) {
          s.history.clear();
        } else {
          if (s.history.size() >= kHistoryLimit) s.history.pop_front();
          s.history.push_back(std::move(*item.entry));
        }
        break;
      }
      case Item::Kind::kReset: {
        // The failure count is reset along with the state, so a test starts from a clean streak.
        failures = 0;
        concurrency::MutexLock lock(s.onlineMutex);
        s.online = false;
        s.features = models::Features{};
        s.last_connected_at.reset();
        s.history.clear();
        s.fake_offline = false;
        s.non_zero_status = false;
        s.non_zero_status_time = models::Time();
        break;
      }
      case Item::Kind::kDrain:
        break;
      case Item::Kind::kPause:
        // Signals early so the pause constructor returns while the listener is held. Resetting
        // done stops the set_value at the bottom, since a second set_value on a promise throws.
        item.done->set_value();
        item.done.reset();
        item.resume.wait();
        break;
      case Item::Kind::kStop:
        // Returns without fulfilling any done; items queued behind the stop are never taken.
        return;
    }
    // Fulfilled only after the state change, so a waiter reads the updated state.
    if (item.done) item.done->set_value();
  }
}

// The inbox is FIFO, so when this returns, every item queued before the mark has been handled.
void WaitFor(Item::Kind kind) {
  Item item;
  item.kind = kind;
  item.done = std::make_shared<std::promise<void>>();
  std::future<void> handled = item.done->get_future();
  Queues().Put(std::move(item));
  handled.wait();
}

// ---- the checks ------------------------------------------------------------------

// Host and port of an address tried by a check: the first match of
// "https?://([A-Za-z0-9.-]+):?([0-9]+)?"; the port is 80 when the address
// names none (also for https) or it does not convert.
std::pair<std::string, int64_t> SplitIpPort(const std::string& addr) {
  static const std::regex kPattern("https?://([A-Za-z0-9.-]+):?([0-9]+)?");
  std::smatch m;
  if (!std::regex_search(addr, m, kPattern)) return {"", 80};
  int64_t port = 80;
  if (m[2].matched) {
    const std::string digits = m[2].str();
    int64_t parsed = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // A parse error or an out-of-range value leaves the port at 80.
    if (ec == std::errc() && end == digits.data() + digits.size()) port = parsed;
  }
  return {m[1].str(), port};
}

// Called after the history entry is queued, so that entry shows the flag as it stood before this
// answer.
void SetNonZeroStatus() {
  State& s = S();
  concurrency::MutexLock lock(s.onlineMutex);
  s.non_zero_status = true;
  s.non_zero_status_time = models::Time::Now();
}

void AddToConnectionHistory(const std::string& addr, int64_t status_code) {
  auto [host, port] = SplitIpPort(addr);
  bool non_zero = false;
  {
    State& s = S();
    concurrency::MutexLock lock(s.onlineMutex);
    const models::Time now = models::Time::Now();
    // Clears the flag more than 6 hours after it was set. It is read here under the same lock, so
    // the entry and the expiry agree.
    if (!s.non_zero_status_time.IsZero() &&
        now.Sub(s.non_zero_status_time) > std::chrono::nanoseconds(kNonZeroStatusExpiry)) {
      s.non_zero_status = false;
      s.non_zero_status_time = models::Time();
    }
    non_zero = s.non_zero_status;
  }
  models::Connection entry;
  entry.mode = std::string(::api::ModeLabel(::api::CurrentMode()));
  entry.ip_address = std::move(host);
  entry.port = port;
  entry.status_code = status_code;
  // Reads the flag now, and the listener may not yet have taken the report this check queued just
  // before.
  entry.online = OnlineStatus().IsOnline();
  entry.at_least_one_non_zero_status_code = non_zero;
  entry.created_at = models::Time::Now();
  Item item;
  item.kind = Item::Kind::kHistory;
  item.entry = std::move(entry);
  // Goes through Put, so it can block while 100 history events wait.
  Queues().Put(std::move(item));
}

// No body: Features become none. A body is laid over the held record (a
// new one when none is held), so keys it lacks keep their values; JSON
// null, or a body that does not decode, makes them none.
void SetHostFeatures(const std::optional<std::string>& body) {
  State& s = S();
  std::optional<models::Features> next;
  if (body) {
    std::string_view text = *body;
    // The trimming only detects a bare "null"; the untrimmed body is what gets decoded.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
      text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
      text.remove_suffix(1);
    }
    if (text != "null") {
      models::Features held;
      {
        concurrency::MutexLock lock(s.onlineMutex);
        // The record is copied under the lock and decoded outside it. Keys the body lacks keep
        // their old values: {"feature_mask":1,"event_guid":"g2"} keeps the earlier event_name.
        held = s.features.value_or(models::Features{});
      }
      if (mapdecode::JSONToStruct(*body, &held, false).ok()) next = std::move(held);
    }
  }
  concurrency::MutexLock lock(s.onlineMutex);
  s.features = std::move(next);
}

// Form encoding of one query value: unreserved bytes stay, a blank
// becomes "+", every other byte %XX.
std::string FormEscape(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char ch : raw) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high then the low nibble: '/' (0x2F) becomes "%2F", so "N/A" is sent as "N%2FA".
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0x0F]);
    }
  }
  return out;
}

// The heartbeat's query: the device record's sent fields, keys in sorted
// order, form-encoded.
std::string HeartbeatQuery(const models::Device& d) {
  // std::map orders the keys alphabetically. team_id and ip_address are set on the Device record
  // but are not sent.
  const std::map<std::string, std::string> fields = {
      {"angle_id", std::to_string(d.angle_id)},
      {"camera_id", std::to_string(d.camera_id)},
      {"event_guid", d.event_guid},
      {"event_name", d.event_name},
      {"mode", d.mode},
      {"name", d.name},
      {"on_record_screen", d.on_record_screen ? "true" : "false"},
      {"plays_to_upload", std::to_string(d.plays_to_upload)},
      {"type", d.type},
      {"user_mode", d.user_mode},
      {"version", d.version},
      {"wifi", d.wifi},
  };
  std::string query;
  for (const auto& [key, value] : fields) {
    if (!query.empty()) query += "&";
    query += key + "=" + FormEscape(value);
  }
  return query;
}

void LanOnlineCheck(const std::string& addr) {
  const OnlineStatus status;
  HttpRequest request;
  request.method = "GET";
  request.url = addr + "?" + HeartbeatQuery(status.CreateDeviceMessage());
  request.headers = {{"TeamId", std::to_string(::api::CurrentProfile().team_id)},
                     {"Content-Type", "application/json"}};
  const HttpTransport transport(::api::OptionsFor(ClientSetup::kHeartbeat));
  apperrors::Result<::api::HttpResponse> answer = transport.Do(request);
  // No HTTP answer: the entry records status 0 and the non-zero-status flag stays as it was.
  if (!answer.ok()) {
    status.UpdateOnlineStatus(false);
    SetHostFeatures(std::nullopt);
    AddToConnectionHistory(addr, 0);
    return;
  }
  // Only 200 counts as a success and sets the last-connected time; any other status is a failure
  // that clears Features, yet it still sets the non-zero-status flag below.
  if (answer->status == 200) {
    {
      State& s = S();
      concurrency::MutexLock lock(s.onlineMutex);
      s.last_connected_at = models::Time::Now();
    }
    status.UpdateOnlineStatus(true);
    SetHostFeatures(answer->body);
  } else {
    status.UpdateOnlineStatus(false);
    SetHostFeatures(std::nullopt);
  }
  AddToConnectionHistory(addr, answer->status);
  SetNonZeroStatus();
}

void LanServerOnlineCheck() {
  apperrors::Result<std::string> ip = utils::GetLocalIp();
  // The address is built even without a LAN address, so the failure is still recorded; its host
  // part is empty, and SplitIpPort then gives "" and 80.
  const std::string addr = "https://" + (ip.ok() ? *ip : std::string()) + ":" +
                           std::to_string(config::GetLanServerPort()) + "/lan/reachable";
  // This path leaves Features unchanged.
  if (!ip.ok()) {
    AddToConnectionHistory(addr, 0);
    OnlineStatus().UpdateOnlineStatus(false);
    return;
  }
  LanOnlineCheck(addr);
}

void LanClientOnlineCheck() {
  const ::api::LanHost host = ::api::CurrentLanHost();
  LanOnlineCheck("https://" + host.server_ip + ":" + std::to_string(host.server_port) +
                 "/lan/reachable");
}

void CloudOnlineCheck() {
  const OnlineStatus status;
  // Nothing is fetched, recorded or reported while online or while no desktop client is connected.
  if (status.IsOnline() || !IsJavaClientConnected()) return;
  const std::string addr = config::Api().Reachable;
  const HttpTransport transport(::api::OptionsFor(ClientSetup::kReachability));
  apperrors::Result<::api::HttpResponse> answer =
      transport.Do(HttpRequest{"GET", addr, {}, "", {}});
  if (!answer.ok()) {
    status.UpdateOnlineStatus(false);
    SetHostFeatures(std::nullopt);
    AddToConnectionHistory(addr, 0);
    return;
  }
  // Any HTTP answer, even a 500, is a success; cloud mode keeps no Features.
  status.UpdateOnlineStatus(true);
  SetHostFeatures(std::nullopt);
  AddToConnectionHistory(addr, answer->status);
  SetNonZeroStatus();
}

void SendOnlinePush() {
  std::function<void(bool)> send;
  {
    concurrency::MutexLock lock(hooks_mu);
    send = PushSender();
  }
  // Read when the push is made, which may be before the listener took this check's report.
  const bool error = !OnlineStatus().IsOnline();
  if (send) {
    send(error);
    return;
  }
  repos::socket::SocketService().CreateMessageAndSend("online", repos::socket::Info::None(), "",
                                                      false, error);
}

}  // namespace

// ---- OnlineStatus ------------------------------------------------------------------

void OnlineStatus::UpdateOnlineStatus(bool online) const {
  Item item;
  item.kind = Item::Kind::kReport;
  item.failed = online ? 0 : 1;
  Queues().Put(std::move(item));
}

void OnlineStatus::UpdateOnlineStatusFromHTTPResponse(bool got_answer) const {
  // Other modes queue nothing, so requests there never move the flag.
  if (::api::CurrentMode() != AppMode::kCloud) return;
  Item item;
  item.kind = Item::Kind::kAnswer;
  item.failed = got_answer ? 0 : 1;
  Queues().PutAnswer(std::move(item));
}

bool OnlineStatus::IsOnline() const {
  State& s = S();
  concurrency::MutexLock lock(s.onlineMutex);
  return s.online;
}

void OnlineStatus::TimedCheckIsOnline() const {
  bool fake_offline = false;
  {
    State& s = S();
    concurrency::MutexLock lock(s.onlineMutex);
    fake_offline = s.fake_offline;
  }
  // The push below is sent in every branch, including the fake-offline branch and no mode.
  if (fake_offline) {
    UpdateOnlineStatus(false);
  } else {
    switch (::api::CurrentMode()) {
      case AppMode::kCloud:
        CloudOnlineCheck();
        break;
      case AppMode::kLanServer:
        LanServerOnlineCheck();
        break;
      case AppMode::kLanClient:
        LanClientOnlineCheck();
        break;
      case AppMode::kNone:
        break;
    }
  }
  SendOnlinePush();
}

bool OnlineStatus::CanReachCloud() const {
  ::api::TransportOptions options = ::api::OptionsFor(ClientSetup::kReachability);
  // Ignores proxy settings from the environment, so the GET goes straight to the page.
  options.proxy_from_environment = false;
  const HttpTransport transport(options);
  return transport.Do(HttpRequest{"GET", config::Api().Reachable, {}, "", {}}).ok();
}

models::Device OnlineStatus::CreateDeviceMessage() const {
  const ::api::Profile profile = ::api::CurrentProfile();
  models::Device d;
  d.camera_id = profile.camera_id;
  d.name = "Lorvanta Host";
  d.version = config::Common().Version + ".0." + std::to_string(config::Common().Build);
  // Free space fills the type field; "RP4" is used only when the free space cannot be read.
  apperrors::Result<double> free_gb = utils::GetFreeGigabytes();
  if (free_gb.ok()) {
    char text[64];
    std::snprintf(text, sizeof text, "Free Space: %.2f GB", *free_gb);
    d.type = text;
  } else {
    d.type = "RP4";
  }
  d.team_id = profile.team_id;
  apperrors::Result<std::string> ip = utils::GetLocalIp();
  d.ip_address = ip.ok() ? *ip : "";
  d.mode = std::string(::api::ModeLabel(::api::CurrentMode()));
  apperrors::Result<system_status::wifi::WifiStatus> wifi = system_status::wifi::GetWifiStatus();
  // "N/A" when the wifi status fails or has no name.
  d.wifi = wifi.ok() && !wifi->Name.empty() ? wifi->Name : "N/A";
  const models::CurrentEvent uploading = queues::status::GetCurrentlyUploadingEvent();
  d.event_guid = uploading.guid;
  // The name is replaced whenever no event guid is set, whatever name is stored.
  d.event_name = uploading.guid.empty() ? "None Selected" : uploading.name;
  d.plays_to_upload = queues::status::GetPTUForEvent(uploading.guid);
  d.on_record_screen = queues::status::GetIsRecording();
  d.user_mode = "";
  d.angle_id = ::api::CurrentAngleId(profile.team_id);
  return d;
}

bool OnlineStatus::ToggleFakeOfflineMode() const {
  bool now_on = false;
  {
    State& s = S();
    concurrency::MutexLock lock(s.onlineMutex);
    // Flipped and read under one lock. The report is queued after the lock is released because Put
    // may wait.
    s.fake_offline = !s.fake_offline;
    now_on = s.fake_offline;
  }
  // Turning the switch off reports nothing; the next check decides.
  if (now_on) UpdateOnlineStatus(false);
  return now_on;
}

void OnlineStatus::ClearConnectionHistory() const {
  // Queued, not applied directly, so entries queued earlier are cleared too, in order.
  Item item;
  item.kind = Item::Kind::kHistory;
  Queues().Put(std::move(item));
}

// Writes directly, not through the listener.
void OnlineStatus::ClearLastConnectedAt() const {
  State& s = S();
  concurrency::MutexLock lock(s.onlineMutex);
  s.last_connected_at.reset();
}

void OnlineStatus::ClearAtLeastOneNonZeroStatusCode() const {
  State& s = S();
  concurrency::MutexLock lock(s.onlineMutex);
  s.non_zero_status = false;
  s.non_zero_status_time = models::Time();
}

std::optional<models::Features> OnlineStatus::Features() const {
  State& s = S();
  concurrency::MutexLock lock(s.onlineMutex);
  // Returns a copy taken under the lock.
  return s.features;
}

std::optional<models::Time> OnlineStatus::LastConnectedAt() const {
  State& s = S();
  concurrency::MutexLock lock(s.onlineMutex);
  return s.last_connected_at;
}

std::vector<models::Connection> OnlineStatus::ConnectionHistory() const {
  State& s = S();
  concurrency::MutexLock lock(s.onlineMutex);
  return std::vector<models::Connection>(s.history.begin(), s.history.end());
}

namespace {

// The listener task, from InitOnlineStatusManager until tear-down.
struct Listener {
  concurrency::Mutex mu;
  // Stays true after a stop, so the listener is never started twice.
  bool started GUARDED_BY(mu) = false;
  concurrency::OwnedThread task GUARDED_BY(mu);
};

Listener& TheListener() {
  static auto* listener = new Listener();  // never destroyed: tear-down stops the task
  return *listener;
}

}  // namespace

void InitOnlineStatusManager() {
  ::api::SetOnlineHook(
      {[] { return OnlineStatus().IsOnline(); },
       [](bool got_answer) { OnlineStatus().UpdateOnlineStatusFromHTTPResponse(got_answer); }});
  Listener& l = TheListener();
  concurrency::MutexLock lock(l.mu);
  if (l.started) return;
  l.started = true;
  // The second callable queues kStop behind whatever is already waiting, so the listener handles
  // those items first.
  l.task = concurrency::OwnedThread(&Listen, [] {
    Item item;
    item.kind = Item::Kind::kStop;
    Queues().Put(std::move(item));
  });
}

void StopOnlineStatusManager() {
  Listener& l = TheListener();
  concurrency::MutexLock lock(l.mu);
  // Marks the listener as started so that a later Init cannot start it again.
  l.started = true;
  l.task.Stop();
}

void SetOnlinePushSender(std::function<void(bool error)> send) {
  concurrency::MutexLock lock(hooks_mu);
  PushSender() = std::move(send);
}

namespace testing {
void ResetOnlineStatus() { WaitFor(Item::Kind::kReset); }
void DrainOnlineStatus() { WaitFor(Item::Kind::kDrain); }

ScopedListenerPause::ScopedListenerPause() {
  Item item;
  item.kind = Item::Kind::kPause;
  item.done = std::make_shared<std::promise<void>>();
  item.resume = resume_.get_future().share();
  std::future<void> held = item.done->get_future();
  Queues().Put(std::move(item));
  // Returns only once the listener has reached the pause, after every item queued before it.
  held.wait();
}

// Fulfilling resume releases the listener, which goes on with the items queued meanwhile.
ScopedListenerPause::~ScopedListenerPause() { resume_.set_value(); }
void AgeNonZeroStatusFlag(std::chrono::seconds by) {
  State& s = S();
  concurrency::MutexLock lock(s.onlineMutex);
  const models::Time t = s.non_zero_status_time;
  // Moves the stored time back by whole seconds and keeps the nanoseconds, so the next expiry
  // check sees it as older.
  s.non_zero_status_time = models::Time::FromUnix(t.UnixSeconds() - by.count(), t.Nanos());
}
bool AtLeastOneNonZeroStatusCode() {
  State& s = S();
  concurrency::MutexLock lock(s.onlineMutex);
  return s.non_zero_status;
}
}  // namespace testing

}  // namespace repos::api
