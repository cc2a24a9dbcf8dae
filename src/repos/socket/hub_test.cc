#include "repos/socket/hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "repos/socket/socket_service.h"
#include "repos/socket/testing/push_channel_fixture.h"

namespace repos::socket {
namespace {

using std::chrono::milliseconds;
using testing::DesktopClient;
using testing::LogCapture;
using testing::PushChannelServer;
using testing::ReceivedFrame;
using testing::WaitUntil;

std::string Frame(const std::string& event, const std::string& info_json) {
  return R"({"event":")" + event + R"(","data":{"Info":)" + info_json +
         R"(,"Message":"","Partial":false,"Error":false}})";
}

void SendNumbered(int n) {
  SocketService{}.CreateMessageAndSend("n", Info::Json(std::to_string(n)), "", false, false);
}

std::vector<std::string> Texts(const std::vector<ReceivedFrame>& frames) {
  std::vector<std::string> texts;
  for (const auto& f : frames) texts.push_back(f.text);
  return texts;
}

TEST(PushChannelTest, MessagesBeforeTheHubExistsAreDroppedWithAnErrorLine) {
  LogCapture log;
  SocketService{}.CreateMessageAndSend("online", Info::None(), "", false, true);
  EXPECT_EQ(1, log.CountLines({"level=error", "OutgoingMessagesChannel not ready yet"}));
}

TEST(PushChannelTest, EveryClientReceivesEveryMessageInOrderAtThePace) {
  PushChannelServer server;
  constexpr int kClients = 3;
  std::vector<std::unique_ptr<DesktopClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(DesktopClient::Connect(server.port()));
    ASSERT_NE(nullptr, clients.back());
    ASSERT_TRUE(server.WaitForLastCount(i + 1));
  }

  constexpr int kMessages = 20;
  // Each client reads on a thread of its own, so arrival times are real.
  std::vector<std::vector<ReceivedFrame>> received(kClients);
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] { received[i] = clients[i]->ReadFrames(kMessages); });
  }
  std::vector<std::string> want;
  const testing::Clock::time_point first_sent = testing::Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    SendNumbered(i);
    want.push_back(Frame("n", std::to_string(i)));
  }
  for (auto& r : readers) r.join();
  for (const auto& frames : received) {
    ASSERT_EQ(want, Texts(frames));
    // One frame per 10 ms at most: the last cannot arrive before 19 paces
    // have passed since the first was sent, however late a reader woke for
    // the first (checked loosely).
    const auto spread = frames.back().at - first_sent;
    EXPECT_GE(spread, milliseconds(8) * (kMessages - 1));
  }
  // A count after each registration, then one for every message taken.
  std::vector<int> want_counts = {1, 2, 3};
  want_counts.insert(want_counts.end(), kMessages, 3);
  EXPECT_TRUE(WaitUntil([&] { return server.counts().size() >= want_counts.size(); }));
  EXPECT_EQ(want_counts, server.counts());
}

TEST(PushChannelTest, WithoutClientsMessagesComeBackLater) {
  HubOptions options;
  options.wait_without_client = milliseconds(1000);
  PushChannelServer server(options);
  SendNumbered(1);
  // The writer has taken the message, put it back and is waiting. Its
  // count goes out just before the put-back, and the wait is long: a
  // pause keeps the second message behind the first.
  ASSERT_TRUE(WaitUntil([&] { return server.counts().size() == 1; }));
  std::this_thread::sleep_for(milliseconds(200));
  SendNumbered(2);
  // It took the first message again and put it back behind the second.
  ASSERT_TRUE(WaitUntil([&] { return server.counts().size() == 2; }));
  auto client = DesktopClient::Connect(server.port());
  ASSERT_NE(nullptr, client);
  EXPECT_EQ((std::vector<std::string>{Frame("n", "2"), Frame("n", "1")}),
            Texts(client->ReadFrames(2)));
  EXPECT_TRUE(WaitUntil([&] { return server.counts().size() == 5; }));
  EXPECT_EQ((std::vector<int>{0, 0, 1, 1, 1}), server.counts());
}

TEST(PushChannelTest, AfterElevenWaitsInARowMessagesAreDroppedUntilAClientConnects) {
  HubOptions options;
  options.wait_without_client = milliseconds(5);
  options.max_waits_without_client = 10;
  PushChannelServer server(options);
  for (int i = 1; i <= 13; ++i) SendNumbered(i);
  // Eleven messages are put back and waited for; the twelfth is the first
  // dropped, and then every message that comes round again.
  ASSERT_TRUE(WaitUntil([&] { return server.counts().size() == 11 + 13; }));

  auto client = DesktopClient::Connect(server.port());
  ASSERT_NE(nullptr, client);
  ASSERT_TRUE(server.WaitForLastCount(1));
  SendNumbered(100);
  EXPECT_EQ(Frame("n", "100"), client->Read().value_or(ReceivedFrame{}).text);
  std::vector<int> want_counts(11 + 13, 0);
  want_counts.push_back(1);  // registered
  want_counts.push_back(1);  // message 100 taken
  EXPECT_TRUE(WaitUntil([&] { return server.counts().size() == want_counts.size(); }));
  EXPECT_EQ(want_counts, server.counts());
}

TEST(PushChannelTest, BulkMessagesArriveGatheredPerEventName) {
  PushChannelServer server;
  auto client = DesktopClient::Connect(server.port());
  ASSERT_NE(nullptr, client);
  ASSERT_TRUE(server.WaitForLastCount(1));

  SocketService service;
  for (int i = 0; i < 5; ++i) {
    service.CreateBulkMessageAndSend("progress", Info::Json(std::to_string(i)), "", false, false);
  }
  service.CreateBulkMessageAndSend("export", Info::None(), "done", true, false);

  // Each frame is a bulk frame of one name; together they hold every
  // message in order. Adding takes far less than a flush period, so the
  // messages of one name span at most two frames.
  std::string progress_items, export_items;
  int progress_frames = 0;
  while (progress_items.size() < 5 * Frame("progress", "0").size() || export_items.empty()) {
    auto f = client->Read();
    ASSERT_TRUE(f.has_value()) << progress_items;
    const std::string prefix_progress = R"({"event":"progress","data":[)";
    const std::string prefix_export = R"({"event":"export","data":[)";
    if (f->text.rfind(prefix_progress, 0) == 0) {
      ++progress_frames;
      if (!progress_items.empty()) progress_items += ",";
      progress_items +=
          f->text.substr(prefix_progress.size(), f->text.size() - prefix_progress.size() - 2);
    } else {
      ASSERT_EQ(0u, f->text.rfind(prefix_export, 0)) << f->text;
      export_items = f->text;
    }
  }
  EXPECT_LE(progress_frames, 2);
  EXPECT_EQ(Frame("progress", "0") + "," + Frame("progress", "1") + "," + Frame("progress", "2") +
                "," + Frame("progress", "3") + "," + Frame("progress", "4"),
            progress_items);
  EXPECT_EQ(R"({"event":"export","data":[{"event":"export","data":{"Info":null,"Message":"done",)"
            R"("Partial":true,"Error":false}}]})",
            export_items);
}

TEST(PushChannelTest, AClientThatStopsReadingIsDroppedWithoutHoldingUpOthers) {
  HubOptions options;
  // The reading client may fall up to 32 frames (160 ms) behind on a busy
  // machine without being dropped itself.
  options.pace = milliseconds(5);
  options.client_queue_capacity = 32;
  options.write_timeout = milliseconds(30000);  // the full queue must drop it first
  PushChannelServer server(options);
  auto stalled = DesktopClient::Connect(server.port());
  ASSERT_NE(nullptr, stalled);
  ASSERT_TRUE(server.WaitForLastCount(1));
  auto reader = DesktopClient::Connect(server.port());
  ASSERT_NE(nullptr, reader);
  ASSERT_TRUE(server.WaitForLastCount(2));

  LogCapture log;
  // Large frames fill the stalled client's socket buffers, then its queue.
  const std::string padding(256 * 1024, 'x');
  constexpr int kMessages = 200;
  std::atomic<int> received{0};
  std::thread reading([&] {
    for (int i = 0; i < kMessages; ++i) {
      auto f = reader->Read();
      if (!f) return;
      if (f->text.find("\"Message\":\"" + std::to_string(i) + "\"") == std::string::npos) return;
      ++received;
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    SocketService{}.CreateMessageAndSend("n", Info::Json('"' + padding + '"'), std::to_string(i),
                                         false, false);
  }
  reading.join();
  EXPECT_EQ(kMessages, received.load());
  EXPECT_TRUE(WaitUntil([&] { return log.CountLines({"level=debug", "WEBSOCKET closed"}) == 1; }));
  // The drop is counted; every later count is 1.
  EXPECT_TRUE(WaitUntil([&] { return server.counts().size() == 2 + 1 + kMessages; }));
  std::vector<int> counts = server.counts();
  auto drop = std::find(counts.begin() + 2, counts.end(), 1);
  EXPECT_NE(counts.end(), drop);
  EXPECT_TRUE(std::all_of(drop, counts.end(), [](int n) { return n == 1; }));
}

TEST(PushChannelTest, FramesFromClientsGoToTheIncomingQueue) {
  HubOptions options;
  options.read_limit = 1024;
  PushChannelServer server(options);
  auto client = DesktopClient::Connect(server.port());
  ASSERT_NE(nullptr, client);
  ASSERT_TRUE(server.WaitForLastCount(1));
  ASSERT_TRUE(client->Send(R"({"event":"frame","data":{"uuid":"u"}})"));
  ASSERT_TRUE(client->Send("not json"));
  ASSERT_TRUE(WaitUntil([&] { return server.incoming().size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{R"({"event":"frame","data":{"uuid":"u"}})", "not json"}),
            server.incoming());

  // A frame above the read limit ends the connection.
  ASSERT_TRUE(client->Send(std::string(2048, 'x')));
  EXPECT_TRUE(server.WaitForLastCount(0));
  EXPECT_EQ(2u, server.incoming().size());
}

TEST(PushChannelTest, PingsKeepAnsweringClientsConnected) {
  HubOptions options;
  options.ping_period = milliseconds(20);
  options.read_deadline = milliseconds(300);
  PushChannelServer server(options);

  // This client reads (and so answers pings); the other never reads, so it
  // sends no pongs and is disconnected at its read deadline.
  auto answering = DesktopClient::Connect(server.port());
  ASSERT_NE(nullptr, answering);
  ASSERT_TRUE(server.WaitForLastCount(1));
  // A read that times out ends a connection, so this one waits long.
  std::atomic<bool> got_last{false};
  std::thread reading([&] {
    while (auto f = answering->Read(milliseconds(10000))) {
      if (f->text == Frame("n", "7")) {
        got_last = true;
        return;
      }
    }
  });
  auto silent = DesktopClient::Connect(server.port());
  ASSERT_NE(nullptr, silent);
  ASSERT_TRUE(server.WaitForLastCount(2));
  const auto connected = testing::Clock::now();
  EXPECT_TRUE(server.WaitForLastCount(1));
  EXPECT_GE(testing::Clock::now() - connected, milliseconds(250));

  // Well past several deadlines, the answering client is still registered.
  std::this_thread::sleep_for(milliseconds(900));
  EXPECT_EQ((std::vector<int>{1, 2, 1}), server.counts());
  SendNumbered(7);
  reading.join();
  EXPECT_TRUE(got_last.load());
}

TEST(PushChannelTest, UpgradesFromAnotherOriginAreRefused) {
  PushChannelServer server;
  const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string origin;
    bool accepted;
  };
  // As the desktop API's HTTP routes: a page of the service's own under
  // another loopback name, on one of its ports, is no foreign page.
  const Case cases[] = {{"", true},
                        {own, true},
                        {"http://evil.example", false},
                        {"http://127.0.0.1:1", false},
                        {"http://localhost:13060", true},
                        {"http://[::1]:13100", true},
                        {"http://localhost:13061", false},
                        {"http://evil.example:13060", false}};
  int registered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    net::DialOptions dial;
    if (!c.origin.empty()) dial.headers.Set("Origin", c.origin);
    auto conn =
        net::DialWebSocket("ws://127.0.0.1:" + std::to_string(server.port()) + "/websocket", dial);
    EXPECT_EQ(c.accepted, conn.ok());
    if (conn.ok()) {
      ++registered;
      EXPECT_TRUE(server.WaitForLastCount(1));
      (*conn)->Close();
      EXPECT_TRUE(server.WaitForLastCount(0));
    }
  }
  // Refused upgrades make no connection and no count.
  EXPECT_EQ((std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0}), server.counts());
}

}  // namespace
}  // namespace repos::socket
