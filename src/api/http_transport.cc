/*
 * Runs one HTTP request per call with libcurl, driven through a multi handle so that Perform's own
 * loop can enforce separate dial, TLS, header and stall limits besides curl's overall timeout.
 * Perform sets up a Transfer record. Curl's callbacks fill it with the status, headers, body or
 * streamed chunks, progress counters and the transfer id given to each socket it dials. The loop
 * reads that record to decide time-outs and cancellation. For the deployed LAN certificate, each
 * request reads the file, makes it the only trust anchor and installs a verify hook that accepts
 * just that leaf. A keeping transport reuses idle multi handles, and so their connections, through
 * Shared.
 */
#include "api/http_transport.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "concurrency/mutex.h"

namespace api {
namespace {

using Clock = std::chrono::steady_clock;
using apperrors::Status;

// curl_global_init is not thread-safe, so call_once runs it a single time; every HttpTransport
// constructor calls this before any easy handle is made.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// How many idle connection caches a keeping transport holds on to; more
// concurrent requests than this make (and then drop) caches of their own.
constexpr size_t kIdleCachesKept = 8;

// ---- the pinned LAN certificate -------------------------------------------

// The DER bytes of the deployed certificate, read afresh for each request so
// that a replaced file takes effect at once.
apperrors::Result<std::string> ReadDeployedCertificate(std::string* pem_out) {
  // The PEM text goes back through pem_out to serve as the CA blob; the DER of its first
  // certificate is the return value that VerifyPinned compares byte for byte.
  std::ifstream in(kDeployedLanCertificate, std::ios::binary);
  if (!in) {
    return Status::Unavailable(std::string("open ") + kDeployedLanCertificate + ": " +
                               std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  *pem_out = text.str();
  BIO* bio = BIO_new_mem_buf(pem_out->data(), static_cast<int>(pem_out->size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) {
    return Status::Unavailable(std::string(kDeployedLanCertificate) + ": no PEM certificate found");
  }
  unsigned char* der = nullptr;
  // With *der null, i2d_X509 allocates the buffer itself; n is its length, or zero or negative on
  // failure.
  const int n = i2d_X509(cert, &der);
  X509_free(cert);
  if (n <= 0) return Status::Unavailable(std::string(kDeployedLanCertificate) + ": unreadable");
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return bytes;
}

// Ex-data free callback: deletes the std::string that InstallPin attached when OpenSSL frees the
// SSL_CTX.
void FreePinned(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int PinnedIndex() {
  // One index for the process, made on first use and shared by InstallPin and VerifyPinned, so
  // both find the same slot.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreePinned);
  return index;
}

// Accepts the chain exactly when its leaf is the pinned certificate; the
// other certificates of the chain and the leaf's names do not matter.
int VerifyPinned(int /*preverified*/, X509_STORE_CTX* store) {
  // Depth 0 is the leaf; intermediates and the root are let through, so only the leaf comparison
  // decides.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* pinned = ssl == nullptr ? nullptr
                                      : static_cast<const std::string*>(SSL_CTX_get_ex_data(
                                            SSL_get_SSL_CTX(ssl), PinnedIndex()));
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  bool same = false;
  if (pinned != nullptr && leaf != nullptr) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(leaf, &der);
    same = n > 0 && static_cast<size_t>(n) == pinned->size() &&
           std::memcmp(der, pinned->data(), pinned->size()) == 0;
    OPENSSL_free(der);
  }
  // The preverified flag is ignored: a matching leaf is accepted with X509_V_OK even if the chain
  // check flagged it, and any other leaf is rejected.
  X509_STORE_CTX_set_error(store, same ? X509_V_OK : X509_V_ERR_CERT_REJECTED);
  return same ? 1 : 0;
}

CURLcode InstallPin(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // Each SSL_CTX gets its own heap copy of the DER, released by FreePinned, so it does not depend
  // on how long Perform's pinned_der lives.
  SSL_CTX_set_ex_data(ctx, PinnedIndex(), new std::string(*static_cast<std::string*>(user)));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &VerifyPinned);
  return CURLE_OK;
}

// ---- one transfer ----------------------------------------------------------

uint64_t NextTransferId() {
  // Atomic and starting at 1, so concurrent transfers never share an id.
  static std::atomic<uint64_t> next{1};
  return next++;
}

// The sockets curl dials, with the transfer that dialled each, to tell when
// the TCP connection stands (curl reports the connect time only once TLS is
// done too). A kept connection is closed after its transfer has ended, so
// curl's close callback gets this never-destroyed registry, not a transfer.
struct SocketRegistry {
  concurrency::Mutex mu;
  std::map<curl_socket_t, uint64_t> owners GUARDED_BY(mu);
};

SocketRegistry& Sockets() {
  // Never deleted, because curl may close a kept connection's socket after every Transfer and
  // HttpTransport is gone.
  static SocketRegistry* registry = new SocketRegistry();
  return *registry;
}

// Per-request state shared by Perform's loop and the curl callbacks. It lives on Perform's stack,
// and the callbacks run only inside curl_multi_perform there.
struct Transfer {
  size_t max_body = 0;
  bool discard = false;
  std::string body;
  bool overflowed = false;

  int status = 0;
  HeaderFields headers;
  bool header_done = false;
  Clock::time_point header_at;

  curl_off_t ul_now = 0;
  curl_off_t ul_total = 0;
  curl_off_t dl_now = 0;
  Clock::time_point last_progress;

  // Tells this transfer's sockets apart in the socket registry.
  uint64_t id = NextTransferId();

  const BodySink* sink = nullptr;  // a streamed answer
  const Cancellation* cancel = nullptr;
  bool head_delivered = false;
  bool take_body = false;
  Status sink_error;

  FILE* file = nullptr;  // the multipart file part, when there is one
  bool file_failed = false;
  std::string file_error;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Returning anything but n makes curl abort with a write error; cancellation, a sink error and
  // overflow all stop the transfer this way.
  if (t->cancel != nullptr && t->cancel->cancelled()) return 0;
  if (t->sink != nullptr) {
    if (!t->head_delivered) {
      t->head_delivered = true;
      // on_head runs once, just before the first body bytes. A sink without on_head takes the
      // body; if on_head returns false, the rest is still read but skipped.
      t->take_body = !t->sink->on_head || t->sink->on_head(t->status, t->headers);
    }
    if (!t->take_body || !t->sink->on_body) return n;
    t->sink_error = t->sink->on_body(std::string_view(data, n));
    return t->sink_error.ok() ? n : 0;
  }
  if (t->discard) return n;
  // Example: max_body 1,048,576 with 1,048,000 bytes held and a 1,000-byte chunk gives 1,049,000,
  // which overflows; a max_body of zero rejects any non-empty body.
  if (t->body.size() + n > t->max_body) {
    t->overflowed = true;
    return 0;  // curl stops with a write error
  }
  t->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // rfind with position 0 is a prefix test, matching only lines that start with "HTTP/".
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (an interim 1xx answer may come first).
    t->headers.clear();
    const size_t sp = line.find(' ');
    t->status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  if (line.empty()) {
    // A blank line ends a header block; 1xx blocks are skipped, so header_at marks the final
    // answer's header, and the stall window restarts there.
    if (t->status >= 200 && !t->header_done) {
      t->header_done = true;
      t->header_at = Clock::now();
      t->last_progress = t->header_at;
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    // Lines without a colon are dropped; names keep their case, and repeated names are kept in
    // arrival order.
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

int OnProgress(void* user, curl_off_t dl_total, curl_off_t dl_now, curl_off_t ul_total,
               curl_off_t ul_now) {
  auto* t = static_cast<Transfer*>(user);
  // A change in either counter counts as progress; the stall check measures from last_progress.
  if (ul_now != t->ul_now || dl_now != t->dl_now) t->last_progress = Clock::now();
  t->ul_now = ul_now;
  t->ul_total = ul_total;
  t->dl_now = dl_now;
  return 0;
}

curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  // SOCK_CLOEXEC keeps the socket from being inherited across exec by child processes.
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) {
    SocketRegistry& r = Sockets();
    concurrency::MutexLock lock(r.mu);
    r.owners[fd] = t->id;
  }
  return fd;
}

int CloseSocket(void* user, curl_socket_t fd) {
  // The user pointer is the registry, not the Transfer, because a kept connection may close after
  // its transfer has ended.
  auto* r = static_cast<SocketRegistry*>(user);
  {
    concurrency::MutexLock lock(r->mu);
    r->owners.erase(fd);
  }
  return ::close(fd);
}

// getpeername succeeds only after a TCP connect completes, which shows a connection before curl's
// pretransfer time, which needs TLS, is set.
bool AnySocketConnected(const Transfer& t) {
  std::vector<curl_socket_t> mine;
  {
    SocketRegistry& r = Sockets();
    concurrency::MutexLock lock(r.mu);
    for (const auto& [fd, owner] : r.owners) {
      if (owner == t.id) mine.push_back(fd);
    }
  }
  for (const curl_socket_t fd : mine) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

size_t ReadFilePart(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = std::fread(buffer, 1, size * count, t->file);
  // A zero read without ferror is end of file; only a read error aborts the upload, and Perform
  // reports it as the file's failure.
  if (n == 0 && std::ferror(t->file)) {
    t->file_failed = true;
    t->file_error = std::strerror(errno);
    return CURL_READFUNC_ABORT;
  }
  return n;
}

int SeekFilePart(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  // Lets curl rewind the file part when it must send the body again.
  return fseeko(t->file, offset, origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

long Ms(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

// Checks the address before anything is sent: it must parse and name http
// or https.
Status CheckAddress(const std::string& url) {
  CURLU* u = curl_url();
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  const std::string s = scheme == nullptr ? "" : scheme;
  curl_free(scheme);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return Status::InvalidArgument("parse \"" + url + "\": " + curl_url_strerror(rc));
  }
  if (s != "http" && s != "https") {
    return Status::InvalidArgument("unsupported protocol scheme \"" + s + "\"");
  }
  return Status::Ok();
}

}  // namespace

// Names match case-insensitively and the first match wins; an absent header gives "", which cannot
// be told apart from an empty value.
std::string HeaderValue(const HeaderFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

// Idle connection caches (curl multi handles) of a keeping transport; each
// request takes one, so no cache is used by two threads at once.
struct HttpTransport::Shared {
  concurrency::Mutex mu;
  std::vector<CURLM*> idle GUARDED_BY(mu);

  ~Shared() {
    concurrency::MutexLock lock(mu);
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }
  // With no idle handle it makes a new one; a null result from curl_multi_init is reported by
  // Perform.
  CURLM* Take() EXCLUDES(mu) {
    {
      concurrency::MutexLock lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void Give(CURLM* m) EXCLUDES(mu) {
    {
      concurrency::MutexLock lock(mu);
      // At most kIdleCachesKept (8) handles are held; returning a ninth cleans it up, closing its
      // connections.
      if (idle.size() < kIdleCachesKept) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

HttpTransport::HttpTransport(TransportOptions options) : options_(std::move(options)) {
  InitCurlOnce();
  // Without keep_connections, shared_ stays null and each Perform makes and cleans up its own
  // multi handle.
  if (options_.keep_connections) shared_ = std::make_unique<Shared>();
}

HttpTransport::~HttpTransport() = default;

apperrors::Result<HttpResponse> HttpTransport::Do(const HttpRequest& request) const {
  return Perform(request, nullptr, nullptr);
}

apperrors::Result<HttpResponse> HttpTransport::Stream(const HttpRequest& request,
                                                      const BodySink& sink,
                                                      const Cancellation* cancel) const {
  return Perform(request, &sink, cancel);
}

apperrors::Result<HttpResponse> HttpTransport::Perform(const HttpRequest& request,
                                                       const BodySink* sink,
                                                       const Cancellation* cancel) const {
  const std::string& url = request.url;
  const std::string what = request.method + " " + url;
  // A bad or non-http(s) address fails before any file is opened or certificate read.
  RETURN_IF_ERROR(CheckAddress(url));

  Transfer t;
  t.max_body = options_.max_body_bytes;
  t.discard = options_.discard_body;
  t.sink = sink;
  t.cancel = cancel;

  std::unique_ptr<FILE, FileClose> file;
  if (request.multipart) {
    // FileClose closes the file on every return path of Perform; curl reads it through t.file.
    file.reset(std::fopen(request.multipart->file_path.c_str(), "rb"));
    if (!file) {
      return Status::InvalidArgument("open " + request.multipart->file_path + ": " +
                                     std::strerror(errno));
    }
    t.file = file.get();
  }

  std::string pinned_pem;
  std::string pinned_der;
  if (options_.certificate == ServerCertificate::kDeployedLanCertificate) {
    // A missing or unreadable certificate file fails the request before any connection is tried.
    ASSIGN_OR_RETURN(pinned_der, ReadDeployedCertificate(&pinned_pem));
  }

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return Status::Internal("HTTP client could not be made");
  CURL* c = easy.get();
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  if (options_.receive_buffer_bytes > 0) {
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(options_.receive_buffer_bytes));
  }
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &Sockets());
  // An empty proxy string disables every proxy, including the one the environment names.
  if (!options_.proxy_from_environment) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!options_.keep_connections) curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);

  // Curl's connect timeout covers dial and TLS together, so it is their sum: 10,000 + 10,000 =
  // 20,000 ms for kCloud. It is set only when both are positive; the loop checks each limit on its
  // own.
  const auto connect_limit = options_.dial_timeout + options_.tls_handshake_timeout;
  if (options_.dial_timeout.count() > 0 && options_.tls_handshake_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, Ms(connect_limit));
  }
  if (options_.overall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, Ms(options_.overall_timeout));
  }
  if (options_.keepalive.count() > 0) {
    // Rounds up to whole seconds: 1,750 ms gives 2 s for both the idle time and the probe
    // interval.
    const long seconds = static_cast<long>((options_.keepalive.count() + 999) / 1000);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, seconds);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, seconds);
  }

  curl_blob ca{};
  if (options_.certificate == ServerCertificate::kDeployedLanCertificate) {
    // The deployed certificate is the only trust anchor (the system store
    // is dropped), and the verify hook then insists on it as the leaf.
    ca.data = pinned_pem.data();
    ca.len = pinned_pem.size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    // Clearing the CA path leaves the blob as the only trust source.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // Host names are not checked: the pin decides, so the LAN host's address need not match the
    // certificate's names.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &InstallPin);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &pinned_der);
    // Without session reuse, every connection does a full handshake, so VerifyPinned runs each
    // time.
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }

  std::unique_ptr<curl_slist, SlistFree> header_list;
  auto add_header = [&header_list](const std::string& line) {
    // curl_slist_append returns the list head, which is the same pointer after the first append.
    // Releasing before reset keeps the unique_ptr from freeing the list it is about to hold again.
    // A failed append keeps the list and drops that header.
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next != nullptr) {
      header_list.release();
      header_list.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) {
    // Curl's "Name;" form sends a header with an empty value; "Name:" alone would remove the
    // header instead.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // Bodies go at once: the peers do not speak "100 Continue".
  add_header("Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

  std::unique_ptr<curl_mime, MimeFree> mime;
  curl_off_t body_size = 0;
  const std::string& m = request.method;
  if (request.multipart) {
    const MultipartBody& mp = *request.multipart;
    mime.reset(curl_mime_init(c));
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, mp.file_field.c_str());
    curl_mime_filename(part, mp.file_name.c_str());
    curl_mime_type(part, mp.content_type.c_str());
    // The size comes from seeking to the end and reading the position; the file is then rewound so
    // curl reads from the start.
    if (fseeko(t.file, 0, SEEK_END) != 0) {
      return Status::InvalidArgument("read " + mp.file_path + ": " + std::strerror(errno));
    }
    const curl_off_t file_size = ftello(t.file);
    std::rewind(t.file);
    // Curl pulls the file through ReadFilePart and SeekFilePart with &t; the file part comes
    // first, then the text fields in the order of mp.fields.
    curl_mime_data_cb(part, file_size, &ReadFilePart, &SeekFilePart, nullptr, &t);
    for (const auto& [name, value] : mp.fields) {
      curl_mimepart* field = curl_mime_addpart(mime.get());
      curl_mime_name(field, name.c_str());
      curl_mime_data(field, value.data(), value.size());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    // -1 tells the loop to take the upload total from curl's ul_total instead.
    body_size = -1;  // known to curl only; see ul_total
  } else if (m == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    body_size = static_cast<curl_off_t>(request.body.size());
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // Taking an idle handle from the pool reuses the connections that earlier requests left cached
  // in it.
  CURLM* multi = shared_ ? shared_->Take() : curl_multi_init();
  if (multi == nullptr) return Status::Internal("HTTP client could not be made");
  curl_multi_add_handle(multi, c);

  const Clock::time_point start = Clock::now();
  t.last_progress = start;
  bool body_sent = false;
  Clock::time_point body_sent_at;
  bool sending_started = false;
  bool tcp_connected = false;
  Clock::time_point tcp_connected_at;
  Status timed_out;
  int running = 1;
  // Each pass advances curl, checks the limits in order, then polls for up to 20 ms, so limits and
  // cancellation are checked at least that often.
  while (running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (running == 0) break;
    const Clock::time_point now = Clock::now();
    curl_off_t pretransfer_us = 0;
    curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
    // A positive pretransfer time means TCP and TLS are done; before that, the socket probe
    // catches a finished TCP connect.
    if (!tcp_connected && (pretransfer_us > 0 || AnySocketConnected(t))) {
      tcp_connected = true;
      tcp_connected_at = now;
    }
    const bool connected = tcp_connected;
    const bool ready = pretransfer_us > 0;
    if (ready && !sending_started) {
      sending_started = true;
      t.last_progress = now;
    }
    if (ready && !body_sent) {
      const curl_off_t total = body_size >= 0 ? body_size : t.ul_total;
      // The body counts as sent when there is none, when all of it is uploaded, or when the header
      // arrives early. For example, a 1,000-byte PUT is sent once ul_now reaches 1,000.
      if ((body_size == 0) || (total > 0 && t.ul_now >= total) || t.header_done) {
        body_sent = true;
        body_sent_at = now;
      }
    }
    const auto elapsed = now - start;
    // With kHeartbeat, no TCP connection within 1,750 ms ends the request here with "dial timed
    // out".
    if (!connected && options_.dial_timeout.count() > 0 && elapsed > options_.dial_timeout) {
      timed_out = Status::DeadlineExceeded(what + ": dial timed out after " +
                                           std::to_string(options_.dial_timeout.count()) + " ms");
    } else if (connected && !ready && options_.tls_handshake_timeout.count() > 0 &&
               now - tcp_connected_at > options_.tls_handshake_timeout) {
      timed_out = Status::DeadlineExceeded(what + ": TLS handshake timeout");
    } else if (body_sent && !t.header_done && options_.header_timeout.count() > 0 &&
               now - body_sent_at > options_.header_timeout) {
      timed_out = Status::DeadlineExceeded(what + ": timeout awaiting response headers");
    } else if (options_.stall_timeout.count() > 0 && ready && (!body_sent || t.header_done) &&
               now - t.last_progress > options_.stall_timeout) {
      timed_out = Status::DeadlineExceeded(what + ": no bytes moved for " +
                                           std::to_string(options_.stall_timeout.count()) + " ms");
    }
    if (cancel != nullptr && cancel->cancelled()) {
      // Cancellation takes the place of any time-out set in the same pass.
      timed_out = Status::Unavailable(what + ": request canceled");
    }
    if (!timed_out.ok()) break;
    curl_multi_poll(multi, nullptr, 0, 20, nullptr);
  }

  CURLcode code = CURLE_OK;
  if (timed_out.ok()) {
    int left = 0;
    // The completion result is read only when the loop ended without a time-out or cancellation.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) code = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi, c);
  // Only a successful transfer returns its handle, and so its connection, to the pool.
  if (shared_ && timed_out.ok() && code == CURLE_OK) {
    shared_->Give(multi);
  } else {
    // A failed transfer's connection is not worth keeping.
    curl_multi_cleanup(multi);
  }

  // The failure order is loop time-out or cancel, file read, sink error, late cancel, overflow,
  // then curl's own error.
  if (!timed_out.ok()) return timed_out;
  if (t.file_failed)
    return Status::Unavailable("read " + request.multipart->file_path + ": " + t.file_error);
  if (!t.sink_error.ok()) return t.sink_error;
  if (cancel != nullptr && cancel->cancelled()) {
    return Status::Unavailable(what + ": request canceled");
  }
  if (t.overflowed) {
    return Status::Unavailable(what + ": answer body larger than " +
                               std::to_string(options_.max_body_bytes) + " bytes");
  }
  if (code != CURLE_OK) {
    const std::string text = error[0] != '\0' ? error : curl_easy_strerror(code);
    // Curl's overall timeout maps to DeadlineExceeded, like the loop's own limits.
    if (code == CURLE_OPERATION_TIMEDOUT) return Status::DeadlineExceeded(what + ": " + text);
    return Status::Unavailable(what + ": " + text);
  }
  HttpResponse response;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  // An answer without a body never reaches OnBody, so the sink gets its head here.
  if (sink != nullptr && !t.head_delivered && sink->on_head) {
    sink->on_head(response.status, t.headers);  // an answer without a body
  }
  response.headers = std::move(t.headers);
  response.body = std::move(t.body);
  response.time_to_header = std::chrono::duration_cast<std::chrono::milliseconds>(
      (t.header_done ? t.header_at : Clock::now()) - start);
  return response;
}

}  // namespace api
