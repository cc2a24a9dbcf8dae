/*
 * Carries a desktop client's event socket to a room in one of three ways: it registers the socket
 * with a local Orbisk hub through a Registrar, refuses it outright, or relays it to a remote
 * WebSocket. The relay, ProxyMessenger, dials the remote address first and only then upgrades the
 * local request, so a failed dial leaves the request unanswered for the caller. Once both sockets
 * are open, three threads move frames. The calling thread reads the remote side. One thread reads
 * the local side into write_chan_, and another drains write_chan_ to the remote side and sends
 * pings. Whichever loop ends first calls CloseConnections, which unblocks the other two, and
 * Connect joins them before it returns.
 */
#include "messengers/messengers.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "api/escape.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "orbisk/orbisk.h"
#include "utils/desktop_origin.h"

namespace messengers {
namespace {

using Clock = std::chrono::steady_clock;

class OrbiskMessenger : public Messenger {
 public:
  explicit OrbiskMessenger(Registrar registrar) : orbisk_instance_(std::move(registrar)) {}
  ConnectResult Connect(const std::string& room_name, net::ResponseWriter& w,
                        net::Request& r) override {
    // connected stays false even when registration succeeds; the status is whatever the Registrar
    // returns.
    return {false, orbisk_instance_(room_name, w, r)};
  }

 private:
  Registrar orbisk_instance_;
};

class PubNubMessenger : public Messenger {
 public:
  ConnectResult Connect(const std::string&, net::ResponseWriter&, net::Request&) override {
    return {false, apperrors::Status::Unavailable(kPubNubNotImplemented)};
  }
};

// A header value cannot hold a line break; it is sent as a blank.
std::string HeaderSafe(std::string text) {
  // Example: "at X\nERROR:\tboom" becomes "at X ERROR:\tboom"; the tab is kept.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// The deployed LAN certificate; "" when it cannot be read (nothing is then
// accepted).
std::string ReadDeployedCertificate() {
  std::ifstream in("config/cert.crt", std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  // A read that fails partway also gives "", never a partial certificate.
  return in.bad() ? "" : text.str();
}

}  // namespace

std::unique_ptr<Messenger> NewOrbiskMessenger(Registrar registrar) {
  return std::make_unique<OrbiskMessenger>(std::move(registrar));
}

std::unique_ptr<Messenger> NewOrbiskMessenger(std::shared_ptr<orbisk::Orbisk> hub) {
  // The hub serves the desktop event socket here: the desktop API's rule.
  return NewOrbiskMessenger(
      [hub](const std::string& room, net::ResponseWriter& w, net::Request& r) {
        // The lambda holds its own copy of the shared_ptr, so the hub lives at least as long as
        // the messenger.
        return hub->RegisterClient(room, w, r, utils::DesktopOriginAllowed);
      });
}

std::unique_ptr<Messenger> NewPubNubMessenger() { return std::make_unique<PubNubMessenger>(); }

UpgradeFunc DefaultUpgradeFunc() {
  return [](net::ResponseWriter& w, const net::Request& r) {
    net::UpgradeOptions upgrade;
    upgrade.check_origin = utils::DesktopOriginAllowed;
    return w.UpgradeWebSocket(r, upgrade);
  };
}

ProxyMessenger::ProxyMessenger(ProxyTimings timings) : timings_(timings) {
  // Set here so that a messenger used without SetConfig still has an upgrade function.
  config_.upgrade_func = DefaultUpgradeFunc();
}

ProxyMessenger::~ProxyMessenger() = default;

void ProxyMessenger::SetConfig(std::optional<ProxyMessengerConfig> config) {
  if (!config) return;
  if (!config->upgrade_func) config->upgrade_func = DefaultUpgradeFunc();
  config_ = std::move(*config);
}

ConnectResult ProxyMessenger::Connect(const std::string& room_name, net::ResponseWriter& w,
                                      net::Request& r) {
  // The room is one path segment, whatever its characters.
  const std::string address = config_.url + "/" + api::EscapeSegment(room_name);
  apperrors::Result<std::unique_ptr<net::WebSocketConn>> dialled =
      apperrors::Status::FailedPrecondition("no deployed LAN certificate to accept");
  if (address.rfind("wss://", 0) != 0 || !config_.pinned_certificate_pem.empty()) {
    net::DialOptions options;
    options.headers = config_.header;
    options.pinned_certificate_pem = config_.pinned_certificate_pem;
    options.handshake_timeout = timings_.handshake_timeout;
    dialled = net::DialWebSocket(address, options);
  }
  if (!dialled.ok()) {
    const std::string text = "Could not connect to the remote socket at " + address + "\nERROR:\t" +
                             dialled.status().message();
    // Only the header copy is flattened; the returned status keeps the line break.
    w.header().Set("Error", HeaderSafe(text));
    return {false, apperrors::Status::Unavailable(text)};
  }
  server_conn_ = std::move(dialled).value();

  auto upgraded = config_.upgrade_func(w, r);
  if (!upgraded.ok()) {
    // The remote socket is already open and would otherwise stay open; the upgrade function has
    // answered the request itself.
    server_conn_->Close();
    return {false, upgraded.status()};
  }
  local_conn_ = std::move(upgraded).value();

  {
    concurrency::MutexLock lock(close_mu_);
    // Reset before any loop starts, so that the first loop to end is the one that closes the
    // sockets.
    connections_closed_ = false;
  }
  std::thread writer([this] { WriteMessagesToServer(); });
  std::thread local_reader([this] { ReadMessagesFromLocalConnection(); });
  // Runs on the calling thread. When it ends, CloseConnections makes the other two loops end, and
  // both are joined before the members they use can go away.
  ReadMessagesFromServer();
  CloseConnections();
  local_reader.join();
  writer.join();
  return {true, apperrors::Status::Ok()};
}

void ProxyMessenger::WriteMessagesToServer() {
  auto next_ping = Clock::now() + timings_.ping_period;
  for (;;) {
    // Waits for a frame no longer than until the next ping is due.
    auto item = write_chan_.ReceiveFor(next_ping - Clock::now());
    if (item) {
      if (!server_conn_->WriteMessage(item->message, Clock::now() + timings_.write_wait).ok()) {
        break;
      }
      continue;
    }
    // An empty receive on a closed channel means CloseConnections has run.
    if (write_chan_.closed()) break;
    if (Clock::now() < next_ping) continue;
    // Example: with a 5000 ms period and no traffic, pings go out at 5000, 10000 and 15000 ms
    // after the loop starts; a frame arriving at 4000 ms only shortens the next wait to about 1000
    // ms.
    next_ping += timings_.ping_period;
    last_ping_sent_.store(Clock::now().time_since_epoch().count());
    if (!server_conn_->WritePing("", Clock::now() + timings_.write_wait).ok()) break;
  }
  CloseConnections();
}

void ProxyMessenger::ReadMessagesFromLocalConnection() {
  // A local frame over read_limit (32768 bytes by default) fails ReadMessage and ends the relay.
  local_conn_->SetReadLimit(timings_.read_limit);
  for (;;) {
    auto message = local_conn_->ReadMessage();
    if (!message.ok()) break;
    // Waits for the server writer; fails once the connections are closed,
    // which drops the message.
    if (!write_chan_.Send(ProxiedMessage{std::move(message).value()})) return;
  }
  CloseConnections();
}

void ProxyMessenger::ReadMessagesFromServer() {
  server_conn_->SetReadLimit(timings_.read_limit);
  // If the remote side answers no ping within pong_wait, this deadline passes, ReadMessage fails
  // and the relay ends.
  server_conn_->SetReadDeadline(Clock::now() + timings_.pong_wait);
  server_conn_->SetPongHandler([this](std::string_view) {
    // Each pong pushes the deadline back by pong_wait.
    server_conn_->SetReadDeadline(Clock::now() + timings_.pong_wait);
  });
  for (;;) {
    auto message = server_conn_->ReadMessage();
    if (!message.ok()) break;
    if (!local_conn_->WriteMessage(message.value(), net::Deadline{}).ok()) break;
  }
  CloseConnections();
}

void ProxyMessenger::CloseConnections() {
  concurrency::MutexLock lock(close_mu_);
  // Each loop calls this when it ends, so only the first call closes anything.
  if (connections_closed_) return;
  local_conn_->Close();
  server_conn_->Close();
  // Closing the channel makes a pending Send fail and wakes the writer's wait, just as closing the
  // sockets wakes the two readers.
  write_chan_.Close();
  connections_closed_ = true;
}

std::unique_ptr<ProxyMessenger> NewLanHostProxyMessenger() {
  const current_user::LanClientSettings settings =
      current_user::ClientSettingsService().GetLanClientSettings();
  ProxyMessengerConfig config;
  config.url =
      "wss://" + settings.server_ip + ":" + std::to_string(settings.server_port) + "/lan/ws/events";
  config.header.Set("TeamId", std::to_string(current_user::GetProfile()->team_id));
  config.pinned_certificate_pem = ReadDeployedCertificate();
  auto messenger = std::make_unique<ProxyMessenger>();
  messenger->SetConfig(std::move(config));
  return messenger;
}

}  // namespace messengers
