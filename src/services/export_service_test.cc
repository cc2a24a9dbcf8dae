#include "services/export_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "current_user/client_settings.h"
#include "services/download_service.h"
#include "services/testing/code_types.h"
#include "services/testing/export_fixture.h"
#include "services/testing/fail_on_nth_call.h"

namespace services {
namespace {

namespace fs = std::filesystem;
using services::testing::ExportTest;
using services::testing::GoldenCsvPath;
using services::testing::Image;
using services::testing::kEndZone;
using services::testing::kSideline;
using services::testing::kTightWide;
using services::testing::kUnnamedAngle;
using services::testing::LocalNoon;
using services::testing::ModificationTime;
using services::testing::SportCodeTypes;
using services::testing::Utc;
using services::testing::Video;
using utils::testing::ReadAll;

TEST(ExportNamesTest, EventFolderName) {
  const struct {
    std::string name;
    int64_t type;
    std::string want;
  } kCases[] = {
      {"Week 3: Eagles vs. Hawks!", 1, "Week-3-Eagles-vs-Hawks"},
      {"", 1, "Game"},
      {"", 2, "Practice"},
      {"", 3, ""},
      {std::string(40, 'a'), 1, std::string(25, 'a')},
      {"  ..!! ", 1, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    models::FootballEvent e;
    e.name = c.name;
    e.event_type_id = c.type;
    EXPECT_EQ(c.want, ExportEventName(e));
  }
  EXPECT_EQ("20170305-140709", exportTimeFormat(Utc(2017, 3, 5, 14, 7, 9)));
  EXPECT_EQ("20170305-140709",
            exportTimeFormat(Utc(2017, 3, 5, 14, 7, 9).InOffset(-5 * 3600)));  // UTC whatever
  EXPECT_EQ("00010101-000000", exportTimeFormat(models::Time()));
}

TEST(ExportNamesTest, AngleFoldersFilesAndTimes) {
  const models::Code_Types types = SportCodeTypes();
  const struct {
    int64_t camera;
    int64_t angle;
    std::string folder;
    std::string csv;
  } kCases[] = {
      {3, kSideline, "/x/Sideline-3", "/x/Hudl-Sideline-3.csv"},
      {3, kTightWide, "/x/Tight-Wide-3", "/x/Hudl-Tight-Wide-3.csv"},
      {4, kUnnamedAngle, "/x/4", "/x/Hudl-4.csv"},
      {3, 999, "/x", "/x/Hudl-.csv"},
      {0, kEndZone, "/x/End Zone-0", "/x/Hudl-End Zone-0.csv"},
      {5, 90, "/x/First-5", "/x/Hudl-First-5.csv"},  // the first code type holding the id
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(c.folder, exportPathPrefix("/x", c.camera, c.angle, types));
    EXPECT_EQ(c.csv, createCSVPathAndFileName("/x", c.camera, c.angle, types));
  }
  const struct {
    int64_t number;
    std::string want;
  } kNames[] = {{7, "Play00007"}, {123456, "Play123456"}, {-2, "Play-0002"}, {0, "Play00000"}};
  for (const auto& c : kNames) EXPECT_EQ(c.want, PlayFileBaseName(c.number));

  const auto noon = LocalNoon();
  EXPECT_EQ(noon - std::chrono::minutes(1), ExportFileTime(noon, 10, 10));
  EXPECT_EQ(noon - std::chrono::minutes(10), ExportFileTime(noon, 1, 10));
}

TEST(ExportNamesTest, DistinctPairsImagesFirstInOrderOfFirstAppearance) {
  models::Play a;
  a.images = {Image("a", 3, kSideline)};
  a.videos = {Video("a", "r1", 5, kSideline), Video("a", "r2", 3, kSideline)};
  models::Play b;
  b.videos = {Video("b", "r3", 3, kEndZone), Video("b", "r4", 5, kSideline)};
  const std::vector<CameraAngle> want = {{3, kSideline}, {5, kSideline}, {3, kEndZone}};
  EXPECT_EQ(want, DistinctCameraAndAngles({a, b}));
}

TEST(FilenameMapperTest, RepeatsGetTildeNamesThatStayWithTheirKey) {
  filenameMapper names;
  EXPECT_EQ("S/Play00007", names.forceGet("S/p1-3", "S/Play00007"));
  EXPECT_EQ("S/Play00007~1", names.forceGet("S/p2-3", "S/Play00007"));
  EXPECT_EQ("S/Play00007~2", names.forceGet("S/p3-3", "S/Play00007"));
  EXPECT_EQ("S/Play00007~1", names.forceGet("S/p2-3", "S/Play00008"));
  EXPECT_EQ("E/Play00007", names.forceGet("E/p2-3", "E/Play00007"));
  names.clear();
  EXPECT_EQ("S/Play00007", names.forceGet("S/p2-3", "S/Play00007"));
}

TEST(FilenameMapperTest, ConcurrentCallersNeverShareAName) {
  filenameMapper names;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        got[t].push_back(names.forceGet(std::to_string(t) + "-" + std::to_string(i), "Play00001"));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : got) all.insert(list.begin(), list.end());
  EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), all.size());
  EXPECT_EQ(1u, all.count("Play00001"));
  EXPECT_EQ(1u, all.count("Play00001~199"));
}

// The whole export of an event whose videos are all present, as it runs
// when nothing is to be fetched: tree, names, file times, CSV files and the
// final message.
TEST_F(ExportTest, ExportsTheTreeWithItsTimesAndCsvFiles) {
  const models::FootballEvent event = SaveEvent("e1", "Week 3: Eagles vs. Hawks!");
  models::Play p1;
  p1.guid = "p1";
  p1.football_event_guid = "e1";
  p1.play_number = 1;
  p1.down_id = 1;
  p1.title = "Opening drive";
  p1.images = {Image("p1", 3, kSideline)};
  p1.videos = {Video("p1", "r1a", 3, kSideline), Video("p1", "r1b", 3, kEndZone)};
  models::Play p2;
  p2.guid = "p2";
  p2.football_event_guid = "e1";
  p2.play_number = 2;
  p2.squad_id = 23;
  p2.videos = {Video("p2", "r2a", 5, kSideline)};
  models::Play p3;
  p3.guid = "p3";
  p3.football_event_guid = "e1";
  p3.play_number = 3;
  p3.notes = "a, b";
  p3.videos = {Video("p3", "r3a", 3, kSideline), Video("p3", "r3b", 5, kSideline),
               Video("p3", "r3c", 3, 999)};
  models::Play p4;  // deleted: neither copied nor listed
  p4.guid = "p4";
  p4.football_event_guid = "e1";
  p4.play_number = 4;
  p4.deleted = true;
  p4.videos = {Video("p4", "r4a", 3, kSideline)};
  models::Play p5;  // an image only: an empty folder, no CSV file
  p5.guid = "p5";
  p5.football_event_guid = "e1";
  p5.play_number = 5;
  p5.images = {Image("p5", 7, kTightWide)};
  for (const auto& p : {p1, p2, p3, p4, p5}) SavePlay(p);

  // A file left from an earlier export of the event goes with the folder.
  const std::string folder = root_.path() + "/20170305-140709-Week-3-Eagles-vs-Hawks";
  fs::create_directories(folder + "/old");
  std::ofstream(folder + "/old/Play00009.mp4") << "old";

  // In "lanserver" mode the download service fetches nothing: it exports
  // the videos present and completes the export within the start.
  current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kLanServer);
  auto service = MakeService(*store_);
  InstallExportHooks(*service);
  downloader_.then = [](std::string_view guid) {
    DownloadService().DownloadEvent(std::string(guid));
  };
  service->ExportEvent("e1");
  services::testing::ResetDownloadState();
  current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kCloud);

  EXPECT_EQ(ExportFrame("e1", 6, 6, "", false), NextOf("export"));
  EXPECT_FALSE(service->isEventExporting("e1"));
  EXPECT_EQ(std::vector<std::string>{"e1"}, downloader_.started());
  EXPECT_EQ(folder, service->EventFolder(event));

  std::set<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    entries.insert(fs::relative(e.path(), folder).string());
  }
  const std::set<std::string> want = {"Sideline-3",
                                      "Sideline-3/Play00001.mp4",
                                      "Sideline-3/Play00003.mp4",
                                      "End Zone-3",
                                      "End Zone-3/Play00001.mp4",
                                      "Sideline-5",
                                      "Sideline-5/Play00002.mp4",
                                      "Sideline-5/Play00003.mp4",
                                      "Play00003.mp4",
                                      "Tight-Wide-7",
                                      "Hudl-Sideline-3.csv",
                                      "Hudl-End Zone-3.csv",
                                      "Hudl-Sideline-5.csv",
                                      "Hudl-.csv"};
  EXPECT_EQ(want, entries);

  const struct {
    std::string file;
    std::string content;
    int64_t play_number;
  } kVideos[] = {
      {"Sideline-3/Play00001.mp4", "r1a", 1}, {"End Zone-3/Play00001.mp4", "r1b", 1},
      {"Sideline-5/Play00002.mp4", "r2a", 2}, {"Sideline-3/Play00003.mp4", "r3a", 3},
      {"Sideline-5/Play00003.mp4", "r3b", 3}, {"Play00003.mp4", "r3c", 3},
  };
  for (const auto& v : kVideos) {
    SCOPED_TRACE(v.file);
    EXPECT_EQ(v.content, ReadAll(folder + "/" + v.file));
    // Five plays were loaded, the deleted one included.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(ExportFileTime(LocalNoon(), v.play_number, 5)),
              ModificationTime(folder + "/" + v.file));
  }
  const struct {
    std::string file;
    std::string golden;
  } kCsv[] = {{"Hudl-Sideline-3.csv", "tree_sideline_3.csv"},
              {"Hudl-End Zone-3.csv", "tree_end_zone_3.csv"},
              {"Hudl-Sideline-5.csv", "tree_sideline_5.csv"},
              {"Hudl-.csv", "tree_unknown_angle.csv"}};
  for (const auto& c : kCsv) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(ReadAll(GoldenCsvPath(c.golden)), ReadAll(folder + "/" + c.file));
  }
}

// The export as the download monitor drives it: videos handed over one by
// one on passes, repeats named in the order they are met, a present file
// left as it is, a failed copy leaving nothing in the tree.
TEST_F(ExportTest, MonitorPassesNameRepeatsAndCountPresentFilesOnce) {
  const models::FootballEvent event = SaveEvent("e1", "Repeats");
  models::Play a;
  a.guid = "pa";
  a.football_event_guid = "e1";
  a.play_number = 7;
  a.videos = {Video("pa", "ra", 3, kSideline)};
  models::Play b = a;
  b.guid = "pb";
  b.videos = {Video("pb", "rb", 3, kSideline)};
  models::Play c = a;
  c.guid = "pc";
  c.videos = {Video("pc", "rc", 3, kSideline)};
  SavePlay(a);
  SavePlay(b);
  SavePlay(c, /*present=*/false);

  auto service = MakeService(*store_);
  service->ExportEvent("e1");
  ASSERT_TRUE(service->isEventExporting("e1"));
  const std::string dir = service->EventFolder(event) + "/Sideline-3";

  // The monitor meets b first.
  EXPECT_TRUE(service->exportVideo(Identifier(b, b.videos->front()), event).ok());
  EXPECT_TRUE(service->exportVideo(Identifier(a, a.videos->front()), event).ok());
  EXPECT_EQ("rb", ReadAll(dir + "/Play00007.mp4"));
  EXPECT_EQ("ra", ReadAll(dir + "/Play00007~1.mp4"));

  // c's media file is missing: the copy fails and leaves no file at all.
  EXPECT_FALSE(service->exportVideo(Identifier(c, c.videos->front()), event).ok());
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(2, files);

  // The next pass: b's file is present and left as it is; c arrived and
  // gets the name it was given.
  std::ofstream(dir + "/Play00007.mp4", std::ios::trunc) << "kept";
  WriteMedia(c.videos->front(), "rc");
  EXPECT_TRUE(service->exportVideo(Identifier(b, b.videos->front()), event).ok());
  EXPECT_TRUE(service->exportVideo(Identifier(c, c.videos->front()), event).ok());
  EXPECT_EQ("kept", ReadAll(dir + "/Play00007.mp4"));
  EXPECT_EQ("rc", ReadAll(dir + "/Play00007~2.mp4"));

  // Plays and videos the export does not hold, even after reading its
  // plays again, are not exported: they fail (the monitor does not count
  // them) and write nothing.
  models::DownloadIdentifier unknown = Identifier(a, a.videos->front());
  unknown.play_guid = "nope";
  EXPECT_FALSE(service->exportVideo(unknown, event).ok());
  unknown = Identifier(a, a.videos->front());
  unknown.video_rendition_guid = "nope";
  EXPECT_FALSE(service->exportVideo(unknown, event).ok());
  EXPECT_EQ(3, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));

  service->completeExport("e1", 3, 2);
  EXPECT_EQ(ExportFrame("e1", 3, 2, "", true), Next());
  EXPECT_FALSE(service->isEventExporting("e1"));
  // A second completion of the same export, and one of an event not
  // exported, send and write nothing.
  fs::remove(service->EventFolder(event) + "/Hudl-Sideline-3.csv");
  service->completeExport("e1", 3, 3);
  service->completeExport("other", 1, 1);
  EXPECT_TRUE(NothingSent());
  EXPECT_FALSE(fs::exists(service->EventFolder(event) + "/Hudl-Sideline-3.csv"));
}

TEST_F(ExportTest, StartingAnotherExportEndsTheRunningOneWithAMessage) {
  SaveEvent("a", "A");
  SaveEvent("b", "B");
  auto service = MakeService(*store_);
  service->ExportEvent("a");
  ASSERT_TRUE(service->isEventExporting("a"));
  service->ExportEvent("b");
  EXPECT_EQ(ExportFrame("a", 0, 0, "Export stopped: another export started", true), Next());
  EXPECT_FALSE(service->isEventExporting("a"));
  EXPECT_TRUE(service->isEventExporting("b"));
  service->completeExport("a", 0, 0);  // the monitor's late call for a
  EXPECT_TRUE(NothingSent());

  // Restarting the running export itself ends nothing: one final message.
  service->ExportEvent("b");
  service->completeExport("b", 0, 0);
  EXPECT_EQ(ExportFrame("b", 0, 0, "", false), Next());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "b"}), downloader_.started());
}

// A monitor pass of the export that another start ended comes late: it
// copies nothing into the old tree and gives the new export, whose event
// held no play at its start, none of the old event's plays.
TEST_F(ExportTest, ALatePassOfASupersededExportLeavesTheNewOneItsOwnPlays) {
  const models::FootballEvent a = SaveEvent("a", "A");
  const models::FootballEvent b = SaveEvent("b", "B");
  models::Play pa;
  pa.guid = "pa";
  pa.football_event_guid = "a";
  pa.play_number = 1;
  pa.title = "Play of A";
  pa.videos = {Video("pa", "ra", 3, kSideline)};
  SavePlay(pa);
  auto service = MakeService(*store_);
  service->ExportEvent("a");
  service->ExportEvent("b");
  EXPECT_EQ(ExportFrame("a", 0, 0, "Export stopped: another export started", true), Next());

  EXPECT_FALSE(service->exportVideo(Identifier(pa, pa.videos->front()), a).ok());
  EXPECT_FALSE(fs::exists(service->EventFolder(a)));

  // b's download brings its play.
  models::Play pb;
  pb.guid = "pb";
  pb.football_event_guid = "b";
  pb.play_number = 1;
  pb.title = "Play of B";
  pb.videos = {Video("pb", "rb", 3, kSideline)};
  SavePlay(pb);
  EXPECT_TRUE(service->exportVideo(Identifier(pb, pb.videos->front()), b).ok());
  EXPECT_EQ("rb", ReadAll(service->EventFolder(b) + "/Sideline-3/Play00001.mp4"));
  service->completeExport("b", 1, 1);
  EXPECT_EQ(ExportFrame("b", 1, 1, "", false), Next());
  const std::string csv = ReadAll(service->EventFolder(b) + "/Hudl-Sideline-3.csv");
  EXPECT_NE(std::string::npos, csv.find("Play of B")) << csv;
  EXPECT_EQ(std::string::npos, csv.find("Play of A")) << csv;
}

TEST_F(ExportTest, StartReadFailuresChangeNothing) {
  SaveEvent("a", "A");
  SaveEvent("b", "B");
  // The export of a takes calls 1 to 3 (code types, plays, event); the
  // start of b fails at its code types (4) or its plays (5).
  const struct {
    int nth;
    std::string line;
  } kCases[] = {{4, "Cannot get code types "}, {5, "Cannot preload plays "}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    repos::socket::testing::LogCapture log;
    repos::testing::FailOnNthCall<ExportStore> failing(*store_, {.nth = c.nth});
    ExportService service(failing, downloader_, Options());
    service.ExportEvent("a");
    service.ExportEvent("b");
    EXPECT_EQ(1, log.CountLines({c.line, "injected failure"}));
    EXPECT_TRUE(service.isEventExporting("a"));
    EXPECT_FALSE(service.isEventExporting("b"));
    EXPECT_TRUE(NothingSent());
  }
  EXPECT_EQ((std::vector<std::string>{"a", "a"}), downloader_.started());
}

TEST_F(ExportTest, FolderThatCannotBeDeletedIsReported) {
  SaveEvent("e1", "E");
  // The export folder is a file: nothing under it can be removed or read.
  const std::string file_root = root_.Write("file", "x");
  ExportOptions options = Options();
  options.export_path = file_root;
  ExportService blocked(*store_, downloader_, options);
  repos::socket::testing::LogCapture log;
  blocked.ExportEvent("e1");
  EXPECT_EQ(R"({"event":"download","data":{"Info":null,"Message":"Cannot delete export folder",)"
            R"("Partial":false,"Error":true}})",
            Next());
  EXPECT_EQ(ExportFrame("e1", 0, 0, "Cannot delete export folder", true), Next());
  EXPECT_FALSE(blocked.isEventExporting("e1"));
  EXPECT_TRUE(downloader_.started().empty());
  EXPECT_EQ(1, log.CountLines({"Cannot delete export folder "}));

  // The event cannot be read (the third read of the start).
  repos::testing::FailOnNthCall<ExportStore> failing(*store_, {.nth = 3});
  ExportService unreadable(failing, downloader_, Options());
  unreadable.ExportEvent("e1");
  Next();
  EXPECT_EQ(ExportFrame("e1", 0, 0, "Cannot delete export folder", true), Next());
  EXPECT_FALSE(unreadable.isEventExporting("e1"));
  EXPECT_TRUE(downloader_.started().empty());
}

TEST_F(ExportTest, CsvFailureIsReportedAndEndsTheExport) {
  const models::FootballEvent event = SaveEvent("e1", "E");
  models::Play p;
  p.guid = "p1";
  p.football_event_guid = "e1";
  p.play_number = 1;
  p.videos = {Video("p1", "r1", 3, kSideline), Video("p1", "r2", 4, kSideline)};
  SavePlay(p);
  auto service = MakeService(*store_);
  service->ExportEvent("e1");
  // A folder where one CSV file goes: that file cannot be written, the
  // other one is.
  fs::create_directories(service->EventFolder(event) + "/Hudl-Sideline-3.csv");
  service->completeExport("e1", 2, 2);
  EXPECT_EQ(ExportFrame("e1", 2, 2, "Cannot write the export's CSV files", true), Next());
  EXPECT_FALSE(service->isEventExporting("e1"));
  EXPECT_TRUE(fs::is_regular_file(service->EventFolder(event) + "/Hudl-Sideline-4.csv"));

  // The pair query fails: nothing is written, the failure is reported.
  repos::testing::FailOnNthCall<ExportStore> failing(*store_, {.nth = 6});
  ExportService other(failing, downloader_, Options());
  other.ExportEvent("e1");           // code types, plays, event (3 calls)
  other.completeExport("e1", 2, 2);  // event, code types, then the query fails
  EXPECT_EQ(ExportFrame("e1", 2, 2, "Cannot write the export's CSV files", true), Next());
  EXPECT_FALSE(fs::exists(other.EventFolder(event) + "/Sideline-3"));
}

TEST_F(ExportTest, AnEventNotStoredExportsAndOpensTheZeroDateFolder) {
  auto service = MakeService(*store_);
  service->ExportEvent("missing");
  EXPECT_TRUE(service->isEventExporting("missing"));
  EXPECT_EQ(root_.path() + "/00010101-000000-", service->EventFolder(models::FootballEvent{}));
}

}  // namespace
}  // namespace services
