// The WebSocket client: ws:// and wss://, with an optional pinned server
// certificate. The whole dial (resolve, connect, TLS, upgrade) shares one
// deadline and runs on the calling thread before the conn's own thread starts.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <optional>

#include "net/internal/event_loop.h"
#include "net/internal/ws_conn.h"
#include "net/websocket.h"

namespace net {
namespace {

namespace asio = internal::asio;
namespace beast = internal::beast;
namespace websocket = internal::websocket;
using internal::tcp;
using Digest = std::array<unsigned char, EVP_MAX_MD_SIZE>;

// What the dial needs from a URL; host_header is the authority as written, with port and brackets,
// and target is the path and query, at least "/".
struct DialTarget {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

apperrors::Result<DialTarget> ParseUrl(const std::string& url) {
  DialTarget t;
  std::string_view rest = url;
  if (rest.substr(0, 5) == "ws://") {
    rest.remove_prefix(5);
  } else if (rest.substr(0, 6) == "wss://") {
    rest.remove_prefix(6);
    t.tls = true;
  } else {
    return apperrors::Status::InvalidArgument("websocket: bad scheme in " + url);
  }
  const size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  t.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // A query with no path still needs a leading slash in the request line.
  if (!t.target.empty() && t.target.front() == '?') t.target = "/" + t.target;
  t.port = t.tls ? "443" : "80";
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return apperrors::Status::InvalidArgument("websocket: bad host in " + url);
    t.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':')
        return apperrors::Status::InvalidArgument("websocket: bad host in " + url);
      t.port = std::string(authority.substr(close + 2));
    }
  } else {
    // The last colon separates the port; with no colon, substr(0, npos) keeps the whole authority
    // as the host.
    const size_t colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) t.port = std::string(authority.substr(colon + 1));
  }
  if (t.host.empty() || t.port.empty())
    return apperrors::Status::InvalidArgument("websocket: bad host in " + url);
  t.host_header = std::string(authority);
  return t;
}

// SHA-256 of the certificate; the length X509_digest reports is kept because Digest is sized for
// the largest digest.
std::optional<std::pair<Digest, unsigned>> CertDigest(X509* cert) {
  Digest digest{};
  unsigned length = 0;
  if (X509_digest(cert, EVP_sha256(), digest.data(), &length) != 1) return std::nullopt;
  return std::make_pair(digest, length);
}

// Reads the first PEM certificate in the text and returns its digest; the BIO and the certificate
// are freed on every path.
apperrors::Result<std::pair<Digest, unsigned>> PemDigest(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return apperrors::Status::Internal("websocket: out of memory");
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) {
    return apperrors::Status::InvalidArgument("websocket: the pinned certificate is not PEM");
  }
  auto digest = CertDigest(cert);
  X509_free(cert);
  if (!digest) return apperrors::Status::Internal("websocket: cannot digest the certificate");
  return *digest;
}

// Runs the upgrade on a connected stream and hands it to a conn.
template <class NextLayer>
apperrors::Result<std::unique_ptr<WebSocketConn>> Upgrade(
    std::unique_ptr<internal::EventLoop> loop, std::unique_ptr<websocket::stream<NextLayer>> ws,
    const DialTarget& target, const DialOptions& options, std::shared_ptr<void> keep_alive) {
  // Captured by value, so the decorator holds its own copy when it runs during the handshake.
  Headers headers = options.headers;
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    // No User-Agent is sent unless the caller's headers supply one.
    req.erase(beast::http::field::user_agent);
    for (const auto& [name, value] : headers.all()) {
      // The handshake's own fields stay the library's.
      bool owned = false;
      for (const char* field :
           {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}) {
        // iequals compares without case, so "host" or "UPGRADE" from the caller is dropped too.
        owned = owned || beast::iequals(name, field);
      }
      if (!owned) req.insert(name, value);
    }
  }));
  websocket::response_type response;
  // Await runs the loop on this thread until the handshake's handler is called.
  internal::OpResult r = internal::Await(loop->context(), [&](auto h) {
    ws->async_handshake(response, target.host_header, target.target, std::move(h));
  });
  if (r.ec) {
    std::string why = r.ec == beast::error::timeout ? "timeout" : r.ec.message();
    // A status other than 0 or 101 is appended, so a refused upgrade shows the server's answer, as
    // in "(status 403)".
    if (response.result_int() != 0 && response.result_int() != 101)
      why += " (status " + std::to_string(response.result_int()) + ")";
    ws.reset();  // before its io_context
    return apperrors::Status::Unavailable("websocket: handshake: " + why);
  }
  beast::error_code ec;
  // Read with an error_code, so a failure only leaves the conn's remote text empty instead of
  // failing the dial.
  const auto remote = beast::get_lowest_layer(*ws).socket().remote_endpoint(ec);
  std::string remote_text = ec ? "" : internal::FormatEndpoint(remote);
  // The conn takes the loop, the stream and keep_alive, which for TLS holds the SSL context the
  // stream was built on.
  return std::unique_ptr<WebSocketConn>(new internal::WebSocketConnImpl<NextLayer>(
      std::move(loop), std::move(ws), std::move(remote_text), std::move(keep_alive)));
}

}  // namespace

// Resolve, TCP connect, then for wss the TLS handshake and pin check, then the upgrade, all on one
// io_context. Each failure destroys the stream before returning, and deadline is computed once
// here.
apperrors::Result<std::unique_ptr<WebSocketConn>> DialWebSocket(const std::string& url,
                                                                const DialOptions& options) {
  ASSIGN_OR_RETURN(DialTarget target, ParseUrl(url));
  const auto deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
  // The conn's own loop; the dial runs it on this thread before the conn
  // gives it a thread of its own.
  auto loop = std::make_unique<internal::EventLoop>(1);
  asio::io_context* ioc = &loop->context();

  tcp::resolver::results_type endpoints;
  {
    tcp::resolver resolver(*ioc);
    // The resolver has no expiry of its own, so a timer cancels it at the deadline and Await
    // returns the cancellation error.
    asio::steady_timer timer(*ioc, deadline);
    timer.async_wait([&resolver](beast::error_code ec) {
      if (!ec) resolver.cancel();
    });
    internal::OpResult r = internal::Await(*ioc, [&](auto h) {
      resolver.async_resolve(
          target.host, target.port,
          [&endpoints, h](beast::error_code ec, tcp::resolver::results_type res) {
            endpoints = std::move(res);
            h(ec);
          });
    });
    // Cancelling and polling lets the timer's handler run now, while the resolver it refers to
    // still exists; restart lets the io_context run again after Await's run ended.
    timer.cancel();
    ioc->restart();
    ioc->poll();
    if (r.ec) {
      return apperrors::Status::Unavailable("websocket: resolve " + target.host + ": " +
                                            r.ec.message());
    }
  }
  // Serves both stream kinds through their lowest layer; the expiry set here stays on the stream,
  // so the TLS handshake and upgrade that follow share the same deadline.
  auto connect = [&](beast::tcp_stream& stream) -> apperrors::Status {
    stream.expires_at(deadline);
    internal::OpResult r = internal::Await(*ioc, [&](auto h) {
      stream.async_connect(endpoints, [h](beast::error_code ec, const tcp::endpoint&) { h(ec); });
    });
    // Keeps the socket's descriptor out of any program started with exec.
    internal::CloseOnExec(stream.socket().native_handle());
    if (r.ec) {
      return apperrors::Status::Unavailable(
          "websocket: dial " + target.host_header + ": " +
          (r.ec == beast::error::timeout ? std::string("timeout") : r.ec.message()));
    }
    return apperrors::Status::Ok();
  };

  if (!target.tls) {
    auto ws = std::make_unique<websocket::stream<internal::PlainStream>>(*ioc);
    if (auto s = connect(beast::get_lowest_layer(*ws)); !s.ok()) {
      ws.reset();
      return s;
    }
    return Upgrade(std::move(loop), std::move(ws), target, options, nullptr);
  }

  // Shared so that the conn can keep the context alive as long as its stream, through keep_alive
  // below.
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // Leaves TLS 1.2 and later.
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  std::optional<std::pair<Digest, unsigned>> pinned;
  tls->set_verify_mode(asio::ssl::verify_peer);
  if (!options.pinned_certificate_pem.empty()) {
    ASSIGN_OR_RETURN(auto digest, PemDigest(options.pinned_certificate_pem));
    pinned = digest;
    // Only the pinned leaf counts: no trust store, no host name.
    tls->set_verify_callback([digest](bool, asio::ssl::verify_context& context) {
      X509_STORE_CTX* store = context.native_handle();
      // Certificates above the leaf pass whatever their chain check said; only depth 0 is compared
      // with the pin.
      if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
      X509* cert = X509_STORE_CTX_get_current_cert(store);
      if (cert == nullptr) return false;
      auto got = CertDigest(cert);
      // Length and bytes must both match; comparing only the first digest.second bytes skips the
      // unused tail of the array.
      return got && got->second == digest.second &&
             std::equal(digest.first.begin(), digest.first.begin() + digest.second,
                        got->first.begin());
    });
  } else {
    beast::error_code ec;
    tls->set_default_verify_paths(ec);
    // Without a pin, the default trust store and a check of the certificate against host decide.
    tls->set_verify_callback(asio::ssl::host_name_verification(target.host));
  }
  auto ws = std::make_unique<websocket::stream<internal::TlsStream>>(*ioc, *tls);
  if (auto s = connect(beast::get_lowest_layer(*ws)); !s.ok()) {
    ws.reset();
    return s;
  }
  SSL* ssl = ws->next_layer().native_handle();
  // SNI carries the bare host, without brackets or port.
  SSL_set_tlsext_host_name(ssl, target.host.c_str());
  internal::OpResult r = internal::Await(*ioc, [&](auto h) {
    ws->next_layer().async_handshake(asio::ssl::stream_base::client, std::move(h));
  });
  if (!r.ec && pinned) {
    // The verify callback already checked the leaf; check again what the
    // session actually holds.
    X509* cert = SSL_get1_peer_certificate(ssl);
    // SSL_get1_peer_certificate adds a reference, which X509_free drops once the digest is taken.
    auto got = cert != nullptr ? CertDigest(cert) : std::nullopt;
    if (cert != nullptr) X509_free(cert);
    if (!got || got->second != pinned->second ||
        !std::equal(pinned->first.begin(), pinned->first.begin() + pinned->second,
                    got->first.begin())) {
      // A mismatch becomes an error code, so it takes the same failure path as a failed handshake.
      r.ec = asio::ssl::error::make_error_code(asio::ssl::error::unspecified_system_error);
    }
  }
  if (r.ec) {
    ws.reset();
    return apperrors::Status::Unavailable(
        "websocket: tls handshake with " + target.host_header + ": " +
        (r.ec == beast::error::timeout ? std::string("timeout") : r.ec.message()));
  }
  // The TLS stream uses the context for the conn's whole life, so the conn holds it through a
  // type-erased pointer.
  std::shared_ptr<void> keep_alive = tls;
  return Upgrade(std::move(loop), std::move(ws), target, options, std::move(keep_alive));
}

}  // namespace net
