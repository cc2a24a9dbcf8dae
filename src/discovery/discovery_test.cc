#include "discovery/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "concurrency/channel.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "db/testing/session_fixture.h"
#include "discovery/testing/loopback.h"
#include "discovery/udp.h"
#include "utils/lan_address.h"

namespace discovery {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

constexpr milliseconds kWait{5000};

class DiscoveryTest : public db::testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    current_user::testing::ProfileDocs docs;
    docs.team_id = 12;
    current_user::testing::StoreProfile(docs);
    current_user::ResetProfile();
    ::setenv("ENV_HOSTGUID", "self-guid", 1);
    port_ = testing::FreeUdpPort();
  }
  void TearDown() override {
    current_user::ResetProfile();
    SessionTest::TearDown();
  }

  // A plain socket on the discovery port, as another machine would listen.
  std::unique_ptr<udp::UdpSocket> Listen() {
    auto address = udp::Resolve("127.0.0.1", port_);
    EXPECT_TRUE(address.ok());
    auto socket = udp::UdpSocket::Listen(address.value());
    EXPECT_TRUE(socket.ok()) << socket.status().message();
    return socket.ok() ? std::move(socket).value() : nullptr;
  }

  // Waits (bounded) for one datagram on `socket`.
  std::string ReceiveOne(udp::UdpSocket& socket) {
    std::string got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      auto datagram = socket.Receive(kReadBufferBytes);
      if (datagram.ok()) got = datagram.value();
      done = true;
    });
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!done && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    if (!done) socket.Close();
    reader.join();
    return got;
  }

  void Send(const std::string& payload) {
    auto to = udp::Resolve("127.0.0.1", port_);
    ASSERT_TRUE(to.ok());
    ASSERT_TRUE(udp::UdpSocket::SendOnce(nullptr, to.value(), payload).ok());
  }

  utils::ScopedLocalIpForTesting local_ip_{std::string("127.0.0.1")};
  int port_ = 0;
};

TEST_F(DiscoveryTest, AnnouncesOnlyWhileThePredicateHolds) {
  auto socket = Listen();
  ASSERT_NE(socket, nullptr);
  std::atomic<bool> lan_server{false};
  auto server = InitializeServer(
      1306, [&] { return lan_server.load(); }, testing::LoopbackOptions(port_));
  // Several periods pass without a datagram while the mode is another.
  std::this_thread::sleep_for(milliseconds(300));
  lan_server = true;
  const std::string datagram = ReceiveOne(*socket);
  EXPECT_EQ(datagram, R"({"ip_address":"127.0.0.1","port":1306,"host_name":")" + GetHostName() +
                          R"(","host_guid":"self-guid","team_id":12})");
  server->Teardown();
  server->Teardown();  // a second tear-down does nothing
}

TEST_F(DiscoveryTest, WithoutLanAddressLogsAndSendsNothing) {
  auto socket = Listen();
  ASSERT_NE(socket, nullptr);
  utils::ScopedLocalIpForTesting no_address([]() -> apperrors::Result<std::string> {
    return apperrors::Status::Unavailable("No ip with mask 192.168.88.available");
  });
  auto server = InitializeServer(
      1306, [] { return true; }, testing::LoopbackOptions(port_));
  std::this_thread::sleep_for(milliseconds(300));
  server->Teardown();
  EXPECT_THAT(TakeLog(),
              HasSubstr("Error creating udp message packet No ip with mask 192.168.88.available"));
  socket->Close();
  EXPECT_FALSE(socket->Receive(kReadBufferBytes).ok());
}

TEST_F(DiscoveryTest, ListenerHandsOnReadableDatagramsOnly) {
  concurrency::Channel<DiscoveryMessage> received(16);
  auto client = InitializeClient([&](const DiscoveryMessage& m) { received.TrySend(m); },
                                 testing::LoopbackOptions(port_));
  // Switched off: no socket is opened, so the port stays free.
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_NE(Listen(), nullptr);

  client->Start();
  const DiscoveryMessage good{"192.168.88.30", 1306, "pc", "g", 0};
  const std::string big =
      EncodeDiscoveryMessage({"192.168.88.30", 1306, std::string(1100, 'x'), "g", 0});
  // Send until the listener has bound its socket and heard one.
  std::optional<DiscoveryMessage> first;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!first && std::chrono::steady_clock::now() < until) {
    Send(EncodeDiscoveryMessage(good));
    first = received.ReceiveFor(milliseconds(50));
  }
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, good);

  // The listener's receive buffer is small, so the kernel may drop a
  // datagram that arrives while it is busy: each step repeats until shown.
  // Until then only copies of the first message may reach the receiver.
  std::vector<std::string> heard_guids;
  const auto repeat_until = [&](const std::string& payload, const auto& shown) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      Send(payload);
      while (auto m = received.ReceiveFor(milliseconds(50))) heard_guids.push_back(m->host_guid);
      if (shown()) return true;
    }
    return false;
  };
  std::string log;
  const auto logged_unreadable = [&] {
    log += TakeLog();
    const bool found = log.find("Unable to unmarshal discovery message ") != std::string::npos;
    if (found) log.clear();
    return found;
  };
  EXPECT_TRUE(repeat_until(R"({"ip_address":"192.168.88.30","port":"1306"})", logged_unreadable));
  EXPECT_TRUE(repeat_until(big, logged_unreadable));
  EXPECT_TRUE(repeat_until(EncodeDiscoveryMessage({"192.168.88.31", 1307, "pc2", "g2", 0}),
                           [&] { return !heard_guids.empty() && heard_guids.back() == "g2"; }));
  for (const std::string& guid : heard_guids) {
    EXPECT_TRUE(guid == "g" || guid == "g2") << guid;  // the unreadable ones reached no one
  }

  client->Teardown();
  Send(EncodeDiscoveryMessage(good));
  EXPECT_FALSE(received.ReceiveFor(milliseconds(200)).has_value());
}

TEST_F(DiscoveryTest, ReceiversThatWaitForTheStoreNeverStopTheReader) {
  // Receivers of "slow" messages wait as a store write that does not come
  // back would, until the gate closes (bounded).
  concurrency::Channel<bool> gate(0);
  concurrency::Channel<std::string> arrived(2 * kMaxReceiverTasks);
  std::atomic<int> finished{0};
  auto client = InitializeClient(
      [&](const DiscoveryMessage& m) {
        arrived.TrySend(m.host_guid);
        if (m.host_guid.rfind("slow", 0) == 0) {
          (void)gate.ReceiveFor(std::chrono::seconds(30));
          ++finished;
        }
      },
      testing::LoopbackOptions(port_));
  client->Start();
  const auto message = [](const std::string& guid) {
    return EncodeDiscoveryMessage({"192.168.88.30", 1306, "pc", guid, 0});
  };
  // Send until the listener has bound its socket and heard one.
  std::optional<std::string> first;
  for (auto until = std::chrono::steady_clock::now() + kWait;
       !first && std::chrono::steady_clock::now() < until;) {
    Send(message("bind"));
    first = arrived.ReceiveFor(milliseconds(50));
  }
  ASSERT_EQ(first, "bind");
  while (arrived.ReceiveFor(milliseconds(100))) {
  }

  // Each datagram of the burst reaches a receiver of its own while every
  // earlier one still waits.
  for (size_t i = 0; i < kMaxReceiverTasks; ++i) {
    const std::string guid = "slow" + std::to_string(i);
    Send(message(guid));
    ASSERT_EQ(arrived.ReceiveFor(kWait), guid);
  }
  // With every receiver busy the next one is dropped, and said so.
  Send(message("dropped"));
  std::string log;
  for (auto until = std::chrono::steady_clock::now() + kWait;
       log.find("Dropped a discovery message: ") == std::string::npos &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(10));
    log += TakeLog();
  }
  EXPECT_THAT(log, HasSubstr("Dropped a discovery message: 16 receivers are still busy"));
  EXPECT_EQ(finished, 0);

  // Once the store answers, the reader goes on as before.
  gate.Close();
  std::optional<std::string> after;
  for (auto until = std::chrono::steady_clock::now() + kWait;
       after != "after" && std::chrono::steady_clock::now() < until;) {
    Send(message("after"));
    after = arrived.ReceiveFor(milliseconds(50));
  }
  EXPECT_EQ(after, "after");
  for (auto until = std::chrono::steady_clock::now() + kWait;
       finished != static_cast<int>(kMaxReceiverTasks) &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(finished, static_cast<int>(kMaxReceiverTasks));
  client->Teardown();
}

TEST_F(DiscoveryTest, TeardownDoesNotWaitForAReceiverInsideAStoreWrite) {
  // The receiver waits as a store write to a frozen database would; what
  // it uses outlives the test, since tear-down leaves it running.
  struct Shared {
    concurrency::Channel<bool> gate{0};
    concurrency::Channel<bool> entered{1};
    std::atomic<bool> finished{false};
  };
  auto shared = std::make_shared<Shared>();
  auto client = InitializeClient(
      [shared](const DiscoveryMessage&) {
        shared->entered.TrySend(true);
        (void)shared->gate.ReceiveFor(std::chrono::seconds(30));
        shared->finished = true;
      },
      testing::LoopbackOptions(port_));
  client->Start();
  std::optional<bool> entered;
  for (auto until = std::chrono::steady_clock::now() + kWait;
       !entered && std::chrono::steady_clock::now() < until;) {
    Send(EncodeDiscoveryMessage({"192.168.88.30", 1306, "pc", "frozen", 0}));
    entered = shared->entered.ReceiveFor(milliseconds(50));
  }
  ASSERT_TRUE(entered.has_value()) << "no datagram reached the receiver";

  auto torn_down = std::async(std::launch::async, [&client] { client->Teardown(); });
  const bool returned = torn_down.wait_for(kWait) == std::future_status::ready;
  EXPECT_FALSE(shared->finished) << "the receiver ended before the tear-down returned";
  shared->gate.Close();
  torn_down.wait();
  EXPECT_TRUE(returned) << "the tear-down waited for a receiver inside a store write";
  client.reset();
  // The receiver ends on its own once the store answers.
  for (auto until = std::chrono::steady_clock::now() + kWait;
       !shared->finished && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(shared->finished);
}

TEST_F(DiscoveryTest, ListenerRetriesWhileThePortIsHeld) {
  auto holder = Listen();
  ASSERT_NE(holder, nullptr);
  concurrency::Channel<DiscoveryMessage> received(16);
  auto client = InitializeClient([&](const DiscoveryMessage& m) { received.TrySend(m); },
                                 testing::LoopbackOptions(port_));
  client->Start();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_THAT(TakeLog(), HasSubstr("Error in listen udp "));
  holder.reset();  // the other program lets the port go

  std::optional<DiscoveryMessage> got;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!got && std::chrono::steady_clock::now() < until) {
    Send(EncodeDiscoveryMessage({"192.168.88.30", 1306, "pc", "g", 0}));
    got = received.ReceiveFor(milliseconds(50));
  }
  EXPECT_TRUE(got.has_value());
  client->Teardown();
}

}  // namespace
}  // namespace discovery
