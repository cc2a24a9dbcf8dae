// The listener: accepts on the event loop and starts a session per
// connection (see internal/session.h); the registry of live connections, so
// that the limit holds and Shutdown can close them.
#include "net/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "concurrency/mutex.h"
#include "logging/log.h"
#include "net/internal/session.h"

namespace net {
namespace internal {

bool ConnectionRegistry::Add(ConnHandle* conn, size_t limit) {
  concurrency::MutexLock lock(mu_);
  if (stopping_) return false;
  if (limit > 0 && conns_.size() >= limit && !EvictOldestIdleLocked()) return false;
  conns_.insert(conn);
  return true;
}

void ConnectionRegistry::Remove(ConnHandle* conn) {
  concurrency::MutexLock lock(mu_);
  conns_.erase(conn);
}

bool ConnectionRegistry::EvictOldestIdle() {
  concurrency::MutexLock lock(mu_);
  return EvictOldestIdleLocked();
}

// A scan, not an ordered list: it runs only at the limit, while keeping an
// order would cost every request.
bool ConnectionRegistry::EvictOldestIdleLocked() {
  ConnHandle* oldest = nullptr;
  int64_t oldest_since = 0;
  for (ConnHandle* conn : conns_) {
    const int64_t since = conn->idle_since.load(std::memory_order_relaxed);
    if (since != 0 && (oldest == nullptr || since < oldest_since)) {
      oldest = conn;
      oldest_since = since;
    }
  }
  if (oldest == nullptr) return false;
  // Not idle from now on, so that it is asked once; it goes once closed.
  oldest->idle_since.store(0, std::memory_order_relaxed);
  oldest->PostClose();
  return true;
}

void ConnectionRegistry::CloseAll() {
  concurrency::MutexLock lock(mu_);
  stopping_ = true;
  for (ConnHandle* conn : conns_) conn->PostClose();
}

void ConnectionRegistry::CloseOverdue(int64_t now) {
  concurrency::MutexLock lock(mu_);
  for (ConnHandle* conn : conns_) {
    const int64_t deadline = conn->deadline.load(std::memory_order_relaxed);
    if (deadline == 0 || deadline > now) continue;
    conn->deadline.store(0, std::memory_order_relaxed);  // asked once
    conn->PostClose();
  }
}

size_t ConnectionRegistry::size() {
  concurrency::MutexLock lock(mu_);
  return conns_.size();
}

bool WebSocketSlots::TryTake(uint64_t* log_refusal) {
  *log_refusal = 0;
  size_t taken = taken_.load();
  while (taken < limit_) {
    if (taken_.compare_exchange_weak(taken, taken + 1)) return true;
  }
  refused_.fetch_add(1);
  if (log_.Due()) {
    // The refusals counted since the last line; later ones start the next count.
    *log_refusal = std::max<uint64_t>(1, refused_.exchange(0));
  }
  return false;
}

void WebSocketSlots::Give() { taken_.fetch_sub(1); }

bool ListenerState::Stop() {
  concurrency::MutexLock lock(mu_);
  if (stopping_) return false;
  stopping_ = true;
  cv_.SignalAll();
  return true;
}

bool ListenerState::stopping() {
  concurrency::MutexLock lock(mu_);
  return stopping_;
}

void ListenerState::Fail(apperrors::Status failure) {
  concurrency::MutexLock lock(mu_);
  if (!failure_) failure_ = std::move(failure);
  cv_.SignalAll();
}

apperrors::Status ListenerState::Wait() {
  concurrency::MutexLock lock(mu_);
  while (!stopping_ && !failure_) cv_.Wait(mu_);
  return failure_ ? *failure_ : apperrors::Status::Ok();
}

}  // namespace internal

namespace {

namespace asio = internal::asio;
namespace beast = internal::beast;
using internal::tcp;

std::string OpenSslErrorText(const beast::error_code& ec) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return ec.message();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Reads a whole PEM file; fails with the file name and the system's reason.
apperrors::Result<std::string> ReadPemFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return apperrors::Status::FailedPrecondition("open " + path + ": " + strerror(errno));
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad())
    return apperrors::Status::FailedPrecondition("read " + path + ": " + strerror(errno));
  return out.str();
}

apperrors::Result<std::shared_ptr<asio::ssl::context>> LoadTls(const ServerOptions& options) {
  ASSIGN_OR_RETURN(std::string cert, ReadPemFile(options.cert_file));
  ASSIGN_OR_RETURN(std::string key, ReadPemFile(options.key_file));
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  // The server's order puts the forward-secret suites first; a client's
  // order could pick a static RSA exchange, which anyone holding the LAN key
  // (the same on every machine) can read back from a recording.
  SSL_CTX_set_options(context->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  beast::error_code ec;
  ERR_clear_error();
  context->use_certificate_chain(asio::buffer(cert), ec);
  if (ec) {
    return apperrors::Status::FailedPrecondition("tls: cannot load the certificate " +
                                                 options.cert_file + ": " + OpenSslErrorText(ec));
  }
  context->use_private_key(asio::buffer(key), asio::ssl::context::pem, ec);
  if (ec) {
    return apperrors::Status::FailedPrecondition("tls: cannot load the private key " +
                                                 options.key_file + ": " + OpenSslErrorText(ec));
  }
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    return apperrors::Status::FailedPrecondition("tls: private key does not match public key in " +
                                                 options.cert_file);
  }
  return context;
}

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

// Accepts on the acceptor's strand, one accept in flight; each connection
// gets a strand of its own. The core outlives the loop's queued work.
void Accept(internal::ServerCore* core) {
  core->acceptor.async_accept(
      asio::make_strand(core->loop.NextLane()),
      [core](beast::error_code ec, internal::ServerSocket socket) {
        if (core->listener.stopping()) return;
        if (ec) {
          if (!IsTemporaryAcceptError(ec)) {
            core->listener.Fail(apperrors::Status::Unavailable("accept: " + ec.message()));
            return;
          }
          // Out of descriptors: the connection idle longest makes room.
          const bool evicted = core->registry.EvictOldestIdle();
          logging::Error("http: accept error: ", ec.message(),
                         evicted ? "; closed the connection idle longest" : "", "; retrying");
          core->retry_timer.expires_after(std::chrono::milliseconds(50));
          core->retry_timer.async_wait([core](beast::error_code ec) {
            if (!ec && !core->listener.stopping()) Accept(core);
          });
          return;
        }
        if (core->tls) {
          internal::StartTlsSession(*core, std::move(socket));
        } else {
          internal::StartPlainSession(*core, std::move(socket));
        }
        Accept(core);
      });
}

// Deadlines are kept this closely.
constexpr std::chrono::milliseconds kSweepPeriod{250};

void Sweep(internal::ServerCore* core) {
  core->sweep_timer.expires_after(kSweepPeriod);
  core->sweep_timer.async_wait([core](beast::error_code ec) {
    if (ec || core->listener.stopping()) return;
    core->registry.CloseOverdue(internal::ConnHandle::Now());
    Sweep(core);
  });
}

size_t WorkerCount(size_t wanted) {
  if (wanted > 0) return wanted;
  return std::max<size_t>(2, std::thread::hardware_concurrency());
}

// So that max_connections is not cut short by the open-file limit.
void RaiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logging::Error("http: cannot raise the open-file limit: ", strerror(errno));
  }
}

class ServerImpl final : public Server {
 public:
  explicit ServerImpl(std::shared_ptr<internal::ServerCore> core) : core_(std::move(core)) {}

  // Serve has returned (or was never called) when the server goes.
  ~ServerImpl() override {
    Shutdown();
    core_->loop.StopHandlers();
    // Kept while handlers still run, without waiting for them: the last to
    // end lets it go (WebSockets hold it too, as long as they are open).
    internal::ServingLoop& loop = core_->loop;
    loop.Orphan(std::move(core_));
  }

  apperrors::Status Open() {
    const ServerOptions& o = core_->options;
    const std::string where = o.address + ":" + std::to_string(o.port);
    beast::error_code ec;
    const auto address = asio::ip::make_address(o.address, ec);
    if (ec) return apperrors::Status::InvalidArgument("listen tcp " + where + ": bad address");
    const tcp::endpoint endpoint(address, o.port);
    tcp::acceptor& acceptor = core_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) internal::CloseOnExec(acceptor.native_handle());
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return apperrors::Status::Unavailable("listen tcp " + where + ": " + ec.message());
    acceptor.bind(endpoint, ec);
    if (ec)
      return apperrors::Status::Unavailable("listen tcp " + where + ": bind: " + ec.message());
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return apperrors::Status::Unavailable("listen tcp " + where + ": " + ec.message());
    port_ = acceptor.local_endpoint(ec).port();
    return apperrors::Status::Ok();
  }

  uint16_t port() const override { return port_; }
  size_t worker_threads() const override { return core_->options.worker_threads; }

  apperrors::Status Serve() override {
    {
      concurrency::MutexLock lock(mu_);
      if (serving_) return apperrors::Status::FailedPrecondition("http: server already serving");
      serving_ = true;
    }
    if (core_->listener.stopping()) return apperrors::Status::Ok();
    try {
      core_->loop.Start();
    } catch (const std::system_error& e) {
      Shutdown();
      return apperrors::Status::Unavailable(
          std::string("http: cannot start the server's threads: ") + e.what());
    }
    asio::post(core_->acceptor_strand, [core = core_.get()] {
      Accept(core);
      Sweep(core);
    });
    return core_->listener.Wait();
  }

  void Shutdown() override {
    if (core_->listener.Stop()) {
      asio::post(core_->acceptor_strand, [core = core_.get()] {
        beast::error_code ignored;
        core->acceptor.close(ignored);
        core->retry_timer.cancel();
        core->sweep_timer.cancel();
      });
    }
    core_->registry.CloseAll();
  }

 private:
  std::shared_ptr<internal::ServerCore> core_;
  uint16_t port_ = 0;

  concurrency::Mutex mu_;
  bool serving_ GUARDED_BY(mu_) = false;
};

}  // namespace

apperrors::Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, Handler handler) {
  // A peer that goes away mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();
  std::shared_ptr<asio::ssl::context> tls;
  if (options.tls) {
    ASSIGN_OR_RETURN(tls, LoadTls(options));
  }
  options.worker_threads = WorkerCount(options.worker_threads);
  if (options.standby_threads == 0) options.standby_threads = options.worker_threads;
  // The last hold on the core may go on one of its own threads (a job, a
  // WebSocket's callback): it is destroyed once that thread is out of the
  // loop.
  std::shared_ptr<internal::ServerCore> core(
      new internal::ServerCore(std::move(options), std::move(handler)),
      [](internal::ServerCore* c) {
        internal::ServingLoop::DestroyOutsideLoop([c] { delete c; });
      });
  core->tls = std::move(tls);
  auto server = std::make_unique<ServerImpl>(core);
  RETURN_IF_ERROR(server->Open());
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace net
