/*
 * Exercises DownloadItem against a local delivery server that serves files from root_, checking
 * both the files left in the media tree and the progress pushes seen by the recorder. The fixture
 * sets up a database session, a folder holding the deployed certificate, the progress listener, an
 * online status and cloud mode. TearDown undoes these, including the shared transport, so every
 * test starts with a new one. Item builds a Download whose remote is under /videos and whose local
 * path is under the media tree. Runner runs a download in a child process, so a kill can cut a
 * transfer off midway.
 */
#include "queues/priority/download_item.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <vector>

#include "api/client_setups.h"
#include "api/testing/fake_peer.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "db/testing/session_fixture.h"
#include "helpers/downloads.h"
#include "helpers/progress.h"
#include "helpers/write_behind.h"
#include "queues/priority/testing/delivery_server.h"
#include "queues/priority/testing/push_recorder.h"
#include "repos/api/online_status.h"

namespace queues::priority {
namespace {

namespace fs = std::filesystem;
using testing::DeliveryOptions;
using testing::DeliveryServer;
using testing::Pushed;
using testing::PushRecorder;

// Reads the whole file as bytes; a missing file yields an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The test's environment, handed on to the spawned runner.
extern "C" char** environ;

// The download runner program (testing/download_runner.cc) in a process of
// its own; killed at the end unless it has ended.
class Runner {
 public:
  // Spawns the runner binary with the URL and local path as its arguments; if the spawn fails,
  // pid_ is -1 and started reports false.
  Runner(const std::string& url, const std::string& local) {
    std::vector<std::string> args = {LV_DOWNLOAD_RUNNER, url, local};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, LV_DOWNLOAD_RUNNER, nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
  }
  // Kills and reaps a child that is still running; once Wait has seen it end, pid_ is -1 and
  // nothing is done here.
  ~Runner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // SIGKILL cannot be caught, so the child gets no chance to remove its partial file.
  void Kill() { ::kill(pid_, SIGKILL); }
  // The wait status once the process has ended, within `bound`.
  std::optional<int> Wait(std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::optional<int> ended;
    // Polls waitpid without blocking until the child ends or bound passes; an empty result means
    // it was still running.
    repos::socket::testing::WaitUntil(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          ended = status;
          pid_ = -1;
          return true;
        },
        bound);
    return ended;
  }

 private:
  pid_t pid_ = -1;
};

class DownloadItemTest : public ::db::testing::SessionTest {
 protected:
  // After a fatal setup failure, ready_ stays false and TearDown then only tears down the session.
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    // The delivery and media trees both live under the certificate folder's path.
    cert_dir_ = std::make_unique<::api::testing::DeployedCertificateDir>();
    root_ = cert_dir_->path() + "/delivery";
    media_ = cert_dir_->path() + "/media";
    helpers::StartProgressListener();
    repos::api::InitOnlineStatusManager();
    SetOnline(true);
    current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kCloud);
    pushes_ = std::make_unique<PushRecorder>();
    ready_ = true;
  }
  void TearDown() override {
    if (!ready_) return SessionTest::TearDown();
    pushes_.reset();
    ::api::testing::RestoreClientSetups();
    // Each test starts with a transport built from the options current at that point, so one
    // test's overrides do not carry into the next.
    testing::ResetDownloadTransport();
    current_user::internal::ResetForTesting();
    current_user::ResetProfile();
    repos::api::testing::ResetOnlineStatus();
    cert_dir_.reset();
    SessionTest::TearDown();
  }
  void SetOnline(bool online) {
    // Always resets first; only the online case then reports online and drains the update so it is
    // in effect before returning.
    repos::api::testing::ResetOnlineStatus();
    if (!online) return;
    repos::api::OnlineStatus().UpdateOnlineStatus(true);
    repos::api::testing::DrainOnlineStatus();
  }
  DownloadItem Item(const std::string& base_url, const std::string& name,
                    const std::string& rendition = "rend-1") {
    models::Download d;
    d.remote = base_url + "/videos/" + name;
    // The local path sits several folders deep under media_, so process has to create the
    // intermediate folders.
    d.local = media_ + "/team/play-1/3/" + name;
    d.identifier.event_guid = "event-1";
    d.identifier.play_guid = "play-1";
    d.identifier.video_rendition_guid = rendition;
    // AwaitComplete matches this filepath against Identifier.Filepath in the push.
    d.identifier.filepath = d.local;
    return DownloadItem(d);
  }
  // The 100 % report of `path` with its size.
  bool AwaitComplete(const std::string& path, int64_t size) {
    // Matches a push that is a 100 % report for path, with Total and Length both equal to size and
    // no error flag.
    return pushes_->WaitFor("progress", [&](const Pushed& p) {
      return p.info.is_object() && p.info["Progress"] == 100 && p.info["Total"] == size &&
             p.info["Length"] == size && p.info["Identifier"]["Filepath"] == path && !p.error;
    });
  }

  std::unique_ptr<::api::testing::DeployedCertificateDir> cert_dir_;
  std::string root_;
  std::string media_;
  std::unique_ptr<PushRecorder> pushes_;
  bool ready_ = false;
};

TEST_F(DownloadItemTest, PresentTargetIsReportedCompleteWithoutFetching) {
  struct Case {
    bool online;
    current_user::ApplicationMode mode;
  };
  DeliveryServer server(root_);
  // Each case gets its own file name and rendition, so one case's file and completed rendition
  // cannot satisfy the next.
  int n = 0;
  for (const Case c : {Case{true, current_user::ApplicationMode::kCloud},
                       Case{false, current_user::ApplicationMode::kCloud},
                       Case{true, current_user::ApplicationMode::kLanServer}}) {
    SetOnline(c.online);
    current_user::ClientSettingsService().SetMode(c.mode);
    const std::string name = "present" + std::to_string(n) + ".mp4";
    DownloadItem item = Item(server.base_url(), name, "present-rend-" + std::to_string(n++));
    testing::WritePatternFile(item.download().local, 1234);
    // A present file is reported complete whatever the online state or mode.
    ASSERT_TRUE(item.process().ok());
    EXPECT_TRUE(AwaitComplete(item.download().local, 1234));
    EXPECT_TRUE(helpers::IsDownloadCompletedGuid(item.getIdentifier().video_rendition_guid));
  }
  // No case reached the server.
  EXPECT_EQ(0, server.requests());
}

TEST_F(DownloadItemTest, MissingTargetOfflineOrHostModeFailsWithoutFetching) {
  DeliveryServer server(root_);
  testing::WritePatternFile(root_ + "/videos/a.mp4", 100);
  // Offline in cloud mode and online in lanserver mode both fail before any request, even though
  // the source file exists.
  for (const bool online : {false, true}) {
    SetOnline(online);
    current_user::ClientSettingsService().SetMode(online ? current_user::ApplicationMode::kLanServer
                                                         : current_user::ApplicationMode::kCloud);
    DownloadItem item = Item(server.base_url(), "a.mp4");
    const apperrors::Status s = item.process();
    EXPECT_EQ(kDownloadOfflineText, s.message());
    EXPECT_FALSE(fs::exists(item.download().local));
  }
  EXPECT_EQ(0, server.requests());
}

TEST_F(DownloadItemTest, FetchesIntoPlaceWithAndWithoutLength) {
  for (const bool with_length : {true, false}) {
    SCOPED_TRACE(with_length);
    DeliveryOptions options;
    options.send_length = with_length;
    DeliveryServer server(root_, options);
    const std::string name = with_length ? "len.mp4" : "nolen.mp4";
    // Past two chunks of the write-out started behind the writes, and a
    // part-filled last piece.
    const int64_t size = 2 * helpers::WriteBehind::kChunk + 3 * 1024 * 1024 + 17;
    testing::WritePatternFile(root_ + "/videos/" + name, size);
    DownloadItem item = Item(server.base_url(), name, "rend-" + name);
    ASSERT_TRUE(item.process().ok());
    const std::string& local = item.download().local;
    EXPECT_EQ(Slurp(root_ + "/videos/" + name), Slurp(local));
    EXPECT_FALSE(fs::exists(local + ".tmp"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(local.c_str(), &st));
    // The renamed target keeps the mode that process set on the partial file.
    EXPECT_EQ(0777u, st.st_mode & 0777);
    EXPECT_TRUE(AwaitComplete(local, size));
    // Without Content-Length, progress reports carry Length -1 while Total still grows.
    if (!with_length) {
      EXPECT_TRUE(pushes_->WaitFor("progress", [&](const Pushed& p) {
        return p.info.is_object() && p.info["Length"] == -1 && p.info["Total"] > 0;
      }));
    }
    // Cloud mode sends no TeamId header.
    EXPECT_FALSE(server.Requests().at(0).has_team_id);
    // A second equal item finds the target and fetches nothing.
    ASSERT_TRUE(Item(server.base_url(), name, "rend-" + name).process().ok());
    // The count stays 1 because the second item found the target on disk.
    EXPECT_EQ(1, server.requests());
  }
}

TEST_F(DownloadItemTest, NotFoundLeavesNoFile) {
  DeliveryServer server(root_);
  DownloadItem item = Item(server.base_url(), "missing.mp4");
  // The 404 reason phrase becomes the failure's message, and no partial file is left behind.
  EXPECT_EQ("Not Found", item.process().message());
  EXPECT_FALSE(fs::exists(item.download().local));
  EXPECT_FALSE(fs::exists(item.download().local + ".tmp"));
}

TEST_F(DownloadItemTest, LanHostDownloadCarriesTeamIdOverThePinnedCertificate) {
  // Stores a profile and clears the cached one, so the download reads the profile anew.
  current_user::testing::StoreProfile({});
  current_user::ResetProfile();
  DeliveryOptions options;
  options.tls = true;
  DeliveryServer host(root_, options);
  // Selects lanclient mode with the LAN server at the TLS server's port, so its base URL prefixes
  // the item's remote and the pinned transport is used.
  current_user::ClientSettingsService().SetServerMode(
      R"({"modes":{"selected":"lanclient"},"serverIp":"127.0.0.1","serverPort":")" +
      std::to_string(host.port()) + R"("})");
  ASSERT_TRUE(current_user::ClientSettingsService().IsLanClientMode());
  testing::WritePatternFile(root_ + "/videos/lan.mp4", 5000);
  DownloadItem item = Item(host.base_url(), "lan.mp4");
  // The streamed message is built only if the assertion fails, so process normally runs once here.
  ASSERT_TRUE(item.process().ok()) << item.process().message();
  ASSERT_EQ(1u, host.Requests().size());
  // The header value comes from the stored profile's team id.
  EXPECT_EQ("40", host.Requests()[0].team_id);
  EXPECT_EQ(5000u, fs::file_size(item.download().local));
}

TEST_F(DownloadItemTest, TransferCutByTheOverallLimitLeavesNoFile) {
  ::api::TransportOptions shortened = ::api::OptionsFor(::api::ClientSetup::kDownload);
  // A 300 ms overall limit, followed by a transport reset so the next download is built with it.
  shortened.overall_timeout = std::chrono::milliseconds(300);
  ::api::testing::OverrideClientSetup(::api::ClientSetup::kDownload, shortened);
  testing::ResetDownloadTransport();
  DeliveryOptions options;
  // At 1 KiB per 100 ms, 64 KiB would need about 6.4 s, far past the 300 ms limit.
  options.pause = std::chrono::milliseconds(100);
  options.piece_bytes = 1024;
  DeliveryServer server(root_, options);
  testing::WritePatternFile(root_ + "/videos/slow.mp4", 64 * 1024);
  DownloadItem item = Item(server.base_url(), "slow.mp4");
  EXPECT_FALSE(item.process().ok());
  EXPECT_FALSE(fs::exists(item.download().local));
  EXPECT_FALSE(fs::exists(item.download().local + ".tmp"));
  // The failure report sent through the reporter carries -1 for both Total and Length.
  EXPECT_TRUE(pushes_->WaitFor("progress", [](const Pushed& p) {
    return p.info.is_object() && p.info["Total"] == -1 && p.info["Length"] == -1;
  }));
}

TEST_F(DownloadItemTest, CancelStopsTheTransferAndRemovesThePartialFile) {
  DeliveryOptions options;
  // 4 MiB in 4 KiB pieces sent 20 ms apart takes about 20 s, so the cancel lands mid-transfer.
  options.pause = std::chrono::milliseconds(20);
  options.piece_bytes = 4096;
  DeliveryServer server(root_, options);
  testing::WritePatternFile(root_ + "/videos/long.mp4", 4 * 1024 * 1024);
  DownloadItem item = Item(server.base_url(), "long.mp4");
  // process runs on another thread so that this one can cancel it.
  auto run = std::async(std::launch::async, [&] { return item.process(); });
  const std::string partial = item.download().local + ".tmp";
  ASSERT_TRUE(repos::socket::testing::WaitUntil(
      [&] { return fs::exists(partial) && fs::file_size(partial) > 0; }));
  // Returns once the transfer has ended or the wait bound has passed, and after the partial file
  // is removed.
  item.cancel();
  EXPECT_FALSE(run.get().ok());
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(item.download().local));
  // The next run fetches the whole file.
  server.SetOptions({});
  ASSERT_TRUE(item.process().ok());
  EXPECT_EQ(4u * 1024 * 1024, fs::file_size(item.download().local));
}

// The process dies midway: the target never appears, and the next run
// (another process) truncates the partial file and fetches the file whole.
TEST_F(DownloadItemTest, AKilledDownloadLeavesNoTargetAndTheNextRunFetchesItWhole) {
  DeliveryOptions options;
  options.pause = std::chrono::milliseconds(20);
  options.piece_bytes = 4096;
  DeliveryServer server(root_, options);
  const uint64_t size = 4 * 1024 * 1024;
  testing::WritePatternFile(root_ + "/videos/killed.mp4", size);
  const std::string url = server.base_url() + "/videos/killed.mp4";
  const std::string local = media_ + "/team/play-1/3/killed.mp4";
  const std::string partial = local + ".tmp";
  {
    // The runner is a separate process, so killing it ends the transfer and leaves the partial
    // file in place.
    Runner first(url, local);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(repos::socket::testing::WaitUntil(
        [&] { return fs::exists(partial) && fs::file_size(partial) > 0; }));
    first.Kill();
    const std::optional<int> status = first.Wait();
    ASSERT_TRUE(status.has_value());
    // The child must have died from the kill rather than finishing the download first.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  }
  EXPECT_FALSE(fs::exists(local));
  // The partial file survives, and it is shorter than the body.
  EXPECT_LT(fs::file_size(partial), size);

  server.SetOptions({});
  Runner second(url, local);
  ASSERT_TRUE(second.started());
  const std::optional<int> status = second.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The second run truncated the partial file on open, so the result matches the source byte for
  // byte.
  EXPECT_EQ(Slurp(root_ + "/videos/killed.mp4"), Slurp(local));
  EXPECT_FALSE(fs::exists(partial));
  // One request from each run.
  EXPECT_EQ(2, server.requests());
}

}  // namespace
}  // namespace queues::priority
