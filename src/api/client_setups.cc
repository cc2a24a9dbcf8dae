/*
 * Builds the transport options for each client set-up and lets tests replace them. Defaults fills
 * a fresh TransportOptions for one set-up. OptionsFor returns a stored override for that set-up if
 * there is one, and otherwise those defaults. The override map and its mutex are shared by
 * OptionsFor and both testing functions, and each of them takes the lock. So an override stored
 * while requests run is seen by the next OptionsFor call. RestoreClientSetups empties the map,
 * after which every set-up falls back to Defaults.
 */
#include "api/client_setups.h"

#include <map>

#include "concurrency/mutex.h"

namespace api {
namespace {

using std::chrono::milliseconds;

// Fields a case leaves alone keep TransportOptions' own member values; kLanHost, for instance,
// sets only overall_timeout and certificate.
TransportOptions Defaults(ClientSetup setup) {
  TransportOptions o;
  switch (setup) {
    case ClientSetup::kCloud:
      o.dial_timeout = milliseconds(10'000);
      o.tls_handshake_timeout = milliseconds(10'000);
      o.overall_timeout = milliseconds(30'000);
      break;
    case ClientSetup::kLanHost:
      o.overall_timeout = milliseconds(5'000);
      o.certificate = ServerCertificate::kDeployedLanCertificate;
      break;
    case ClientSetup::kReachability:
      o.dial_timeout = milliseconds(10'000);
      o.tls_handshake_timeout = milliseconds(10'000);
      o.overall_timeout = milliseconds(30'000);
      o.proxy_from_environment = true;
      o.keep_connections = false;
      break;
    case ClientSetup::kHeartbeat:
      o.dial_timeout = milliseconds(1'750);
      o.tls_handshake_timeout = milliseconds(1'750);
      o.header_timeout = milliseconds(1'750);
      o.stall_timeout = milliseconds(1'750);
      o.keepalive = milliseconds(1'750);
      o.proxy_from_environment = true;
      o.certificate = ServerCertificate::kDeployedLanCertificate;
      o.keep_connections = false;
      // 1u << 20 is 1,048,576 bytes; a heartbeat answer body larger than that stops the transfer
      // with an overflow error in the transport.
      o.max_body_bytes = 1u << 20;
      break;
    case ClientSetup::kUploader:
      o.dial_timeout = milliseconds(5'000);
      o.tls_handshake_timeout = milliseconds(5'000);
      o.header_timeout = milliseconds(30'000);
      o.stall_timeout = milliseconds(30'000);
      o.keepalive = milliseconds(30'000);
      o.proxy_from_environment = true;
      o.keep_connections = false;
      o.discard_body = true;
      break;
    case ClientSetup::kDownload:
      o.dial_timeout = milliseconds(5'000);
      o.tls_handshake_timeout = milliseconds(5'000);
      o.header_timeout = milliseconds(5'000);
      o.overall_timeout = milliseconds(30'000);
      o.keepalive = milliseconds(30'000);
      o.proxy_from_environment = true;
      // Media files are large: received as the curl program receives them,
      // in large reads rather than libcurl's 16 KiB.
      o.receive_buffer_bytes = 512 * 1024;
      break;
  }
  return o;
}

// Guards the override map; OptionsFor, OverrideClientSetup and RestoreClientSetups each lock it
// for the whole map access.
concurrency::Mutex overrides_mu;
std::map<ClientSetup, TransportOptions>& Overrides() REQUIRES(overrides_mu) {
  // Allocated on first use and never deleted, so the map stays usable during static destruction;
  // REQUIRES makes every caller hold overrides_mu.
  static auto* overrides = new std::map<ClientSetup, TransportOptions>();
  return *overrides;
}

}  // namespace

TransportOptions OptionsFor(ClientSetup setup) {
  concurrency::MutexLock lock(overrides_mu);
  auto it = Overrides().find(setup);
  // A found override replaces the defaults whole; its fields are not merged with Defaults(setup).
  return it == Overrides().end() ? Defaults(setup) : it->second;
}

namespace testing {
void OverrideClientSetup(ClientSetup setup, TransportOptions options) {
  concurrency::MutexLock lock(overrides_mu);
  // operator[] inserts or overwrites, so a second override of the same set-up replaces the first.
  Overrides()[setup] = std::move(options);
}
void RestoreClientSetups() {
  concurrency::MutexLock lock(overrides_mu);
  Overrides().clear();
}
}  // namespace testing

}  // namespace api
