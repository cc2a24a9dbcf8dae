/*
 * Tests the reporter and the reading wrapper with recording senders and hand-offs, then runs one
 * download through the process-wide reporter to a connected desktop client. The fixture's fake
 * clock makes the aggregator tick only when advanced. Most tests therefore call AggregateAndSend
 * themselves and see exactly what one tick sends.
 */
#include "helpers/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/testing/fake_clock.h"
#include "repos/socket/message.h"
#include "repos/socket/testing/push_channel_fixture.h"

namespace helpers {
namespace {

using std::chrono::milliseconds;

// Identifiers differ only by play GUID, which is enough to make two records with equal counts
// unequal.
ProgressObject Record(int64_t total, int64_t length, double progress, std::string play = "p") {
  ProgressObject r{total, length, progress, {}};
  r.identifier.event_guid = "e";
  r.identifier.play_guid = std::move(play);
  return r;
}

// A reporter whose aggregator ticks only when its fake clock is advanced;
// the tests mostly tick it themselves.
class ProgressReporterTest : public ::testing::Test {
 protected:
  static constexpr milliseconds kPeriod{10};
  std::vector<ProgressObject> sent_;
  concurrency::testing::FakeClock clock_;
  // The sender only appends, so sent_ lists every message in send order.
  ProgressReporter reporter_{[this](const ProgressObject& r) { sent_.push_back(r); }, kPeriod,
                             clock_};
};

TEST_F(ProgressReporterTest, OnlyTheNewestChangedIncompleteRecordIsSent) {
  reporter_.SendProgressMessage(Record(0, 100, 0));
  // Total 0 is filtered out, so even this first tick sends nothing.
  reporter_.AggregateAndSend();
  EXPECT_TRUE(sent_.empty()) << "a record with Total 0 is never sent";

  reporter_.SendProgressMessage(Record(10, 100, 10));
  reporter_.AggregateAndSend();
  reporter_.AggregateAndSend();  // unchanged: nothing
  reporter_.SendProgressMessage(Record(20, 100, 20, "a"));
  reporter_.SendProgressMessage(Record(30, 100, 30, "b"));  // newest of any download
  // Only the "b" record goes out: the "a" record was overwritten before any tick saw it.
  reporter_.AggregateAndSend();
  reporter_.SendProgressMessage(Record(30, 100, 30, "c"));  // identifier differs
  // Same counts as the last record sent, but a different identifier, so it is sent.
  reporter_.AggregateAndSend();
  EXPECT_EQ((std::vector<ProgressObject>{Record(10, 100, 10), Record(30, 100, 30, "b"),
                                         Record(30, 100, 30, "c")}),
            sent_);
}

TEST_F(ProgressReporterTest, CompletedRecordsAreSentButRepeatsInARowAreNot) {
  const ProgressObject x = Record(5, 5, 100, "x");
  const ProgressObject y = Record(7, 7, 100, "y");
  reporter_.SendProgressMessage(x);
  reporter_.SendProgressMessage(x);
  reporter_.SendProgressMessage(y);
  reporter_.SendProgressMessage(x);
  // One tick drains x, x, y, x and drops only the second x, which repeats the one just sent.
  reporter_.AggregateAndSend();
  EXPECT_EQ((std::vector<ProgressObject>{x, y, x}), sent_);
  // Compared with the last one sent, across ticks too.
  reporter_.SendProgressMessage(x);
  reporter_.AggregateAndSend();
  // The queued x equals the last completed record sent, so nothing more goes out.
  EXPECT_EQ(3u, sent_.size());
}

TEST_F(ProgressReporterTest, TheAggregatorTicksEveryPeriodAndStopsWithTheReporter) {
  const auto start = clock_.Now();
  reporter_.SendProgressMessage(Record(10, 100, 10));
  reporter_.SendProgressMessage(Record(1, 1, 100, "x"));
  // Advancing one period wakes the aggregator for its first tick.
  clock_.Advance(kPeriod);
  // Asleep until the next tick: this one has sent.
  EXPECT_EQ(start + 2 * kPeriod, clock_.AwaitSleeper());
  EXPECT_EQ((std::vector<ProgressObject>{Record(10, 100, 10), Record(1, 1, 100, "x")}), sent_);

  // Started and then stopped at once, so Stop also joins a running listener.
  reporter_.StartListener();
  reporter_.Stop();
  // Nothing is taken or sent after the stop.
  reporter_.HandOff(Record(20, 100, 20));
  reporter_.SendProgressMessage(Record(2, 2, 100, "y"));
  // Three periods pass with no tick, because Stop stopped the aggregator.
  clock_.Advance(3 * kPeriod);
  EXPECT_EQ(2u, sent_.size());
}

struct ReadCase {
  const char* name;
  int64_t length;
  std::vector<ReadResult> reads;
  std::vector<ProgressObject> want;
};

TEST(ProgressIndicatorTest, EveryReadHandsOnTheRecordAsItStands) {
  // Unknown length: 4 / -1 * 100 = -400, and the ending read adds 0 so -400 repeats. Failure: 3 of
  // 10 gives 30, then -1, -1 and 0.
  const ReadCase cases[] = {
      {"known length",
       10,
       {{4, false, {}}, {6, true, {}}},
       {Record(4, 10, 40), Record(10, 10, 100)}},
      {"unknown length gives negative percentages",
       -1,
       {{4, false, {}}, {0, true, {}}},
       {Record(4, -1, -400), Record(4, -1, -400)}},
      {"a read failure",
       10,
       {{3, false, {}}, {0, false, apperrors::Status::Unavailable("reset")}},
       {Record(3, 10, 30), Record(-1, -1, 0)}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    size_t next = 0;
    std::vector<ProgressObject> handed;
    // The fake reader returns the case's results in order and ignores the buffer.
    ProgressIndicator indicator([&](std::span<char>) { return c.reads[next++]; },
                                Record(0, c.length, 0),
                                [&](const ProgressObject& r) { handed.push_back(r); });
    char buf[16];
    for (const ReadResult& want : c.reads) {
      // The result each read returns must match the reader's own result.
      ReadResult got = indicator.Read(buf);
      EXPECT_EQ(want.count, got.count);
      EXPECT_EQ(want.end, got.end);
      EXPECT_EQ(want.error.message(), got.error.message());
    }
    EXPECT_EQ(c.want, handed);
  }
}

// A download read through the process-wide listener and aggregator reaches
// a desktop client as "progress" bulk frames.
TEST(ProgressEndToEndTest, DownloadsReachDesktopClientsAsProgressFrames) {
  repos::socket::testing::PushChannelServer server;
  auto client = repos::socket::testing::DesktopClient::Connect(server.port());
  ASSERT_NE(nullptr, client);
  ASSERT_TRUE(server.WaitForLastCount(1));
  // Idempotent, so it is safe to call again in later tests or repeated runs.
  StartProgressListener();
  // A new play each run: the reporter remembers the last completed record.
  static int run = 0;
  // The static counter persists across repeated runs in one process, giving each run a distinct
  // play.
  const std::string play = "p" + std::to_string(++run);

  // 64 KiB read through a 4096-byte buffer takes 16 reads; the 1 ms pause after every read but the
  // last spreads them over several aggregator ticks.
  const std::string body(64 * 1024, 'v');
  size_t offset = 0;
  ProgressObject start = Record(0, static_cast<int64_t>(body.size()), 0, play);
  start.identifier.play_number = 3;
  start.identifier.video_rendition_guid = "r";
  start.identifier.filepath = "/media/v.mp4";
  ProgressIndicator indicator(
      [&](std::span<char> into) {
        const size_t n = std::min(into.size(), body.size() - offset);
        std::copy_n(body.data() + offset, n, into.data());
        offset += n;
        if (offset < body.size()) std::this_thread::sleep_for(milliseconds(1));
        return ReadResult{n, offset == body.size(), {}};
      },
      start);
  std::vector<char> buf(4096);
  while (offset < body.size()) indicator.Read(buf);
  const ProgressObject done = indicator.record();
  ASSERT_EQ(100, done.progress);
  SendProgressMessage(done);  // the download's own final record: a repeat

  // The completed record as the client should receive it, with Total and Length 65536 and the
  // identifier's fields in order.
  const std::string done_json =
      R"({"event":"progress","data":{"Info":{"Total":65536,"Length":65536,"Progress":100,)"
      R"("Identifier":{"EventGuid":"e","PlayGuid":")" +
      play +
      R"(","PlayNumber":3,"ImageGuid":"",)"
      R"("VideoRenditionGuid":"r","Filepath":"/media/v.mp4"}},"Message":"","Partial":false,)"
      R"("Error":false}})";
  int completed = 0;
  // Reads frames until one holds the completed record; earlier frames carry only incomplete
  // records.
  while (completed == 0) {
    auto f = client->Read();
    ASSERT_TRUE(f.has_value());
    // Every frame must begin as a bulk "progress" frame whose data is a list of "progress"
    // messages.
    ASSERT_EQ(0u, f->text.rfind(R"({"event":"progress","data":[{"event":"progress")", 0))
        << f->text;
    for (size_t at = f->text.find(done_json); at != std::string::npos;
         at = f->text.find(done_json, at + 1)) {
      ++completed;
    }
  }
  // Exactly one copy is sent: the download's own repeat sits next to the listener's equal record
  // in the completed queue and is dropped.
  EXPECT_EQ(1, completed);
  // No later frame arrives, so the repeat produced none.
  EXPECT_FALSE(client->Read(milliseconds(150)).has_value());
}

}  // namespace
}  // namespace helpers
