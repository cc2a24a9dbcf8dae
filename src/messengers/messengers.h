// The event-socket messengers: carry a desktop client's event socket to
// the room of its event. The hub messenger joins the room on this
// machine's Orbisk hub ("lanserver"); the proxy messenger relays the socket
// frame by frame to the LAN host's "/lan/ws/events/{eventGuid}"
// ("lanclient"); the PubNub messenger ("cloud") always refuses.
// A messenger serves one socket, on the request's own task. A relay runs
// two tasks of its own besides that one and joins them before Connect
// returns. The messengers write no log lines.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apperrors/status.h"
#include "concurrency/channel.h"
#include "concurrency/mutex.h"
#include "concurrency/thread_annotations.h"
#include "net/http.h"
#include "net/websocket.h"

namespace orbisk {
class Orbisk;
}

namespace messengers {

inline constexpr char kPubNubNotImplemented[] = "The PubNub client isn't implemented yet.";

struct ConnectResult {
  // True only when a relay was set up and has ended.
  bool connected = false;
  // Set with connected false: no room session and no relay was set up, so
  // the caller still owns the answer (unless a failed upgrade answered it).
  apperrors::Status error;
};

class Messenger {
 public:
  virtual ~Messenger() = default;
  // Serves the request's WebSocket for its whole life in room `room_name`.
  virtual ConnectResult Connect(const std::string& room_name, net::ResponseWriter& w,
                                net::Request& r) = 0;
};

// The "registar": what registers a socket with a room.
using Registrar =
    std::function<apperrors::Status(const std::string&, net::ResponseWriter&, net::Request&)>;

// Returns false and RegisterClient's result.
std::unique_ptr<Messenger> NewOrbiskMessenger(Registrar registrar);
// Registers with `hub` under the desktop API's origin rule
// (utils::DesktopOriginAllowed), as the desktop event socket's upgrade.
std::unique_ptr<Messenger> NewOrbiskMessenger(std::shared_ptr<orbisk::Orbisk> hub);
// Returns false and kPubNubNotImplemented without touching the request.
std::unique_ptr<Messenger> NewPubNubMessenger();

// Turns the local request into a WebSocket; on failure it has answered it.
using UpgradeFunc = std::function<apperrors::Result<std::unique_ptr<net::WebSocketConn>>(
    net::ResponseWriter&, const net::Request&)>;

// The default upgrade: the desktop API's origin rule
// (utils::DesktopOriginAllowed; any other origin is refused with 403).
UpgradeFunc DefaultUpgradeFunc();

struct ProxyMessengerConfig {
  net::Headers header;  // sent with the dial
  // TLS of the dial: the only certificate accepted from the remote side
  // (PEM). A "wss://" URL without one is never dialled.
  std::string pinned_certificate_pem;
  std::string url;           // base address, without "/" + room
  UpgradeFunc upgrade_func;  // empty: DefaultUpgradeFunc
};

// The relay's time limits. Only tests shorten them.
struct ProxyTimings {
  std::chrono::milliseconds ping_period{5000};
  std::chrono::milliseconds pong_wait{10000};  // remote read deadline after a pong
  std::chrono::milliseconds write_wait{3000};  // per frame written to the remote side
  std::chrono::milliseconds handshake_timeout{10000};
  size_t read_limit = 32768;  // per message, each direction
};

class ProxyMessenger : public Messenger {
 public:
  explicit ProxyMessenger(ProxyTimings timings = {});
  ~ProxyMessenger() override;

  // A missing config is ignored; one without upgrade_func gets the default.
  void SetConfig(std::optional<ProxyMessengerConfig> config);

  // Dials URL + "/" + the room (percent-encoded as one path segment)
  // first; only then upgrades the local request and relays until either
  // side ends. A failed dial leaves the request as it is, with the
  // response header "Error" set to the failure's text.
  ConnectResult Connect(const std::string& room_name, net::ResponseWriter& w,
                        net::Request& r) override;

 private:
  struct ProxiedMessage {
    net::WebSocketMessage message;
  };
  void WriteMessagesToServer();
  void ReadMessagesFromLocalConnection();
  void ReadMessagesFromServer();
  void CloseConnections() EXCLUDES(close_mu_);

  const ProxyTimings timings_;
  ProxyMessengerConfig config_;
  std::unique_ptr<net::WebSocketConn> local_conn_;
  std::unique_ptr<net::WebSocketConn> server_conn_;
  concurrency::Channel<ProxiedMessage> write_chan_{0};
  std::atomic<std::chrono::steady_clock::rep> last_ping_sent_{0};
  concurrency::Mutex close_mu_;
  bool connections_closed_ GUARDED_BY(close_mu_) = false;
};

// The relay to the LAN host of the client settings: "wss://" + serverIp +
// ":" + serverPort + "/lan/ws/events", the header TeamId (the profile's
// team id, "0" when nobody is signed in) and the deployed LAN certificate
// ("config/cert.crt") as the only accepted one.
std::unique_ptr<ProxyMessenger> NewLanHostProxyMessenger();

}  // namespace messengers
