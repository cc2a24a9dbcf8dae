/*
 * Implements both sides of LAN discovery. The announcer's tick task waits on its quit channel for
 * one announce period at a time; when should_announce allows, it builds a message and sends one
 * UDP datagram to the broadcast address. While switched on, the listener's tick task opens a
 * listening socket whenever none is open. Each socket gets a reader task, which parses datagrams
 * and starts a receiver task per message. A failed read clears the socket, so a later tick reopens
 * it. Teardown stops the tick task first, then the readers, then collects the receivers.
 */
#include "discovery/discovery.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "current_user/profile.h"
#include "discovery/udp.h"
#include "logging/log.h"
#include "setup/appsettings/appsettings.h"
#include "setup/environment/environment.h"
#include "utils/lan_address.h"

namespace discovery {

// gethostname may leave a cut-short name unterminated; passing one byte less than the zero-filled
// buffer keeps a final zero in place.
std::string GetHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string GetHostGuid() { return setup::appsettings::HostGuid(); }

// ---- announcer

DiscoveryServer::DiscoveryServer(int host_port, std::function<bool()> should_announce,
                                 DiscoveryOptions options)
    : host_port_(host_port),
      should_announce_(std::move(should_announce)),
      options_(std::move(options)) {
  task_ = std::thread([this] { Run(); });
}

DiscoveryServer::~DiscoveryServer() { Teardown(); }

void DiscoveryServer::Teardown() {
  // exchange lets only the first Teardown do the work, whether it comes directly or from the
  // destructor.
  if (torn_down_.exchange(true)) return;
  quit_.Send(true);
  task_.join();
}

void DiscoveryServer::Run() {
  for (;;) {
    // The wait doubles as the announce period: a quit signal ends the task and a timeout leads to
    // one announce, so the first announce comes one period after start.
    if (quit_.ReceiveFor(options_.announce_period).has_value()) return;
    // A null should_announce means the server never announces.
    if (should_announce_ && should_announce_()) AnnounceOnce();
  }
}

apperrors::Result<DiscoveryMessage> DiscoveryServer::CreateMessagePacket() const {
  DiscoveryMessage message;
  message.port = host_port_;
  message.host_name = GetHostName();
  message.host_guid = GetHostGuid();
  message.team_id = current_user::GetProfile()->team_id;
  ASSIGN_OR_RETURN(message.ip_address, utils::GetLocalIp());
  return message;
}

void DiscoveryServer::AnnounceOnce() const {
  auto packet = CreateMessagePacket();
  if (!packet.ok()) {
    logging::Error("Error creating udp message packet ", packet.status());
    return;
  }
  // getLocalAddress: the LAN address with any free port; without it the
  // operating system picks the sending address.
  std::optional<udp::Address> from;
  // A failure here only loses the chosen source address; the datagram is still sent with `from`
  // empty.
  if (auto ip = utils::GetLocalIp(); !ip.ok()) {
    logging::Error("Error fetching local ip ", ip.status());
  } else if (auto resolved = udp::Resolve(ip.value(), 0); !resolved.ok()) {
    logging::Error("Error resolving local ip ", resolved.status());
  } else {
    from = resolved.value();
  }
  auto to = udp::Resolve(options_.broadcast_address, options_.port);
  if (!to.ok()) {
    logging::Error("Error resolving udp address ", to.status());
    return;
  }
  const apperrors::Status sent = udp::UdpSocket::SendOnce(from ? &*from : nullptr, to.value(),
                                                          EncodeDiscoveryMessage(packet.value()));
  if (!sent.ok()) logging::Error("Error sending udp message ", sent);
}

std::unique_ptr<DiscoveryServer> InitializeServer(int host_port,
                                                  std::function<bool()> should_announce,
                                                  DiscoveryOptions options) {
  return std::make_unique<DiscoveryServer>(host_port, std::move(should_announce),
                                           std::move(options));
}

// ---- listener

DiscoveryClient::DiscoveryClient(Receiver receiver, DiscoveryOptions options)
    : receiver_(std::move(receiver)), options_(std::move(options)) {
  task_ = std::thread([this] { Run(); });
}

DiscoveryClient::~DiscoveryClient() { Teardown(); }

void DiscoveryClient::Teardown() {
  if (torn_down_.exchange(true)) return;
  quit_.Send(true);
  task_.join();
  // running_ is cleared after the tick task is joined, so no OpenIfNeeded is in progress. Closing
  // the socket then ends its reader's Receive with an error, and the reader returns.
  running_.store(false);
  std::vector<std::thread> readers;
  {
    concurrency::MutexLock lock(mu_);
    if (socket_) socket_->Close();
    // Readers are joined outside the lock because each one takes mu_ as it ends.
    readers.swap(readers_);
  }
  for (std::thread& reader : readers) reader.join();
  // No reader is left to start receivers.
  std::vector<ReceiverTask> receivers;
  {
    concurrency::MutexLock lock(mu_);
    receivers.swap(receivers_);
  }
  for (ReceiverTask& receiver : receivers) {
    // A receiver that has ended is joined; one still running is detached. It holds its own copies
    // of the receiver, the message and the shared done flag, and nothing of the listener.
    if (receiver.done->load()) {
      receiver.thread.join();
    } else {
      receiver.thread.detach();
    }
  }
}

void DiscoveryClient::Run() {
  for (;;) {
    if (quit_.ReceiveFor(options_.listen_period).has_value()) return;
    // Stop only keeps new sockets from being opened; a socket that is already open goes on being
    // read.
    if (running_.load()) OpenIfNeeded();
  }
}

void DiscoveryClient::OpenIfNeeded() {
  std::vector<std::thread> finished;
  {
    concurrency::MutexLock lock(mu_);
    // One socket at a time: while a socket is open, the tick does nothing.
    if (socket_) return;
    // Readers of sockets that failed have ended; collect them here.
    finished.swap(readers_);
  }
  // A reader clears socket_ just before returning, so with socket_ empty every listed reader has
  // ended or is about to end, and joining it does not block for long.
  for (std::thread& reader : finished) reader.join();

  auto address = udp::Resolve(options_.listen_address, options_.port);
  if (!address.ok()) {
    logging::Error("Error resolving udp address ", address.status());
    return;
  }
  auto socket = udp::UdpSocket::Listen(address.value());
  if (!socket.ok()) {
    logging::Error("Error in listen udp ", socket.status());
    return;
  }
  std::shared_ptr<udp::UdpSocket> open = std::move(socket).value();
  // A failure to set the buffer size is logged, and the socket is used anyway.
  if (auto buffered = open->SetReceiveBuffer(static_cast<int>(kReadBufferBytes)); !buffered.ok()) {
    logging::Error("Error in listen udp ", buffered);
  }
  concurrency::MutexLock lock(mu_);
  socket_ = open;
  // The reader shares ownership of the socket, so the socket stays valid after socket_ is reset or
  // replaced.
  readers_.emplace_back([this, open] { Listen(open); });
}

void DiscoveryClient::Listen(std::shared_ptr<udp::UdpSocket> socket) {
  for (;;) {
    auto datagram = socket->Receive(kReadBufferBytes);
    if (!datagram.ok()) {
      // Errors caused by Teardown's close are not logged.
      if (!torn_down_.load()) logging::Error("Error on UDP Listen ", datagram.status());
      concurrency::MutexLock lock(mu_);
      // The comparison makes this reader clear socket_ only while socket_ still holds this
      // reader's socket.
      if (socket_ == socket) socket_.reset();
      return;
    }
    auto message = ParseUdpMessage(datagram.value());
    if (!message.ok()) {
      logging::Error("Unable to unmarshal discovery message ", message.status());
      // A datagram that does not parse is skipped, and the reader goes on.
      continue;
    }
    // Never on the reader's task: a receiver that waits for the store
    // would leave the small receive buffer to overflow.
    HandToReceiver(std::move(message).value());
  }
}

void DiscoveryClient::HandToReceiver(DiscoveryMessage message) {
  std::vector<std::thread> finished;
  bool started = false;
  {
    concurrency::MutexLock lock(mu_);
    // Finished receiver tasks are removed first, so their slots count as free before the limit
    // check; their threads are joined after the lock is released.
    std::erase_if(receivers_, [&finished](ReceiverTask& task) {
      if (!task.done->load()) return false;
      finished.push_back(std::move(task.thread));
      return true;
    });
    // For example, with 16 receivers still running the message is dropped; with 15, a new task
    // takes the sixteenth slot.
    if (receivers_.size() < kMaxReceiverTasks) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      // The task holds its own copy of the receiver: tear-down does not wait
      // for it, and the listener may be gone when it ends.
      receivers_.push_back({std::thread([receiver = receiver_, done, message = std::move(message)] {
                              receiver(message);
                              done->store(true);
                            }),
                            done});
      started = true;
    }
  }
  for (std::thread& task : finished) task.join();
  if (!started) {
    logging::Error("Dropped a discovery message: ", std::to_string(kMaxReceiverTasks),
                   " receivers are still busy");
  }
}

std::unique_ptr<DiscoveryClient> InitializeClient(DiscoveryClient::Receiver receiver,
                                                  DiscoveryOptions options) {
  auto client = std::make_unique<DiscoveryClient>(std::move(receiver), std::move(options));
  return client;
}

}  // namespace discovery
