/*
 * Checks the frame decoder against a table of frames, then runs both task loops against a real
 * push hub and a desktop client. The loops are observed through captured log lines and the stored
 * client count. The fixture runs the loops on its own threads and ends them by destroying the
 * server. The last test uses the module's own start and stop instead.
 */
#include "listeners/push_channel_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "listeners/frame_decoder.h"
#include "repos/api/client_count.h"
#include "repos/socket/socket_service.h"
#include "repos/socket/testing/push_channel_fixture.h"

namespace listeners {
namespace {

using repos::socket::testing::DesktopClient;
using repos::socket::testing::LogCapture;
using repos::socket::testing::PushChannelServer;
using repos::socket::testing::WaitUntil;
using std::chrono::milliseconds;

TEST(FrameDecoderTest, DecodesByKeysAndRefusesWrongKinds) {
  struct Case {
    std::string frame;
    bool ok;
    models::WebSocketPacket want;
  };
  // Unknown keys are ignored, a whole float frame becomes an integer, and null or missing keys
  // leave fields empty. Each failing case is either not a JSON object or puts a wrong kind under a
  // known key.
  const Case cases[] = {
      {R"({"event":"snap","data":{"uuid":"u-1","frame":7,"image":"aGk="},"other":1})",
       true,
       {"snap", {"u-1", 7, "aGk="}}},
      {R"({"event":"snap","data":{"uuid":"u-1","frame":3.0}})", true, {"snap", {"u-1", 3, ""}}},
      {R"({"event":"snap"})", true, {"snap", {}}},
      {R"({"event":null,"data":null})", true, {}},
      {"null", true, {}},
      {"not json", false, {}},
      {"[1]", false, {}},
      {R"({"event":5})", false, {}},
      {R"({"data":"x"})", false, {}},
      {R"({"data":{"frame":1.5}})", false, {}},
      {R"({"data":{"image":[]}})", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    auto packet = DecodeWebSocketPacket(c.frame);
    ASSERT_EQ(c.ok, packet.ok()) << packet.status().message();
    if (c.ok) {
      EXPECT_EQ(c.want, *packet);
    } else {
      // Every failure must carry a reason.
      EXPECT_FALSE(packet.status().message().empty());
    }
  }
}

// The two tasks over the real hub, as the desktop router starts them.
class PushChannelTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repos::socket::HubOptions options;
    options.wait_without_client = milliseconds(5);
    options.max_waits_without_client = 0;
    server_ = std::make_unique<PushChannelServer>(options, /*drain=*/false);
    // Both loops block on the hub's queues until TearDown closes them.
    reader_ = std::thread(ProcessIncomingWebSocketMessages);
    listener_ = std::thread(ListenToSocketConnectionCount);
  }
  void TearDown() override {
    server_.reset();  // closes the queues, which ends both tasks
    reader_.join();
    listener_.join();
  }

  std::unique_ptr<PushChannelServer> server_;
  std::thread reader_;
  std::thread listener_;
};

TEST_F(PushChannelTasksTest, FramesFromClientsAreOnlyLogged) {
  LogCapture log;
  auto client = DesktopClient::Connect(server_->port());
  ASSERT_NE(nullptr, client);
  ASSERT_TRUE(client->Send(R"({"event":"anything","data":{"uuid":"u"}})"));
  ASSERT_TRUE(client->Send("not json"));
  ASSERT_TRUE(client->Send(R"({"event":"other"})"));
  // Three error lines appear, one per frame, whether or not the frame decodes.
  ASSERT_TRUE(WaitUntil([&] { return log.CountLines({"level=error"}) == 3; })) << log.Text();
  EXPECT_EQ(2, log.CountLines({"level=error", "Unhandled event type"}));
  // Only the "not json" frame fails to parse.
  EXPECT_EQ(1, log.CountLines({"level=error", "parse error"}));
  // The client gets nothing back.
  EXPECT_FALSE(client->Read(milliseconds(200)).has_value());
}

TEST_F(PushChannelTasksTest, CountListenerKeepsSyncedUnsyncedRegisteredWhileClientsAreConnected) {
  LogCapture log;
  auto added = [&] { return log.CountLines({"Added timed function", "key=syncedUnsynced"}); };
  auto deleted = [&] { return log.CountLines({"Deleted timed function", "key=syncedUnsynced"}); };

  // A message with no client connected brings a count of 0: nothing to remove.
  repos::socket::SocketService{}.CreateMessageAndSend("online", repos::socket::Info::None(), "",
                                                      false, true);
  // Gives the count of 0 time to reach the listener before any client connects.
  std::this_thread::sleep_for(milliseconds(50));

  auto first = DesktopClient::Connect(server_->port());
  ASSERT_NE(nullptr, first);
  // The first count above 0 registers the function, once.
  ASSERT_TRUE(WaitUntil([&] { return added() == 1; }));
  EXPECT_EQ(1, repos::api::JavaClientConnectionCount());
  EXPECT_TRUE(repos::api::IsJavaClientConnected());

  auto second = DesktopClient::Connect(server_->port());
  ASSERT_NE(nullptr, second);
  ASSERT_TRUE(WaitUntil([] { return repos::api::JavaClientConnectionCount() == 2; }));
  first->conn().Close();
  ASSERT_TRUE(WaitUntil([] { return repos::api::JavaClientConnectionCount() == 1; }));
  // Counts of 2 and then 1 change nothing: the function stays registered, with no second add and
  // no delete.
  EXPECT_EQ(1, added());
  EXPECT_EQ(0, deleted());

  second->conn().Close();
  // The count of 0 removes it.
  ASSERT_TRUE(WaitUntil([&] { return deleted() == 1; }));
  EXPECT_FALSE(repos::api::IsJavaClientConnected());

  auto again = DesktopClient::Connect(server_->port());
  ASSERT_NE(nullptr, again);
  // A fresh count above 0 registers it again, since the flag was cleared on removal.
  ASSERT_TRUE(WaitUntil([&] { return added() == 2; }));
  EXPECT_EQ(1, deleted());
}

// The tasks as the module runs them: started once, reading the hub's queues
// until stopped.
TEST(PushChannelTasksOwnerTest, TheStartedTasksReadUntilStopped) {
  repos::socket::HubOptions options;
  options.wait_without_client = milliseconds(5);
  options.max_waits_without_client = 0;
  PushChannelServer server(options, /*drain=*/false);
  LogCapture log;
  StartPushChannelTasks();
  StartPushChannelTasks();  // once only
  auto client = DesktopClient::Connect(server.port());
  ASSERT_NE(nullptr, client);
  // The count reaching the store shows that the count task runs.
  ASSERT_TRUE(WaitUntil([] { return repos::api::JavaClientConnectionCount() == 1; }));
  ASSERT_TRUE(client->Send("not json"));
  // The parse failure in the log shows that the reader task runs.
  ASSERT_TRUE(WaitUntil([&] { return log.CountLines({"level=error", "parse error"}) == 1; }));

  // The hub still runs: the stop itself ends both tasks.
  auto stopped = std::async(std::launch::async, StopPushChannelTasks);
  // The ten-second limit turns a hang in the stop into a test failure rather than a stuck test.
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(10)));
  StartPushChannelTasks();  // not started again
  EXPECT_EQ(1, log.CountLines({"level=error", "parse error"}));
}

}  // namespace
}  // namespace listeners
