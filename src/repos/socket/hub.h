// The push hub: the set of connected desktop clients, the one writer that
// passes outgoing frames to them at a bounded pace, and the WebSocket
// handler that serves each client's connection (reading, writing and
// pinging from the server's loop, with no thread per client). Frames that
// clients send go on the incoming queue; the
// number of clients goes on the connection-count queue after every change
// and before every outgoing frame, so both queues need a steady reader.
// Safe for concurrent use. Lock order: the hub's mu_ is never held while
// sending on a queue or a connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "concurrency/channel.h"
#include "concurrency/mutex.h"
#include "net/http.h"

namespace repos::socket {

using FrameChannel = concurrency::Channel<std::string>;
using CountChannel = concurrency::Channel<int>;

// The hub's limits and pace. The defaults are the service's; tests shorten
// the long ones.
struct HubOptions {
  // The single writer passes at most one frame per pace to the clients.
  std::chrono::milliseconds pace{10};
  // With no client connected, a frame is put back and the writer waits this
  // long, at most max_waits_without_client times in a row; after that
  // frames are dropped at once until a client is connected again.
  std::chrono::milliseconds wait_without_client{1000};
  int max_waits_without_client = 10;
  // A client must answer the pings with pongs within this time of the last
  // pong (or of connecting), or it is disconnected.
  std::chrono::milliseconds read_deadline{60000};
  std::chrono::milliseconds ping_period{54000};
  // A frame (or ping) that cannot be written in this time ends the
  // connection: a client that stops reading never holds a writer for long.
  std::chrono::milliseconds write_timeout{10000};
  // Largest frame a client may send. Clients' frames are only decoded and
  // logged; the frame format carries an image as text, so room is left for
  // a camera still while memory stays bounded (one frame per client).
  size_t read_limit = 1024 * 1024;
  // Queue capacities.
  size_t outgoing_capacity = 1000;
  size_t count_capacity = 1000;
  size_t client_queue_capacity = 256;
};

class PushHub : public std::enable_shared_from_this<PushHub> {
 public:
  // Makes the queues and an empty hub, and starts the hub loop and the
  // single writer as threads of their own.
  static std::shared_ptr<PushHub> Start(HubOptions options);
  ~PushHub();  // Shutdown()
  PushHub(const PushHub&) = delete;
  PushHub& operator=(const PushHub&) = delete;

  // Frames waiting for the writer (the senders' way in).
  const std::shared_ptr<FrameChannel>& outgoing() const { return outgoing_; }
  // Frames received from clients; capacity 0: a client's reader waits until
  // each frame is taken.
  const std::shared_ptr<FrameChannel>& incoming() const { return incoming_; }
  // The number of registered clients, after every change and before every
  // outgoing frame.
  const std::shared_ptr<CountChannel>& connection_counts() const { return counts_; }

  // The handler of the push channel (GET "/websocket"): upgrades the request
  // (origin: none, or the request's own host and port; else 403) and
  // registers the connection, which is served until it ends. The handler
  // and every connection keep the hub alive.
  net::Handler WebSocketHandler();

  // Closes the queues, which ends the hub loop, the writer, the clients'
  // connections and every wait on the queues, and joins the two threads.
  void Shutdown() EXCLUDES(mu_);

 private:
  struct Connection;
  struct HubEvent;

  explicit PushHub(HubOptions options);

  // The hub loop (register, unregister, broadcast, one at a time).
  void ListenToRead();
  // The single writer.
  void ListenToWrite() EXCLUDES(mu_);
  void ServeConnection(net::ResponseWriter& w, net::Request& r);
  // Removes `conn` when still registered and closes it after the frames it
  // has queued; returns the new count, or -1 when it was not registered.
  int Remove(const std::shared_ptr<Connection>& conn) EXCLUDES(mu_);
  int ConnectionCount() EXCLUDES(mu_);
  // Waits for `d`; returns false at once when the hub is shut down.
  bool Pause(std::chrono::milliseconds d) EXCLUDES(mu_);

  const HubOptions options_;
  const std::shared_ptr<FrameChannel> outgoing_;
  const std::shared_ptr<FrameChannel> incoming_;
  const std::shared_ptr<CountChannel> counts_;
  // register, unregister and broadcast: each hand-over waits until the hub
  // loop takes it (capacity 0).
  const std::unique_ptr<concurrency::Channel<HubEvent>> events_;

  concurrency::Mutex mu_;
  concurrency::CondVar stopped_cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  // Changed by the hub loop only.
  std::set<std::shared_ptr<Connection>> connections_ GUARDED_BY(mu_);

  concurrency::Mutex threads_mu_ ACQUIRED_BEFORE(mu_);
  std::thread loop_thread_ GUARDED_BY(threads_mu_);
  std::thread writer_thread_ GUARDED_BY(threads_mu_);
};

}  // namespace repos::socket
