// The process-wide pool: set up by InitializeSession, closed by CloseSession,
// lent out one client per operation.
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <thread>

#include "concurrency/mutex.h"
#include "db/bson_codec.h"
#include "db/db.h"
#include "db/session_internal.h"
#include "logging/log.h"

// The client's own stream initiator, exported by the client library though
// not declared in its public headers; stable across its 1.x releases.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* user_data,
                                                                   bson_error_t* error);

namespace db {
namespace internal {

struct Session {
  mongoc_client_pool_t* pool = nullptr;
  std::string database;
  std::function<void(const SentCommand&)> on_command_sent;
  // The servers the URI names, "host:port" joined by commas: what the dial
  // says it waits for (the URI itself may hold credentials).
  std::string address;
  // Set once the dial has said that it waits; the dial is over once
  // `dialing` is false, and a server lost later is not announced here.
  std::atomic<bool> dialing{true};
  std::atomic<bool> said_waiting{false};
  void SayWaiting() {
    if (dialing.load() && !said_waiting.exchange(true)) {
      logging::Info("Waiting for the database server at ", address);
    }
  }
  ~Session() {
    if (pool) mongoc_client_pool_destroy(pool);
  }
};

namespace {

// How long one operation waits to select a server that cannot be reached:
// the client's own default. A server restarted by its operator, or a
// machine stalled for a few seconds, is waited for; a server that is gone
// fails the operation within half a minute.
constexpr int32_t kOperationSelectionMs = 30000;
// Between two dials while the server cannot be reached.
constexpr auto kRedialPause = std::chrono::milliseconds(100);

struct Global {
  concurrency::Mutex mu;
  std::shared_ptr<Session> session GUARDED_BY(mu);
};

Global& GetGlobal() {
  static Global* g = new Global();  // never destroyed: tasks may run at exit
  return *g;
}

// A connection of the client's default kind reads every reply through a
// buffer of its own, which grows to the largest reply read and is kept for
// the connection's life: a few long lists read at once would pin their size
// on each pooled connection for good. Replies are read straight from the
// stream under that buffer instead: the client reads each one whole into a
// buffer of the reply's own, freed with it. Writes and everything else go
// through the default stream as before.
struct DirectReadStream {
  mongoc_stream_t vtable;  // first, so that the stream's address is this one's
  mongoc_stream_t* inner;  // the default connection: buffered, over the socket or TLS

  static DirectReadStream* Of(mongoc_stream_t* stream) {
    return reinterpret_cast<DirectReadStream*>(stream);
  }
  static mongoc_stream_t* Unbuffered(mongoc_stream_t* stream) {
    mongoc_stream_t* inner = Of(stream)->inner;
    mongoc_stream_t* base = mongoc_stream_get_base_stream(inner);
    return base ? base : inner;
  }
  static void Destroy(mongoc_stream_t* stream) {
    mongoc_stream_destroy(Of(stream)->inner);
    bson_free(stream);
  }
  static void Failed(mongoc_stream_t* stream) {
    mongoc_stream_failed(Of(stream)->inner);
    bson_free(stream);
  }
  static int Close(mongoc_stream_t* stream) { return mongoc_stream_close(Of(stream)->inner); }
  static int Flush(mongoc_stream_t* stream) { return mongoc_stream_flush(Of(stream)->inner); }
  static ssize_t Writev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt,
                        int32_t timeout_msec) {
    return mongoc_stream_writev(Of(stream)->inner, iov, iovcnt, timeout_msec);
  }
  static ssize_t Readv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt,
                       size_t min_bytes, int32_t timeout_msec) {
    // The buffer above is never filled, so nothing read ahead is skipped.
    return mongoc_stream_readv(Unbuffered(stream), iov, iovcnt, min_bytes, timeout_msec);
  }
  static int Setsockopt(mongoc_stream_t* stream, int level, int optname, void* optval,
                        mongoc_socklen_t optlen) {
    return mongoc_stream_setsockopt(Of(stream)->inner, level, optname, optval, optlen);
  }
  static mongoc_stream_t* BaseStream(mongoc_stream_t* stream) { return Of(stream)->inner; }
  static bool CheckClosed(mongoc_stream_t* stream) {
    return mongoc_stream_check_closed(Of(stream)->inner);
  }
  static bool TimedOut(mongoc_stream_t* stream) {
    return mongoc_stream_timed_out(Of(stream)->inner);
  }
  static bool ShouldRetry(mongoc_stream_t* stream) {
    return mongoc_stream_should_retry(Of(stream)->inner);
  }

  // A mongoc_stream_initiator_t; user_data is the client, as the default
  // initiator expects.
  static mongoc_stream_t* Initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                   void* user_data, bson_error_t* error) {
    mongoc_stream_t* inner = mongoc_client_default_stream_initiator(uri, host, user_data, error);
    if (!inner) return nullptr;
    auto* self = static_cast<DirectReadStream*>(bson_malloc0(sizeof(DirectReadStream)));
    self->vtable.type = inner->type;  // polls and TLS look-ups go by the kind
    self->vtable.destroy = Destroy;
    self->vtable.failed = Failed;
    self->vtable.close = Close;
    self->vtable.flush = Flush;
    self->vtable.writev = Writev;
    self->vtable.readv = Readv;
    self->vtable.setsockopt = Setsockopt;
    self->vtable.get_base_stream = BaseStream;
    self->vtable.check_closed = CheckClosed;
    self->vtable.timed_out = TimedOut;
    self->vtable.should_retry = ShouldRetry;
    self->inner = inner;
    return &self->vtable;
  }
};

// A client of the pool, whose new connections read replies directly. Waits
// while every pooled client is lent out.
mongoc_client_t* PopClient(mongoc_client_pool_t* pool) {
  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  mongoc_client_set_stream_initiator(client, DirectReadStream::Initiate, client);
  return client;
}

std::shared_ptr<Session> CurrentSession() {
  Global& g = GetGlobal();
  concurrency::MutexLock lock(g.mu);
  return g.session;
}

// The statements a write command carries: the length of its list of
// updates, documents or deletes.
size_t StatementCount(const bson_t* command) {
  for (const char* list : {"updates", "documents", "deletes"}) {
    bson_iter_t it, child;
    if (bson_iter_init_find(&it, command, list) && BSON_ITER_HOLDS_ARRAY(&it) &&
        bson_iter_recurse(&it, &child)) {
      size_t n = 0;
      while (bson_iter_next(&child)) ++n;
      return n;
    }
  }
  return 0;
}

void CommandStarted(const mongoc_apm_command_started_t* event) {
  const auto* session = static_cast<const Session*>(mongoc_apm_command_started_get_context(event));
  const bson_t* command = mongoc_apm_command_started_get_command(event);
  SentCommand sent;
  sent.name = mongoc_apm_command_started_get_command_name(event);
  bson_iter_t it;
  if (bson_iter_init(&it, command) && bson_iter_next(&it) && BSON_ITER_HOLDS_UTF8(&it)) {
    sent.collection = bson_iter_utf8(&it, nullptr);
  }
  sent.statements = StatementCount(command);
  bson_iter_t concern, journal;
  sent.journaled = bson_iter_init_find(&concern, command, "writeConcern") &&
                   BSON_ITER_HOLDS_DOCUMENT(&concern) && bson_iter_recurse(&concern, &journal) &&
                   bson_iter_find(&journal, "j") && bson_iter_as_bool(&journal);
  session->on_command_sent(sent);
}

// The client's monitor failed to reach a server: during the dial, said
// once, at the first failure (the dial's own ping waits for a server much
// longer before it gives up).
void HeartbeatFailed(const mongoc_apm_server_heartbeat_failed_t* event) {
  static_cast<Session*>(mongoc_apm_server_heartbeat_failed_get_context(event))->SayWaiting();
}

std::string AddressOf(const mongoc_uri_t* uri) {
  std::string address;
  for (const mongoc_host_list_t* host = mongoc_uri_get_hosts(uri); host; host = host->next) {
    if (!address.empty()) address += ',';
    address += host->host_and_port;
  }
  return address;
}

}  // namespace

Lease::Lease(std::shared_ptr<Session> session, mongoc_client_t* client)
    : session_(std::move(session)), client_(client) {}

Lease::Lease(Lease&& other) noexcept
    : session_(std::move(other.session_)),
      client_(std::exchange(other.client_, nullptr)),
      database_(std::exchange(other.database_, nullptr)),
      collections_(std::move(other.collections_)) {
  other.collections_.clear();
}

Lease::~Lease() {
  for (auto* c : collections_) mongoc_collection_destroy(c);
  if (database_) mongoc_database_destroy(database_);
  if (client_) mongoc_client_pool_push(session_->pool, client_);
}

apperrors::Result<Lease> Lease::Take() {
  std::shared_ptr<Session> session = CurrentSession();
  if (!session)
    return apperrors::Status::FailedPrecondition("db: the database session is not open");
  mongoc_client_t* client = PopClient(session->pool);
  return Lease(std::move(session), client);
}

mongoc_collection_t* Lease::Collection(std::string_view name) {
  std::string n(name);
  mongoc_collection_t* c =
      mongoc_client_get_collection(client_, session_->database.c_str(), n.c_str());
  collections_.push_back(c);
  return c;
}

mongoc_database_t* Lease::Database() {
  if (!database_) database_ = mongoc_client_get_database(client_, session_->database.c_str());
  return database_;
}

apperrors::Status FromBsonError(const bson_error_t& error) {
  std::string text = error.message;
  if (error.code == 11000 || error.code == 11001 || error.code == 12582) {
    return apperrors::Status::AlreadyExists(text);
  }
  if (error.domain == MONGOC_ERROR_STREAM || error.domain == MONGOC_ERROR_SERVER_SELECTION) {
    return apperrors::Status::Unavailable(text);
  }
  return apperrors::Status::Internal(text);
}

}  // namespace internal

apperrors::Status InitializeSession(const SessionOptions& options) {
  return InitializeSessionForTesting(options, nullptr);
}

apperrors::Status InitializeSessionForTesting(
    const SessionOptions& options, std::function<void(const SentCommand&)> on_command_sent) {
  using apperrors::Status;
  static std::once_flag init_once;
  std::call_once(init_once, [] {
    mongoc_init();
    // The client's own lines (a retry every half second while the server is
    // away) would bypass the service's logger; failures come back as values.
    mongoc_log_set_handler(nullptr, nullptr);
  });

  internal::Global& g = internal::GetGlobal();
  {
    concurrency::MutexLock lock(g.mu);
    if (g.session) return Status::FailedPrecondition("db: the database session is open already");
  }
  if (options.database.empty()) return Status::InvalidArgument("db: no database name");
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(options.uri.c_str(), &error);
  if (!uri) return Status::InvalidArgument(error.message);
  // A slow server is waited for as long as it takes (the longest socket
  // time-out the client allows; 0 would mean its five-minute default). A
  // server that is gone fails the operation once selecting it has taken
  // kOperationSelectionMs, so that callers see the failure instead of
  // waiting for ever; only the dial below waits for the server without a
  // time-out.
  if (!mongoc_uri_has_option(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS)) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                   internal::kOperationSelectionMs);
  }
  if (!mongoc_uri_has_option(uri, MONGOC_URI_SOCKETTIMEOUTMS)) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, INT32_MAX);
  }
  // An acknowledged write must not die with the server: it is answered only
  // once it is in the server's journal.
  if (!mongoc_uri_has_option(uri, MONGOC_URI_JOURNAL)) {
    mongoc_write_concern_t* concern = mongoc_write_concern_copy(mongoc_uri_get_write_concern(uri));
    mongoc_write_concern_set_journal(concern, true);
    mongoc_uri_set_write_concern(uri, concern);
    mongoc_write_concern_destroy(concern);
  }
  auto session = std::make_shared<internal::Session>();
  session->database = options.database;
  session->address = internal::AddressOf(uri);
  session->pool = mongoc_client_pool_new_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  if (!session->pool) return Status::InvalidArgument(error.message);
  mongoc_client_pool_set_error_api(session->pool, MONGOC_ERROR_API_VERSION_2);
  // Before the first client leaves the pool, as the client requires.
  mongoc_apm_callbacks_t* callbacks = mongoc_apm_callbacks_new();
  mongoc_apm_set_server_heartbeat_failed_cb(callbacks, internal::HeartbeatFailed);
  if (on_command_sent) {
    session->on_command_sent = std::move(on_command_sent);
    mongoc_apm_set_command_started_cb(callbacks, internal::CommandStarted);
  }
  mongoc_client_pool_set_apm_callbacks(session->pool, callbacks, session.get());
  mongoc_apm_callbacks_destroy(callbacks);

  // The dial: asks the server to answer, again and again while it cannot be
  // reached; an answer that is an error (a refused sign-in) ends it.
  for (;;) {
    mongoc_client_t* client = internal::PopClient(session->pool);
    internal::OwnedBson ping(bsondoc::Document{{"ping", int32_t{1}}});
    bson_t reply;
    bool ok = mongoc_client_command_simple(client, "admin", ping.get(), nullptr, &reply, &error);
    bson_destroy(&reply);
    mongoc_client_pool_push(session->pool, client);
    if (ok) break;
    Status failed = internal::FromBsonError(error);
    if (failed.code() != apperrors::Code::kUnavailable) return failed;
    session->SayWaiting();
    std::this_thread::sleep_for(internal::kRedialPause);
  }
  session->dialing.store(false);

  concurrency::MutexLock lock(g.mu);
  if (g.session) return Status::FailedPrecondition("db: the database session is open already");
  g.session = std::move(session);
  return Status::Ok();
}

void CloseSession() {
  internal::Global& g = internal::GetGlobal();
  std::shared_ptr<internal::Session> old;
  {
    concurrency::MutexLock lock(g.mu);
    old = std::move(g.session);
    g.session.reset();
  }
  // The pool goes when the last lent-out client is back.
}

std::string DatabaseName() {
  auto s = internal::CurrentSession();
  return s ? s->database : std::string();
}

}  // namespace db
