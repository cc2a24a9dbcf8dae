// LAN discovery: the announcer (DiscoveryServer), which in "lanserver" mode
// broadcasts one DiscoveryMessage every 3 seconds to 192.168.88.255 port
// 31357, and the listener (DiscoveryClient), which in every mode listens on
// 0.0.0.0 port 31357 and hands each readable datagram to its receiver.
// Safe for concurrent use. Each side has one tick task of its own; the
// listener has one reader task per opened socket and one task per datagram
// that runs the receiver (at most kMaxReceiverTasks at a time); Teardown
// stops and joins the tick and reader tasks, and leaves receivers still
// running (one may be inside a store write) to end on their own. Failures
// are logged and never stop the ticks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apperrors/status.h"
#include "concurrency/channel.h"
#include "concurrency/mutex.h"
#include "concurrency/thread_annotations.h"
#include "discovery/message.h"

namespace discovery {

namespace udp {
class UdpSocket;
}

inline constexpr int kDiscoveryPort = 31357;
inline constexpr char kBroadcastAddress[] = "192.168.88.255";
inline constexpr char kListenAddress[] = "0.0.0.0";
inline constexpr size_t kReadBufferBytes = 1024;
// Receivers running at once. A datagram read while that many still run
// (a store that answers slowly) is dropped, as the kernel drops what
// arrives at a full receive buffer; the reader never waits for them.
inline constexpr size_t kMaxReceiverTasks = 16;

// Addresses and periods. The service always uses the defaults; only tests
// pass others (loopback addresses, a free port, short periods).
struct DiscoveryOptions {
  std::string broadcast_address = kBroadcastAddress;
  std::string listen_address = kListenAddress;
  int port = kDiscoveryPort;
  std::chrono::milliseconds announce_period{3000};
  std::chrono::milliseconds listen_period{2000};
};

// The operating system's host name; "" when it cannot be read.
std::string GetHostName();
// This machine's host identity (setup::appsettings::HostGuid).
std::string GetHostGuid();

class DiscoveryServer {
 public:
  DiscoveryServer(int host_port, std::function<bool()> should_announce, DiscoveryOptions options);
  ~DiscoveryServer();  // tears down when still running
  DiscoveryServer(const DiscoveryServer&) = delete;
  DiscoveryServer& operator=(const DiscoveryServer&) = delete;

  // Hands the quit signal to the tick task (waiting until it takes it) and
  // joins it. Later calls do nothing.
  void Teardown();

  // The datagram of one tick (createMessagePacket); fails without a LAN
  // address.
  apperrors::Result<DiscoveryMessage> CreateMessagePacket() const;

 private:
  void Run();
  void AnnounceOnce() const;

  const int host_port_;
  const std::function<bool()> should_announce_;
  const DiscoveryOptions options_;
  concurrency::Channel<bool> quit_{0};
  std::thread task_;
  std::atomic<bool> torn_down_{false};
};

// Builds the announcer for `host_port` and starts its tick task. Start-up
// passes IsLanServerMode of the client settings as `should_announce`.
std::unique_ptr<DiscoveryServer> InitializeServer(int host_port,
                                                  std::function<bool()> should_announce,
                                                  DiscoveryOptions options = {});

class DiscoveryClient {
 public:
  using Receiver = std::function<void(const DiscoveryMessage&)>;

  DiscoveryClient(Receiver receiver, DiscoveryOptions options);
  ~DiscoveryClient();  // tears down when still running
  DiscoveryClient(const DiscoveryClient&) = delete;
  DiscoveryClient& operator=(const DiscoveryClient&) = delete;

  void Start() { running_.store(true); }
  void Stop() { running_.store(false); }
  // Hands the quit signal to the tick task (waiting until it takes it),
  // switches the listener off, closes the listening socket and joins the
  // tick and reader tasks and the receivers that have ended; a receiver
  // still running is not waited for (it holds its own copy of the
  // receiver, never the listener). Later calls do nothing.
  void Teardown();

 private:
  struct ReceiverTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Run();
  void OpenIfNeeded() EXCLUDES(mu_);
  void Listen(std::shared_ptr<udp::UdpSocket> socket);
  // Starts the receiver with `message` on a task of its own; drops the
  // message (logged) while kMaxReceiverTasks receivers still run.
  void HandToReceiver(DiscoveryMessage message) EXCLUDES(mu_);

  const Receiver receiver_;
  const DiscoveryOptions options_;
  std::atomic<bool> running_{false};
  concurrency::Channel<bool> quit_{0};
  std::thread task_;
  std::atomic<bool> torn_down_{false};

  // The connection manager: the open listening socket and its reader, and
  // the receivers' tasks.
  concurrency::Mutex mu_;
  std::shared_ptr<udp::UdpSocket> socket_ GUARDED_BY(mu_);
  std::vector<std::thread> readers_ GUARDED_BY(mu_);
  std::vector<ReceiverTask> receivers_ GUARDED_BY(mu_);
};

// Builds the listener, switched off, and starts its tick task; the caller
// switches it on with Start.
std::unique_ptr<DiscoveryClient> InitializeClient(DiscoveryClient::Receiver receiver,
                                                  DiscoveryOptions options = {});

}  // namespace discovery
