/*
 * Builds the desktop and LAN handler chains and their head screens over routers shared through
 * shared_ptr, picks each server's port by probing its candidate list, writes the desktop port to
 * the port file by rename, and runs both servers. SetupServers composes the guard and outer steps,
 * the optional request log, the JSON step and the router. RunServers runs the desktop server on a
 * thread of its own and the LAN server on the caller, then stops and joins. ServerStopper and
 * ServerRun share a mutex-guarded list of live servers: each server is registered after Listen and
 * unregistered when Serve returns, so Stop only shuts down servers that still exist.
 */
#include "setup/servers.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "logging/log.h"
#include "net/server.h"
#include "routes/middleware.h"
#include "setup/environment/environment.h"
#include "setup/json_handler.h"
#include "setup/recovery.h"
#include "setup/request_log.h"

namespace setup {
namespace {

// Must be called straight after the failing call, before anything else can change errno.
std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Joins with ", ": {13060, 13061} gives "13060, 13061"; an empty list gives "".
std::string PortListText(const std::vector<int>& ports) {
  std::string text;
  for (int port : ports) {
    if (!text.empty()) text += ", ";
    text += std::to_string(port);
  }
  return text;
}

// Opens and closes a listener on 0.0.0.0:port. Returns false when it cannot
// be opened; fails when it cannot be closed again.
apperrors::Result<bool> ProbePort(int port) {
  // An out-of-range port counts as "cannot be opened" rather than as an error, so findFreePort
  // passes over values such as -1 or 70000.
  if (port < 0 || port > 65535) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // The numeric flags rule out any name lookup, and a getaddrinfo failure is also reported as
  // "cannot be opened".
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* address = nullptr;
  if (getaddrinfo("0.0.0.0", std::to_string(port).c_str(), &hints, &address) != 0) return false;
  // A failed socket() leaves opened false and skips close, so it also reads as "cannot be opened".
  int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, 0);
  bool opened = false;
  if (fd >= 0) {
    // As the servers' own listeners do, so that a port in TIME_WAIT counts
    // as free while one with a listener does not.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    opened = ::bind(fd, address->ai_addr, address->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
  }
  // Freed on every path that passed getaddrinfo, before the close result is known.
  freeaddrinfo(address);
  // Only a failed close is an error, and it ends the whole search in findFreePort.
  if (fd >= 0 && ::close(fd) != 0) {
    return apperrors::Status::Internal(
        ErrnoText("closing the probe listener on port " + std::to_string(port)));
  }
  // Nothing holds the port after the probe, so another process may still take it before the server
  // listens.
  return opened;
}

// Adapts each object with ServeHTTP(w, r, next) to net::Middleware; the lambda holds its own copy.
net::Middleware Step(CustomRecovery recovery) {
  return [recovery](net::ResponseWriter& w, net::Request& r, const net::Handler& next) {
    recovery.ServeHTTP(w, r, next);
  };
}

net::Middleware Step(routes::StaticHandler files) {
  return [files](net::ResponseWriter& w, net::Request& r, const net::Handler& next) {
    files.ServeHTTP(w, r, next);
  };
}

// LastStep, HeadStep and UploadRoutes each capture the shared_ptr, so the chain, the head screen
// and the upload test keep the same router alive.
net::Handler LastStep(const std::shared_ptr<const routes::Router>& router) {
  return [router](net::ResponseWriter& w, net::Request& r) { router->ServeHTTP(w, r); };
}

net::Handler HeadStep(const std::shared_ptr<const routes::Router>& router) {
  return [router](net::ResponseWriter& w, net::Request& r) { router->CheckHead(w, r); };
}

UploadTest UploadRoutes(const std::shared_ptr<const routes::Router>& router) {
  return [router](const net::Request& head) { return router->TakesUpload(head); };
}

// The steps both chains and their head screens start with.
std::vector<net::Middleware> GuardSteps(bool loopback_only) {
  // Recovery goes first, so a fault in any later step, the loopback checks included, is still
  // answered by it.
  std::vector<net::Middleware> steps;
  steps.push_back(Step(NewRecovery()));
  if (loopback_only) {
    // The Host check and then the Origin check, added only for the desktop chains.
    steps.push_back(routes::RequireLoopbackHost());
    steps.push_back(routes::RequireDesktopOrigin());
  }
  return steps;
}

// The steps both chains start with, outermost first, up to the JSON step.
std::vector<net::Middleware> OuterSteps(const ServerConfig& config, bool loopback_only) {
  std::vector<net::Middleware> steps = GuardSteps(loopback_only);
  // Only "/" gets the no-cache headers; "/index.html" served by the static step gets none.
  steps.push_back(routes::DontCache({"/"}));
  // The static step comes before the JSON step and the router, so a file wins over a route with
  // the same path.
  steps.push_back(Step(routes::StaticHandler{config.web_folder, "", config.index_file}));
  return steps;
}

// The screen of a request's head: the guard steps, the JSON content type
// (a refusal is typed as the handler's would be), the route's own check.
// No request log: a request it lets on is logged once, by the chain that
// serves it.
net::Handler HeadChain(bool loopback_only, const std::shared_ptr<const routes::Router>& router) {
  // No no-cache or static step here, and no request log.
  std::vector<net::Middleware> steps = GuardSteps(loopback_only);
  steps.push_back(jsonHandler);
  return net::Chain(std::move(steps), HeadStep(router));
}

}  // namespace

apperrors::Result<Servers> SetupServers(const ServerConfig& config,
                                        const RouterFactory& new_desktop_router,
                                        const RouterFactory& new_lan_router) {
  // One logger serves both chains, so lines from the two servers share its mutex. It is created
  // even when logging is off and is then unused.
  auto request_logger = std::make_shared<RequestLogger>();
  std::vector<net::Middleware> desktop = OuterSteps(config, /*loopback_only=*/true);
  std::vector<net::Middleware> lan = OuterSteps(config, /*loopback_only=*/false);
  if (config.log_requests) {
    // Placed after the static step, so files it answers are never logged. It comes before the JSON
    // step, so "took" covers the JSON step and the router.
    desktop.push_back(requestLogHandler(request_logger));
    lan.push_back(requestLogHandler(request_logger));
  }
  Servers servers;
  desktop.push_back(jsonHandler);
  // The desktop factory is called before the LAN factory.
  const std::shared_ptr<const routes::Router> desktop_router = new_desktop_router();
  servers.desktopServer = net::Chain(std::move(desktop), LastStep(desktop_router));
  servers.desktopTakesUpload = UploadRoutes(desktop_router);
  servers.desktopCheckHead = HeadChain(/*loopback_only=*/true, desktop_router);
  lan.push_back(jsonHandler);
  const std::shared_ptr<const routes::Router> lan_router = new_lan_router();
  servers.lanServer = net::Chain(std::move(lan), LastStep(lan_router));
  servers.lanTakesUpload = UploadRoutes(lan_router);
  servers.lanCheckHead = HeadChain(/*loopback_only=*/false, lan_router);

  // Binds each candidate list to the field it fills. The desktop comes first, so a desktop failure
  // returns before the LAN list is probed.
  struct Choice {
    const char* api;
    const std::vector<int>& ports;
    uint16_t* port;
  } choices[] = {{"desktop", config.desktop_ports, &servers.desktopServerPort},
                 {"LAN", config.lan_ports, &servers.lanServerPort}};
  for (const Choice& choice : choices) {
    // Ports are probed, not held, so both lists may yield the same port.
    apperrors::Result<uint16_t> port = findFreePort(choice.ports);
    if (!port.ok()) {
      std::string text =
          std::string("The ") + choice.api + " API has no port: " + port.status().message() + "\n";
      // Written straight to standard error, not through the logging module.
      std::fputs(text.c_str(), stderr);
      return port.status();
    }
    *choice.port = *port;
  }
  return servers;
}

// Tries the ports in list order. A probe that cannot be closed aborts at once, and an empty list
// gives NotFound with an empty port list in the text.
apperrors::Result<uint16_t> findFreePort(const std::vector<int>& ports) {
  for (int port : ports) {
    ASSIGN_OR_RETURN(bool opened, ProbePort(port));
    if (opened) return static_cast<uint16_t>(port);
  }
  return apperrors::Status::NotFound("none of the ports " + PortListText(ports) + " can be opened");
}

apperrors::Status writePortToTemp(const std::string& root_folder, uint16_t port) {
  const std::string path = root_folder + "/" + environment::kPortFile;
  // The process id makes the temporary name distinct for each process writing the same port file.
  const std::string temp = path + environment::kPortFileTemporaryMark + std::to_string(::getpid());
  // O_TRUNC clears any leftover temporary of the same name; the mode 0666 is narrowed by the
  // umask.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return apperrors::Status::Internal(ErrnoText("creating " + temp));
  const std::string text = std::to_string(port);
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    // An interrupted write is retried without counting it as a failure.
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is also a failure, so the loop cannot spin forever.
    if (n <= 0) {
      // The status is built before close and unlink run, so its text carries the errno of the
      // failed write.
      apperrors::Status failure = apperrors::Status::Internal(ErrnoText("writing " + temp));
      ::close(fd);
      ::unlink(temp.c_str());
      return failure;
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    apperrors::Status failure = apperrors::Status::Internal(ErrnoText("closing " + temp));
    ::unlink(temp.c_str());
    return failure;
  }
  // rename replaces the file in one step, so a reader sees the old or the new port, never a
  // partial file. The temporary is removed on every failure path.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    apperrors::Status failure = apperrors::Status::Internal(ErrnoText("renaming to " + path));
    ::unlink(temp.c_str());
    return failure;
  }
  return {};
}

void ServerStopper::Stop() {
  // Shutdown only flags the server and wakes its loop, so it is called with
  // the lock held: a server cannot be unregistered and destroyed meanwhile.
  concurrency::MutexLock lock(mu_);
  // Set under the lock, so any Register that follows is refused; calling Stop twice is harmless.
  stopped_ = true;
  for (net::Server* server : servers_) server->Shutdown();
}

bool ServerStopper::Register(net::Server* server) {
  concurrency::MutexLock lock(mu_);
  // A refusal tells ServerRun not to serve a server opened after Stop.
  if (stopped_) return false;
  servers_.push_back(server);
  return true;
}

void ServerStopper::Unregister(net::Server* server) {
  concurrency::MutexLock lock(mu_);
  // Removes every entry equal to server; a server that is not listed is ignored.
  std::erase(servers_, server);
}

// Runs one server until it fails or the stopper stops it.
class ServerRun {
 public:
  static apperrors::Status Serve(ServerStopper& stopper, net::ServerOptions options,
                                 const net::Handler& chain) {
    // A Listen failure returns its status without registering anything.
    ASSIGN_OR_RETURN(std::unique_ptr<net::Server> server,
                     net::Server::Listen(std::move(options), chain));
    // Stopped before it could register: the server is closed when the unique_ptr goes and the run
    // counts as ok.
    if (!stopper.Register(server.get())) return {};
    apperrors::Status served = server->Serve();
    // Unregistered before the server is destroyed at scope end, so Stop never reaches a freed
    // server.
    stopper.Unregister(server.get());
    return served;
  }
};

RunResult RunServers(const Servers& servers, const ServerConfig& config, ServerStopper* stopper) {
  // The port file comes first; if it fails, no server is started and no stopper is touched.
  apperrors::Status written = writePortToTemp(config.root_folder, servers.desktopServerPort);
  if (!written.ok()) {
    std::fputs((written.message() + "\n").c_str(), stderr);
    return {written, kExitNoPortOrFile};
  }
  ServerStopper own_stopper;
  // Without a caller's stopper, only a LAN failure ends the run.
  ServerStopper& stop = stopper != nullptr ? *stopper : own_stopper;

  net::ServerOptions desktop_options;
  desktop_options.address = "127.0.0.1";
  desktop_options.port = servers.desktopServerPort;
  desktop_options.is_upload = servers.desktopTakesUpload;
  // Spooled bodies go where the next start finds what a killed process left.
  desktop_options.spool_dir = environment::SpoolFolder();
  desktop_options.check_head = servers.desktopCheckHead;
  // The options are copied into the thread, while stop and servers are captured by reference; they
  // outlive the thread because it is joined before the return.
  std::thread desktop([&stop, desktop_options, &servers] {
    apperrors::Status served = ServerRun::Serve(stop, desktop_options, servers.desktopServer);
    // A desktop failure only ends this thread; the LAN server keeps running.
    if (!served.ok()) logging::Error("The desktop API server stopped: ", served);
  });

  net::ServerOptions lan_options;
  lan_options.address = "0.0.0.0";
  lan_options.port = servers.lanServerPort;
  lan_options.tls = true;
  lan_options.cert_file = config.cert_file;
  lan_options.key_file = config.key_file;
  lan_options.is_upload = servers.lanTakesUpload;
  lan_options.spool_dir = desktop_options.spool_dir;
  lan_options.check_head = servers.lanCheckHead;
  // The LAN server runs on the calling thread, and its return ends the run.
  apperrors::Status served = ServerRun::Serve(stop, lan_options, servers.lanServer);
  if (!served.ok()) logging::Error("The LAN API server stopped: ", served);

  // Stop shuts down the desktop server even when the LAN server failed, and the join waits for its
  // thread.
  stop.Stop();
  desktop.join();
  // Only the LAN result decides the status; a desktop failure still yields exit status 0.
  return {served, served.ok() ? 0 : kExitServersFailed};
}

}  // namespace setup
