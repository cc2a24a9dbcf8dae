/*
 * Exercises PlaysDb against the test store that RepoTest provides. Plays built by small factories
 * are saved and read back to check what the merge, patch and reader paths keep. Each test sets
 * revision_ before a save and then expects that number stamped on the stored play. Several tests
 * count the write commands the store received, or race threads against one play. These check that
 * a save of a play, image or video is a single update, and that concurrent saves leave exactly one
 * record with no lost or doubled list entries.
 */
#include "repos/db/plays_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apperrors/store_errors.h"
#include "concurrency/testing/waits.h"
#include "db/typed.h"
#include "models/bson_form.h"
#include "repos/db/events_db.h"
#include "repos/db/testing/repo_test.h"

namespace repos::db {
namespace {

using bsondoc::Document;
using bsondoc::Value;
using models::Play;
using models::Play_Image;
using models::Play_Video;

// Builds an image of play "p1" on camera 1 unless told otherwise. The filename is derived from the
// guid, so image "A" gets "A.jpg". Every other field stays at its default, so tests can compare
// whole entries with ==.
Play_Image Image(const std::string& guid, const std::string& play_guid = "p1", int64_t camera = 1) {
  Play_Image i;
  i.guid = guid;
  i.play_guid = play_guid;
  i.camera_id = camera;
  i.filename = guid + ".jpg";
  return i;
}

// Builds a video with exactly one rendition. The rendition's guid is the video guid plus "-r", so
// video "vid" gets rendition "vid-r", which the rendition reader test looks up. Its path is the
// guid plus ".mp4".
Play_Video Video(const std::string& guid, const std::string& play_guid = "p1", int64_t camera = 1) {
  Play_Video v;
  v.guid = guid;
  v.play_guid = play_guid;
  v.camera_id = camera;
  models::VideoRendition r;
  r.guid = guid + "-r";
  r.file_path = guid + ".mp4";
  v.renditions_attributes = {r};
  return v;
}

// A play of team 12 in event "e1" with a fixed nonzero client creation time. The tests expect a
// save to keep that time rather than derive one from milliseconds_ago.
Play NewPlay(const std::string& guid, const std::string& event_guid = "e1") {
  Play p;
  p.guid = guid;
  p.football_event_guid = event_guid;
  p.team_id = 12;
  p.client_created_at = models::Time::FromUnix(1'700'000'000, 0);
  return p;
}

std::vector<std::string> ImageGuids(const Play& p) {
  std::vector<std::string> out;
  // An absent list reads as empty, so a play without images yields no guids rather than
  // dereferencing an empty optional.
  for (const auto& i : p.images.value_or(std::vector<Play_Image>{})) out.push_back(i.guid);
  return out;
}
std::vector<std::string> VideoGuids(const Play& p) {
  std::vector<std::string> out;
  for (const auto& v : p.videos.value_or(std::vector<Play_Video>{})) out.push_back(v.guid);
  return out;
}
std::vector<std::string> Guids(const models::Plays& plays) {
  std::vector<std::string> out;
  for (const auto& p : plays) out.push_back(p.guid);
  return out;
}

class PlaysDbTest : public testing::RepoTest {
 protected:
  void Save(Play p) {
    auto s = plays_.SavePlay(p);
    ASSERT_TRUE(s.ok()) << p.guid << ": " << s.message();
  }
  // Reads a play back and checks its guid. GetPlay answers an unknown guid with an ok empty play
  // (see the readers test), so the guid comparison is what catches a play that was never stored.
  // On error the empty play is returned so callers can go on comparing fields.
  Play Stored(const std::string& guid) {
    auto p = plays_.GetPlay(guid);
    EXPECT_TRUE(p.ok());
    EXPECT_EQ(p.value_or(Play{}).guid, guid);
    return p.value_or(Play{});
  }

  // Both repositories are built from the fixture's Context(); the tests rely on revision_ being
  // the revision their writes stamp.
  PlaysDb plays_{Context()};
  EventsDb events_{Context()};
};

// A play saved with only a cloud event id takes its event's guid and team from the stored event;
// with an unknown event id both stay empty. A zero creation time is derived from the save time
// minus milliseconds_ago, and a set one is kept.
TEST_F(PlaysDbTest, NewPlayTakesEventGuidTeamAndCreationTime) {
  models::FootballEvent event;
  event.guid = "e1";
  event.id = 501;
  event.team_id = 33;
  ASSERT_TRUE(events_.SaveEvent(event).ok());

  Play by_cloud_id = NewPlay("p1", "");
  by_cloud_id.football_event_id = 501;
  by_cloud_id.team_id = 0;
  // Set before Save so that this write is stamped 14.
  revision_ = 14;
  Save(by_cloud_id);
  EXPECT_EQ(Stored("p1").football_event_guid, "e1");
  EXPECT_EQ(Stored("p1").team_id, 33);
  EXPECT_EQ(Stored("p1").revision, 14);

  Play unknown_event = NewPlay("p2", "");
  unknown_event.football_event_id = 999;
  unknown_event.team_id = 0;
  Save(unknown_event);
  EXPECT_EQ(Stored("p2").football_event_guid, "");
  EXPECT_EQ(Stored("p2").team_id, 0);

  struct Case {
    const char* guid;
    int64_t milliseconds_ago;
    bool zero_created;
    double want_seconds_before_save;  // ignored when !zero_created
  };
  // c1500 expects a stored time 1.5 s before the save, c0 the save time itself, and cset keeps its
  // preset creation time despite a nonzero milliseconds_ago.
  const Case cases[] = {
      {"c1500", 1500, true, 1.5},
      {"c0", 0, true, 0},
      {"cset", 1500, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guid);
    Play p = NewPlay(c.guid);
    p.milliseconds_ago = c.milliseconds_ago;
    if (c.zero_created) p.client_created_at = models::Time();
    // The exact save time is unknown, so it is bracketed by clock readings taken just before and
    // just after Save.
    const models::Time before = models::Time::Now();
    Save(p);
    const models::Time after = models::Time::Now();
    const models::Time stored = Stored(c.guid).client_created_at;
    if (!c.zero_created) {
      EXPECT_TRUE(stored.Equal(models::Time::FromUnix(1'700'000'000, 0)));
      continue;
    }
    const auto offset =
        std::chrono::milliseconds(static_cast<int64_t>(c.want_seconds_before_save * 1000));
    // One millisecond of slack below the earlier reading. For c1500, stored + 1500 ms + 1 ms must
    // reach before, and stored + 1500 ms must not pass after.
    EXPECT_GE(stored.ToSystemClock() + offset + std::chrono::milliseconds(1),
              before.ToSystemClock());
    EXPECT_LE(stored.ToSystemClock() + offset, after.ToSystemClock());
  }
}

// Images and videos merge by guid. Stored entries absent from the incoming list keep their places
// first, and incoming entries follow in incoming order, replacing a stored entry with the same
// guid. So stored A,B,C with incoming B',D gives A,C,B',D.
TEST_F(PlaysDbTest, MergeReplacesKeepsAndReordersImagesAndVideos) {
  Play stored = NewPlay("p1");
  stored.images = {Image("A"), Image("B"), Image("C")};
  stored.videos = {Video("V1"), Video("V2")};
  stored.synced = true;
  stored.favorites = "1,2";
  stored.visitor_favorites = "3";
  stored.title = "Stored title";
  stored.id = 77;
  Save(stored);

  // A fresh play whose id and title are unset: the save writes those over the stored values, while
  // synced and both favorites strings keep what was stored.
  Play incoming = NewPlay("p1");
  Play_Image b2 = Image("B");
  b2.width = 1920;
  b2.synced = true;
  incoming.images = {b2, Image("D")};
  incoming.videos = {};  // an empty list changes no stored video
  incoming.synced = false;
  // An empty favorites string still leaves the stored "1,2" in place.
  incoming.favorites = "";
  incoming.visitor_favorites = "9";
  incoming.play_number = 8;
  revision_ = 30;
  Save(incoming);

  Play after = Stored("p1");
  EXPECT_EQ(ImageGuids(after), (std::vector<std::string>{"A", "C", "B", "D"}));
  // Index 2 is B's new place; the whole entry equals the incoming one, including its new width and
  // synced flag.
  EXPECT_EQ((*after.images)[2], b2);
  EXPECT_EQ(VideoGuids(after), (std::vector<std::string>{"V1", "V2"}));
  // Kept from the stored play.
  EXPECT_TRUE(after.synced);
  EXPECT_EQ(after.favorites, "1,2");
  EXPECT_EQ(after.visitor_favorites, "3");
  // Overwritten, even when empty.
  EXPECT_EQ(after.id, 0);
  EXPECT_FALSE(after.title.has_value());
  EXPECT_EQ(after.play_number, 8);
  EXPECT_EQ(after.revision, 30);

  // Videos follow the same rule; no images changes no stored image.
  Play third = NewPlay("p1");
  Play_Video v1 = Video("V1");
  v1.length = 12;
  // Stored V1,V2 with incoming V3,V1' gives the kept V2 first, then V3 and V1' in incoming order.
  third.videos = {Video("V3"), v1};
  Save(third);
  after = Stored("p1");
  EXPECT_EQ(VideoGuids(after), (std::vector<std::string>{"V2", "V3", "V1"}));
  EXPECT_EQ((*after.videos)[2].length, 12);
  EXPECT_EQ(ImageGuids(after), (std::vector<std::string>{"A", "C", "B", "D"}));
  // Every save used guid "p1", so the collection still holds one document.
  EXPECT_EQ(Raw(kPlaysCollection, {}).size(), 1u);
}

// The write commands among those sent.
std::vector<::db::SentCommand> Writes(const std::vector<::db::SentCommand>& sent) {
  std::vector<::db::SentCommand> writes;
  for (const auto& c : sent) {
    // Reads such as finds are dropped, so the counts below see only writes.
    if (c.name == "update" || c.name == "insert" || c.name == "delete") writes.push_back(c);
  }
  return writes;
}

// Saving over an existing play must send exactly one update command. Its statement count is one
// for the play's fields plus three per image and video. For example, two of each gives 1 + 3 * 4 =
// 13.
TEST_F(PlaysDbTest, SavingIntoAStoredPlayIsOneBulkWrite) {
  Save(NewPlay("p1"));
  struct Case {
    const char* name;
    int images;
    int videos;
  };
  const Case cases[] = {{"no lists", 0, 0}, {"three images", 3, 0}, {"two of each", 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Play p = NewPlay("p1");
    // Both lists are present in every case. In "no lists" they are empty, which still expects just
    // the single statement for the play's fields.
    p.images.emplace();
    p.videos.emplace();
    for (int i = 0; i < c.images; ++i) p.images->push_back(Image("i" + std::to_string(i)));
    for (int i = 0; i < c.videos; ++i) p.videos->push_back(Video("v" + std::to_string(i)));
    // Drains commands left from earlier saves so that only this save's are counted.
    TakeSentCommands();
    Save(p);
    // The play's fields, then a pull, a push while absent and a write over
    // the entry per image and video.
    const auto writes = Writes(TakeSentCommands());
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].name, "update");
    EXPECT_EQ(writes[0].collection, kPlaysCollection);
    EXPECT_EQ(writes[0].statements, static_cast<size_t>(1 + 3 * (c.images + c.videos)));
  }
  TakeSentCommands();
  // A lone image save is also a single update.
  ASSERT_TRUE(plays_.SavePlayImage(Image("i9")).ok());
  const auto writes = Writes(TakeSentCommands());
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].statements, 4u);  // pull, push while absent, write over it, revision
}

// Eight threads save the same new play at once, each with its own image. Each save must succeed or
// fail as a duplicate, at least one must succeed, and the store must end with one document.
TEST_F(PlaysDbTest, ConcurrentSavesOfOneNewPlayStoreOneRecord) {
  std::atomic<int> ok{0}, duplicate{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, i] {
      Play p = NewPlay("race");
      p.images = {Image("img" + std::to_string(i), "race")};
      auto s = plays_.SavePlay(p);
      if (s.ok()) {
        ++ok;
      } else if (apperrors::IsDuplicate(s)) {
        ++duplicate;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(other, 0);
  EXPECT_GE(ok, 1);
  EXPECT_EQ(ok + duplicate, 8);
  EXPECT_EQ(Raw(kPlaysCollection, {}).size(), 1u);
  // Every save that reported success left its image.
  EXPECT_EQ(ImageGuids(Stored("race")).size(), static_cast<size_t>(ok.load()));
  // Consumes whatever the racing saves logged so it does not carry into later checks.
  TakeLog();
}

// SavePlayImage and SavePlayVideo find the play by the entry's play_guid. A replaced entry moves
// to the end (A' after B), and the write stamps the current revision on the play.
TEST_F(PlaysDbTest, SaveImageAndVideoIntoTheirPlay) {
  Play p = NewPlay("p1");
  p.images = {Image("A"), Image("B")};
  Save(p);
  Play_Image a2 = Image("A");
  a2.synced = true;
  revision_ = 40;
  ASSERT_TRUE(plays_.SavePlayImage(a2).ok());
  ASSERT_TRUE(plays_.SavePlayVideo(Video("V1")).ok());
  Play after = Stored("p1");
  EXPECT_EQ(ImageGuids(after), (std::vector<std::string>{"B", "A"}));
  EXPECT_TRUE((*after.images)[1].synced);
  EXPECT_EQ(VideoGuids(after), std::vector<std::string>{"V1"});
  EXPECT_EQ(after.revision, 40);

  // A play that is not stored: not found, nothing written.
  EXPECT_TRUE(apperrors::IsRecordNotFound(plays_.SavePlayImage(Image("X", "missing"))));
  EXPECT_TRUE(apperrors::IsRecordNotFound(plays_.SavePlayVideo(Video("X", "missing"))));
  EXPECT_EQ(Raw(kPlaysCollection, {}).size(), 1u);
}

// One thread saves 20 images while another saves 20 videos into one play. Neither lane may drop
// the other's additions, and all 40 saves must succeed.
TEST_F(PlaysDbTest, ConcurrentImageAndVideoLanesLoseNothing) {
  Save(NewPlay("p1"));
  constexpr int kEach = 20;
  std::atomic<int> failures{0};
  std::thread images([&] {
    for (int i = 0; i < kEach; ++i) {
      if (!plays_.SavePlayImage(Image("i" + std::to_string(i))).ok()) ++failures;
    }
  });
  std::thread videos([&] {
    for (int i = 0; i < kEach; ++i) {
      if (!plays_.SavePlayVideo(Video("v" + std::to_string(i))).ok()) ++failures;
    }
  });
  images.join();
  videos.join();
  EXPECT_EQ(failures, 0);
  Play after = Stored("p1");
  EXPECT_EQ(ImageGuids(after).size(), static_cast<size_t>(kEach));
  EXPECT_EQ(VideoGuids(after).size(), static_cast<size_t>(kEach));
  // Images are saved in order on one thread, so i19 must end last.
  EXPECT_EQ(ImageGuids(after)[kEach - 1], "i" + std::to_string(kEach - 1));
  EXPECT_EQ(Raw(kPlaysCollection, {}).size(), 1u);
}

// Two stores of one image or video at once (the upload pipeline's answer
// beside another store of the play): the play holds the entry once, as
// one of the two wrote it, never twice and never not at all. The second
// store starts a little later each round, so that it falls at each point
// of the first in turn.
TEST_F(PlaysDbTest, TwoStoresOfOneEntryAtOnceLeaveItOnce) {
  // first and second take the play guid and the width (or video length) they write, so the
  // surviving value shows which store's version remains.
  struct Case {
    const char* name;
    const char* list;
    std::function<apperrors::Status(const std::string& play, int64_t width)> first;
    std::function<apperrors::Status(const std::string& play, int64_t width)> second;
  };
  const auto save_image = [this](const std::string& play, int64_t width) {
    Play_Image image = Image("shared", play);
    image.width = width;
    return plays_.SavePlayImage(image);
  };
  const auto save_play_with_image = [this](const std::string& play, int64_t width) {
    Play p = NewPlay(play);
    Play_Image image = Image("shared", play);
    image.width = width;
    p.images = {image};
    return plays_.SavePlay(p);
  };
  const auto save_video = [this](const std::string& play, int64_t length) {
    Play_Video video = Video("shared", play);
    video.length = length;
    return plays_.SavePlayVideo(video);
  };
  const auto save_play_with_video = [this](const std::string& play, int64_t length) {
    Play p = NewPlay(play);
    Play_Video video = Video("shared", play);
    video.length = length;
    p.videos = {video};
    return plays_.SavePlay(p);
  };
  // Each case races its first store, writing 100, against its second, writing 200.
  const Case cases[] = {
      {"two image stores", "images", save_image, save_image},
      {"a play store beside an image store", "images", save_play_with_image, save_image},
      {"a play store beside a video store", "videos", save_play_with_video, save_video},
  };
  constexpr int kRounds = 150;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // doubled counts rounds that left two shared entries, and lost counts rounds that left none.
    // mixed counts rounds whose one entry holds neither 100 nor 200.
    int doubled = 0, lost = 0, mixed = 0;
    for (int round = 0; round < kRounds; ++round) {
      // A fresh play per round, such as "images-7", so no round sees another round's entries.
      const std::string guid = std::string(c.list) + "-" + std::to_string(round);
      Play p = NewPlay(guid);
      // Both lists hold a shared entry and an "other" entry; the other entry must survive each
      // round exactly once.
      p.images = {Image("shared", guid), Image("other", guid)};
      p.videos = {Video("shared", guid), Video("other", guid)};
      Save(p);
      // The second store's delay grows by 10 µs per round and wraps every 50 rounds (0 to 490 µs),
      // so 150 rounds sweep the offset three times.
      concurrency::testing::RunBeside([&] { EXPECT_TRUE(c.first(guid, 100).ok()); },
                                      std::chrono::microseconds(10 * (round % 50)),
                                      [&] { EXPECT_TRUE(c.second(guid, 200).ok()); });
      const Play after = Stored(guid);
      std::vector<int64_t> written;
      if (std::string(c.list) == "images") {
        for (const Play_Image& i : after.images.value_or(std::vector<Play_Image>{})) {
          if (i.guid == "shared") written.push_back(i.width);
        }
      } else {
        for (const Play_Video& v : after.videos.value_or(std::vector<Play_Video>{})) {
          if (v.guid == "shared") written.push_back(v.length);
        }
      }
      doubled += written.size() > 1;
      lost += written.empty();
      mixed += written.size() == 1 && written[0] != 100 && written[0] != 200;
      const std::vector<std::string> images = ImageGuids(after), videos = VideoGuids(after);
      EXPECT_EQ(std::count(images.begin(), images.end(), "other"), 1);
      EXPECT_EQ(std::count(videos.begin(), videos.end(), "other"), 1);
    }
    EXPECT_EQ(doubled, 0) << "rounds of " << kRounds << " that left the entry twice";
    EXPECT_EQ(lost, 0) << "rounds of " << kRounds << " that left no entry";
    EXPECT_EQ(mixed, 0);
  }
}

// A patch for a guid with no stored play inserts the patch in its own form. That form has no lists
// and no milliseconds_ago, and unset optional fields are stored as null. PatchPlay also writes the
// current revision back into the patch itself.
TEST_F(PlaysDbTest, PatchOfUnknownGuidStoresThePatchForm) {
  models::PlayPatch patch;
  patch.guid = "p9";
  patch.football_event_guid = "e1";
  patch.team_id = 12;
  patch.deleted = false;
  patch.temp_created_at = models::Time::FromUnix(1'700'000'000, 0);
  revision_ = 21;
  ASSERT_TRUE(plays_.PatchPlay(patch).ok());
  EXPECT_EQ(patch.revision, 21);
  Document raw = RawOne(kPlaysCollection, "p9");
  EXPECT_EQ(raw.size(), 42u);  // _id and the 41 keys of the patch form
  EXPECT_NE(raw.Find("temp_created_at"), nullptr);
  // The key is stored with its underscore spelling and not under the unseparated one.
  EXPECT_EQ(raw.Find("tempcreatedat"), nullptr);
  EXPECT_EQ(raw.Find("images"), nullptr);
  EXPECT_EQ(raw.Find("videos"), nullptr);
  EXPECT_EQ(raw.Find("milliseconds_ago"), nullptr);
  EXPECT_TRUE(raw.Find("synced")->is_null());
  // The revision is stored as a double, so 21 compares as 21.0.
  EXPECT_EQ(*raw.Find("revision"), Value(21.0));

  auto read = plays_.GetPlayPatch("p9");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->guid, std::optional<std::string>("p9"));
  // A stored null reads back as an unset optional.
  EXPECT_FALSE(read->synced.has_value());

  models::PlayPatch no_guid;
  // A patch without a guid is refused as an invalid argument.
  EXPECT_TRUE(plays_.PatchPlay(no_guid).Is(apperrors::Code::kInvalidArgument));
}

// Patching a stored play writes each patch field over the stored one, nulling those the patch
// leaves unset. Images, videos, milliseconds_ago and temp_created_at keep their stored values.
TEST_F(PlaysDbTest, PatchOfStoredPlayWritesEveryFieldButTheLists) {
  Play p = NewPlay("p1");
  p.images = {Image("A")};
  p.videos = {Video("V1")};
  p.milliseconds_ago = 2500;
  p.temp_created_at = models::Time::FromUnix(1'600'000'000, 0);
  p.synced = true;
  p.title = "Old";
  Save(p);

  models::PlayPatch patch;
  patch.guid = "p1";
  patch.football_event_guid = "e1";
  patch.title = "New";
  patch.temp_created_at = models::Time::FromUnix(1'650'000'000, 0);
  revision_ = 50;
  ASSERT_TRUE(plays_.PatchPlay(patch).ok());
  Document raw = RawOne(kPlaysCollection, "p1");
  EXPECT_TRUE(raw.Find("synced")->is_null());  // absent in the patch: null
  // team_id was 12 from NewPlay; the patch leaves it unset, so it is now null.
  EXPECT_TRUE(raw.Find("team_id")->is_null());
  Play after = Stored("p1");
  EXPECT_EQ(after.title, std::optional<std::string>("New"));
  EXPECT_EQ(after.revision, 50);
  EXPECT_EQ(ImageGuids(after), std::vector<std::string>{"A"});
  EXPECT_EQ(VideoGuids(after), std::vector<std::string>{"V1"});
  EXPECT_EQ(after.milliseconds_ago, 2500);
  // The patch's own temp_created_at is not written over a stored play.
  EXPECT_TRUE(after.temp_created_at.Equal(models::Time::FromUnix(1'600'000'000, 0)));
  EXPECT_EQ(Raw(kPlaysCollection, {}).size(), 1u);
}

// Saves four plays of event "e1" and one of "e2" with chosen play numbers, creation times,
// deletion flags and revisions, then checks each reader's selection and order.
TEST_F(PlaysDbTest, ReadersByEventRevisionImageRenditionAndCamera) {
  // The lambda sets revision_ as it builds the play, so each play must be saved before the next is
  // built; "other" keeps revision 9 through its edits.
  auto play = [&](const std::string& guid, int64_t number, int64_t created, bool deleted,
                  double revision) {
    Play p = NewPlay(guid);
    p.play_number = number;
    p.temp_created_at = models::Time::FromUnix(created, 0);
    p.deleted = deleted;
    revision_ = revision;
    return p;
  };
  Save(play("n2", 2, 100, false, 5));
  Save(play("n1-late", 1, 300, false, 8));
  Save(play("n1-early", 1, 200, false, 6));
  Save(play("n3-deleted", 3, 100, true, 9));
  Play other = play("other", 1, 100, false, 9);
  other.football_event_guid = "e2";
  other.images = {Image("img", "other", 4)};
  other.videos = {Video("vid", "other", 5)};
  Save(other);

  auto all = plays_.GetPlaysForEvent("e1", 0);
  ASSERT_TRUE(all.ok());
  // Ordered by play number, then creation time: n1-early (200) comes before n1-late (300). Deleted
  // plays are included.
  EXPECT_EQ(Guids(*all), (std::vector<std::string>{"n1-early", "n1-late", "n2", "n3-deleted"}));
  auto since = plays_.GetPlaysForEvent("e1", 7);
  ASSERT_TRUE(since.ok());
  // Revision 7 selects n1-late (8) and n3-deleted (9) and leaves out n2 (5) and n1-early (6).
  EXPECT_EQ(Guids(*since), (std::vector<std::string>{"n1-late", "n3-deleted"}));

  // n2 has the highest play number among plays not deleted; n3-deleted's number 3 is skipped.
  // Creation time and revision do not decide it, since n1-late is created later and n2 has the
  // lowest revision.
  EXPECT_EQ(plays_.GetLatestPlay("e1").value_or(Play{}).guid, "n2");
  // The deleted play is not counted, and an unknown event counts zero.
  EXPECT_EQ(plays_.GetNumActivePlaysForEvent("e1").value_or(-1), 3);
  EXPECT_EQ(plays_.GetNumActivePlaysForEvent("none").value_or(-1), 0);
  auto selected = plays_.GetPlaysForSelector(Document{{"play_number", Value(int64_t{3})}});
  ASSERT_TRUE(selected.ok());
  EXPECT_EQ(Guids(*selected), std::vector<std::string>{"n3-deleted"});

  EXPECT_EQ(plays_.GetPlayFromImageGuid("img").value_or(Play{}).guid, "other");
  // The rendition reader matches the rendition guid "vid-r", not the video guid; the not-found
  // case below looks up "vid".
  EXPECT_EQ(plays_.GetPlayFromVideoRenditionGuid("vid-r").value_or(Play{}).guid, "other");
  // The camera readers take a play guid and a camera id. Image camera 4 and video camera 5 match,
  // and the swapped ids below do not.
  EXPECT_EQ(plays_.GetPlayFromImageCameraId("other", 4).value_or(Play{}).guid, "other");
  EXPECT_EQ(plays_.GetPlayFromVideoCameraId("other", 5).value_or(Play{}).guid, "other");

  // Not found: each reader's own form.
  struct NotFound {
    const char* name;
    apperrors::Result<Play> got;
  };
  // Each reader's result is computed once, when the array is built.
  const NotFound not_found[] = {
      {"image guid", plays_.GetPlayFromImageGuid("nope")},
      {"rendition guid", plays_.GetPlayFromVideoRenditionGuid("vid")},
      {"image camera", plays_.GetPlayFromImageCameraId("other", 5)},
      {"video camera", plays_.GetPlayFromVideoCameraId("other", 4)},
  };
  for (const auto& c : not_found) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(apperrors::IsRecordNotFound(c.got.status()));
  }
  // GetPlay and GetPlayPatch answer an unknown guid with ok and an empty value, unlike the guid
  // and camera readers' RecordNotFound.
  auto missing = plays_.GetPlay("nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, Play{});
  auto missing_patch = plays_.GetPlayPatch("nope");
  ASSERT_TRUE(missing_patch.ok());
  EXPECT_EQ(*missing_patch, models::PlayPatch{});
  auto none = plays_.GetPlaysForEvent("none", 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Only deleted plays: the zero play, no error.
  Save(play("gone", 1, 1, true, 10));
  // Re-saved under a new event, so "e3" holds only this deleted play.
  Play gone = Stored("gone");
  gone.football_event_guid = "e3";
  Save(gone);
  auto latest = plays_.GetLatestPlay("e3");
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->guid, "");
}

}  // namespace
}  // namespace repos::db
