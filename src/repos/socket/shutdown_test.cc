// The push channel's tear-down. A binary of its own: the shutdown is for
// good, as it is for the process.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "repos/socket/bulk_messages.h"
#include "repos/socket/socket_service.h"
#include "repos/socket/testing/push_channel_fixture.h"

namespace repos::socket {
namespace {

using testing::DesktopClient;
using testing::LogCapture;
using testing::PushChannelServer;

constexpr std::chrono::seconds kBound{10};

TEST(PushChannelShutdownTest, EndsEveryQueueAndLeavesNoSenderWaiting) {
  HubOptions options;
  options.wait_without_client = std::chrono::milliseconds(5);
  options.max_waits_without_client = 0;
  PushChannelServer server(options, /*drain=*/false);
  auto client = DesktopClient::Connect(server.port());
  ASSERT_NE(nullptr, client);
  SocketService{}.CreateBulkMessageAndSend("progress", Info::None(), "", false, false);
  std::shared_ptr<FrameChannel> incoming = WaitForIncomingMessagesChannel();
  std::shared_ptr<CountChannel> counts = WaitForConnectionCountChannel();

  auto shut = std::async(std::launch::async, ShutdownPushChannel);
  ASSERT_EQ(std::future_status::ready, shut.wait_for(kBound));

  // The readers of the hub's queues see them closed once drained.
  auto drained = std::async(std::launch::async, [&] {
    while (incoming->Receive()) {
    }
    while (counts->Receive()) {
    }
  });
  EXPECT_EQ(std::future_status::ready, drained.wait_for(kBound));

  // Nothing flushes any more, yet more than a name's worth of bulk messages
  // returns at once, and plain messages go nowhere without a word.
  LogCapture log;
  auto sent = std::async(std::launch::async, [] {
    for (size_t i = 0; i < 2 * BulkMessages::kQueueCapacity; ++i) {
      SocketService{}.CreateBulkMessageAndSend("progress", Info::None(), "", false, false);
    }
    SocketService{}.CreateMessageAndSend("online", Info::None(), "", false, true);
  });
  ASSERT_EQ(std::future_status::ready, sent.wait_for(kBound));
  EXPECT_EQ(0, log.CountLines({"level=error"}));
}

}  // namespace
}  // namespace repos::socket
