// The two HTTP servers of the service: the desktop API (plain HTTP on the
// loopback interface) and the LAN API (HTTPS on all interfaces), each behind
// the same middleware chain, their ports chosen from fixed lists, and the
// port file that tells the desktop client the desktop port.
// SetupServers and writePortToTemp run once on the start-up task; RunServers
// blocks its caller; ServerStopper::Stop may be called from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apperrors/status.h"
#include "concurrency/mutex.h"
#include "net/http.h"
#include "routes/router.h"

namespace net {
class Server;
}

namespace setup {

// Exit statuses main uses for the failures of this module.
inline constexpr int kExitServersFailed = 1;  // after tear-down
inline constexpr int kExitNoPortOrFile = 2;   // at once, without tear-down

// What the servers are built from; the values are the configuration's.
struct ServerConfig {
  std::vector<int> desktop_ports;  // candidates in order of preference
  std::vector<int> lan_ports;
  bool log_requests = false;  // puts the request log into both chains
  std::string root_folder;    // the port file goes to root_folder + "/config/running.port"
  // Relative to the working directory.
  std::string web_folder = "web";
  std::string index_file = "index.html";
  std::string cert_file = "config/cert.crt";
  std::string key_file = "config/key.key";
};

using RouterFactory = std::function<std::unique_ptr<routes::Router>()>;

// Whether a request's body, known by its head, is an upload that its
// server streams to a file (net::ServerOptions::is_upload).
using UploadTest = std::function<bool(const net::Request& head)>;

// The built chains and the chosen ports. Copies share the routers.
struct Servers {
  net::Handler desktopServer;
  net::Handler lanServer;
  // The routers' upload routes (routes::Router::TakesUpload).
  UploadTest desktopTakesUpload;
  UploadTest lanTakesUpload;
  // The screens of a request's head before its body is read
  // (net::ServerOptions::check_head): recovery; on the desktop only, the
  // loopback Host and Origin checks; the JSON content type; the check of
  // the route (routes::Router::CheckHead).
  net::Handler desktopCheckHead;
  net::Handler lanCheckHead;
  uint16_t desktopServerPort = 0;
  uint16_t lanServerPort = 0;
};

// Builds both chains, outermost first: recovery; on the desktop chain only,
// the loopback Host check and the Origin check; no-cache for "/"; the
// static files of web_folder; the request log when log_requests; the JSON
// content type; the router (the desktop router is built before the LAN
// router), whose upload routes the server streams to a file, and the heads'
// screens over the same routers. Then chooses the desktop port and the LAN
// port with findFreePort. Fails when a list has no port that can be opened
// or a probe cannot be closed; the failure's text has then been written to
// standard error and main exits with kExitNoPortOrFile.
apperrors::Result<Servers> SetupServers(const ServerConfig& config,
                                        const RouterFactory& new_desktop_router,
                                        const RouterFactory& new_lan_router);

// The first port of `ports` on which a TCP listener on 0.0.0.0 can be
// opened (and is closed again at once). Fails with NotFound when none can,
// and with Internal when a probe listener cannot be closed.
apperrors::Result<uint16_t> findFreePort(const std::vector<int>& ports);

// Writes the decimal text of `port`, with no line end, to
// root_folder + "/config/running.port" (mode 0666 before the umask), by a
// temporary file renamed over it; every write and close is checked.
apperrors::Status writePortToTemp(const std::string& root_folder, uint16_t port);

// Makes a running RunServers return; it may be called before RunServers has
// opened its servers, which then stop as soon as they are open.
class ServerStopper {
 public:
  void Stop();

 private:
  friend class ServerRun;
  // Registers a server to shut down on Stop; false when already stopped.
  bool Register(net::Server* server);
  void Unregister(net::Server* server);

  concurrency::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<net::Server*> servers_ GUARDED_BY(mu_);
};

struct RunResult {
  apperrors::Status status;  // ok only when stopped through the stopper
  int exit_status = 0;       // 0, kExitServersFailed or kExitNoPortOrFile
};

// Writes the port file (failure: the text on standard error, exit status
// kExitNoPortOrFile), starts the desktop API on 127.0.0.1 on a task of its
// own (its failure is logged at error level and ends only that task), and
// runs the LAN API with TLS on 0.0.0.0 on the calling task. Returns when the
// LAN API server cannot start or fails (logged at error level; exit status
// kExitServersFailed) or when `stopper` stops it; the desktop server is shut
// down and its task joined before it returns.
RunResult RunServers(const Servers& servers, const ServerConfig& config,
                     ServerStopper* stopper = nullptr);

}  // namespace setup
