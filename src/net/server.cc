// The listener: accepts on the calling thread of Serve and starts one thread
// per connection (see internal/session.h); keeps the set of live sessions so
// that Shutdown can close them.
#include "net/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "concurrency/mutex.h"
#include "logging/log.h"
#include "net/internal/session.h"

namespace net {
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

class ServerImpl final : public Server, public internal::SessionRegistry {
 public:
  explicit ServerImpl(std::shared_ptr<internal::ServerContext> context)
      : context_(std::move(context)), acceptor_(ioc_) {}

  ~ServerImpl() override {
    Shutdown();
    // Sessions refer to this registry: wait until every one has ended.
    concurrency::MutexLock lock(mu_);
    while (active_ > 0) cv_.Wait(mu_);
  }

  apperrors::Status Open() {
    const ServerOptions& o = context_->options;
    const std::string where = o.address + ":" + std::to_string(o.port);
    beast::error_code ec;
    const auto address = asio::ip::make_address(o.address, ec);
    if (ec) return apperrors::Status::InvalidArgument("listen tcp " + where + ": bad address");
    const tcp::endpoint endpoint(address, o.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return apperrors::Status::Unavailable("listen tcp " + where + ": " + ec.message());
    acceptor_.bind(endpoint, ec);
    if (ec)
      return apperrors::Status::Unavailable("listen tcp " + where + ": bind: " + ec.message());
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return apperrors::Status::Unavailable("listen tcp " + where + ": " + ec.message());
    port_ = acceptor_.local_endpoint(ec).port();
    return apperrors::Status::Ok();
  }

  uint16_t port() const override { return port_; }

  apperrors::Status Serve() override {
    {
      concurrency::MutexLock lock(mu_);
      if (serving_) return apperrors::Status::FailedPrecondition("http: server already serving");
      serving_ = true;
    }
    const size_t max_connections = std::max<size_t>(1, context_->options.max_connections);
    while (true) {
      {
        concurrency::MutexLock lock(mu_);
        while (!stopping_ && active_ >= max_connections) cv_.Wait(mu_);
        if (stopping_) break;
      }
      tcp::socket socket(ioc_);
      internal::OpResult r = internal::Await(
          ioc_, [&](auto handler) { acceptor_.async_accept(socket, std::move(handler)); });
      if (r.ec) {
        {
          concurrency::MutexLock lock(mu_);
          if (stopping_) break;
        }
        if (IsTemporaryAcceptError(r.ec)) {
          logging::Error("http: accept error: ", r.ec.message(), "; retrying");
          concurrency::MutexLock lock(mu_);
          if (!stopping_) cv_.WaitFor(mu_, std::chrono::milliseconds(100));
          continue;
        }
        return apperrors::Status::Unavailable("accept: " + r.ec.message());
      }
      const tcp protocol = socket.local_endpoint(r.ec).protocol();
      const int fd = socket.release(r.ec);
      if (r.ec) continue;
      {
        concurrency::MutexLock lock(mu_);
        ++active_;
      }
      try {
        std::thread([this, fd, protocol, context = context_] {
          const internal::RegisterSession register_session = [this](internal::SessionHandle* s) {
            concurrency::MutexLock lock(mu_);
            if (stopping_) return false;
            sessions_.insert(s);
            return true;
          };
          if (context->tls) {
            internal::ServeTlsConnection(context, fd, protocol, *this, register_session);
          } else {
            internal::ServePlainConnection(context, fd, protocol, *this, register_session);
          }
          concurrency::MutexLock lock(mu_);
          --active_;
          cv_.SignalAll();
        }).detach();
      } catch (const std::system_error& e) {
        // No thread to serve it (address space or task limit): drop this one.
        logging::Error("http: cannot start a connection thread: ", e.what());
        ::close(fd);
        concurrency::MutexLock lock(mu_);
        --active_;
        cv_.SignalAll();
      }
    }
    return apperrors::Status::Ok();
  }

  void Shutdown() override {
    concurrency::MutexLock lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      asio::post(ioc_, [this] {
        beast::error_code ignored;
        acceptor_.close(ignored);
      });
    }
    for (internal::SessionHandle* session : sessions_) session->PostClose();
    cv_.SignalAll();
  }

  void Unregister(internal::SessionHandle* session) override {
    concurrency::MutexLock lock(mu_);
    sessions_.erase(session);
  }

 private:
  std::shared_ptr<internal::ServerContext> context_;
  asio::io_context ioc_{1};  // the acceptor's; run by Serve's thread
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;

  concurrency::Mutex mu_;
  concurrency::CondVar cv_;
  bool serving_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  size_t active_ GUARDED_BY(mu_) = 0;
  std::set<internal::SessionHandle*> sessions_ GUARDED_BY(mu_);
};

}  // namespace

apperrors::Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, Handler handler) {
  // A peer that goes away mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);
  auto context = std::make_shared<internal::ServerContext>();
  if (options.tls) {
    ASSIGN_OR_RETURN(context->tls, LoadTls(options));
  }
  context->options = std::move(options);
  context->handler = std::move(handler);
  auto server = std::make_unique<ServerImpl>(context);
  RETURN_IF_ERROR(server->Open());
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace net
