/*
 * Tests AwsService against an S3 peer started once for the whole test program and the cloud peer
 * of the remote-repo fixture. The tests cover byte-exact puts into both buckets, connection reuse
 * per lane, skipping stored objects, credential refresh on refusal or absence, errors for
 * unreadable files and bare HTTP refusals, and which refresh answers get stored. Each test stores
 * credentials as the app setting, reloads the profile and then builds a service pointed at a
 * peer's endpoint. A last test checks S3Client addressing and error text without any peer.
 */
#include "services/aws_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/fake_peer.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "models/settings.h"
#include "repos/api/testing/remote_test.h"
#include "repos/db/app_settings_db.h"
#include "services/s3_client.h"
#include "services/testing/s3_peer.h"
#include "utils/testing/test_dir.h"

namespace services {
namespace {

using repos::api::testing::cloud;
using repos::api::testing::Json;
using ::testing::HasSubstr;

// The peer creates these two buckets at startup, and Working() names them as the image and video
// buckets, so both must stay in step.
constexpr char kImages[] = "lv-images";
constexpr char kVideos[] = "lv-videos";

// Set by S3Environment::SetUp before any test runs and reset to null after all of them; tests
// reach it only while the environment is up.
testing::S3Peer* s3 = nullptr;

class S3Environment : public ::testing::Environment {
 public:
  void SetUp() override { s3 = new testing::S3Peer({kImages, kVideos}); }
  void TearDown() override {
    delete s3;
    s3 = nullptr;
  }
};

// Registering at static initialisation lets gtest set these environments up before the first test,
// in registration order, and tear them down in reverse.
const auto* const kCloud =
    ::testing::AddGlobalTestEnvironment(new repos::api::testing::CloudEnvironment);
const auto* const kS3 = ::testing::AddGlobalTestEnvironment(new S3Environment);

// The peer's own keys with no session token and no region, a pair it accepts.
S3Credentials Working() {
  return S3Credentials{s3->access_key_id(), s3->secret_access_key(), "", "", kImages, kVideos};
}

// Uses the snake_case keys the service decodes, so SetCredentials answers the refresh as the real
// cloud would.
Json CredentialsAnswer(const S3Credentials& c) {
  return Json{{"credentials",
               {{"s3_credentials",
                 {{"access_key_id", c.access_key_id},
                  {"secret_access_key", c.secret_access_key},
                  {"session_token", c.session_token},
                  {"s3_region", c.s3_region},
                  {"image_bucket", c.image_bucket},
                  {"video_bucket", c.video_bucket}}}}}};
}

class AwsServiceTest : public repos::api::testing::RemoteRepoTest {
 protected:
  void SetUp() override {
    RemoteRepoTest::SetUp();
    // A fatal failure in the base setup ends SetUp here, so the S3 check and profile setup do not
    // run on a broken fixture.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s3->ok()) << s3->error();
    // An empty stored profile means each test starts without credentials until UseCredentials
    // runs.
    current_user::testing::StoreProfile({});
    // The trailing '/' lets WriteFile append a bare file name.
    dir_ = temp_.path() + "/";
  }
  void TearDown() override {
    current_user::ResetProfile();
    RemoteRepoTest::TearDown();
  }

  // Stores the credentials as the sign-in would and loads the profile.
  void UseCredentials(const S3Credentials& c) {
    AwsCredentials record;
    record.credentials.s3_credentials = c;
    ASSERT_TRUE(
        repos::db::AppSettingsDb()
            .SetAppSetting(std::string(models::kS3CredentialsSetting), EncodeAwsCredentials(record))
            .ok());
    current_user::LoadFromDb();
  }

  std::string StoredSetting() {
    return repos::db::AppSettingsDb()
        .GetAppSetting(std::string(models::kS3CredentialsSetting))
        .value_or({})
        .value;
  }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any upload reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  int CredentialRequests() {
    int n = 0;
    // Each comparison adds 1 or 0, so only requests to the credentials path are counted.
    for (const auto& r : cloud->Requests()) n += r.path == "/api/v1/credentials";
    return n;
  }

  // Each call builds a new service with its own connection pool, aimed at the S3 peer.
  AwsService Service() { return AwsService(AwsServiceOptions{.s3_endpoint = s3->endpoint()}); }

  utils::testing::TestDir temp_;
  std::string dir_;
};

TEST_F(AwsServiceTest, PutsImagesAndVideosIntoTheirBucketsByteForByte) {
  UseCredentials(Working());
  // 3 MiB plus 17 bytes, filled with a repeating arithmetic pattern, so a truncated or reordered
  // body would not compare equal.
  std::string video(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 31 + 7);
  const std::string image = "\xff\xd8\xff\xe0 jpeg bytes";
  struct Case {
    std::string file;
    std::string bytes;
    std::string key;
    std::string bucket;
    std::string content_type;
  } cases[] = {
      {"a.jpg", image, "team-guid/play-1/5/img-1.jpg", kImages, "image/jpg"},
      {"b.mp4", video, "team-guid/play-1/5/rend-1.mp4", kVideos, "video/mp4"},
      // Key characters that must be escaped for the signature to match.
      {"c.jpg", image, "team guid/play+2/5/img=1.jpg", kImages, "image/jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(Service().UploadFileToS3(WriteFile(c.file, c.bytes), c.key).ok());
    // The peer keeps objects under their escaped keys, so the lookup escapes the key the same way.
    const auto stored = s3->GetObject(c.bucket, EscapeS3Key(c.key));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, c.bytes);
    EXPECT_EQ(s3->ContentType(c.bucket, EscapeS3Key(c.key)), c.content_type);
  }
  // Working credentials were stored first, so no upload needed a refresh.
  EXPECT_EQ(CredentialRequests(), 0);
}

// Each upload is a head and a put. One after another (as one lane sends
// them) they go over one connection; the two media lanes side by side over
// two; a connection the peer closes is replaced. The S3 peer here is a
// recording one that keeps connections open, as S3 does (moto closes each).
TEST_F(AwsServiceTest, UploadsOfALaneShareOneConnection) {
  UseCredentials(Working());
  api::testing::FakePeer peer(api::testing::PeerOptions{.continue_on_expect = true});
  peer.SetHandler([](const api::testing::RecordedRequest& r) {
    api::testing::Answer answer;
    // Every head answers 404, so every upload goes on to a put and each upload costs exactly two
    // requests.
    answer.status = r.method == "HEAD" ? 404 : 200;
    // Keys containing "closing" get a Connection: close answer, so the peer drops the connection
    // after it.
    if (r.path.find("closing") != std::string::npos) answer.headers = {{"Connection", "close"}};
    return answer;
  });
  const AwsService aws(AwsServiceOptions{.s3_endpoint = peer.base_url()});
  std::string video(300 * 1024 + 5, '\0');
  for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 13 + 1);
  const std::string image = "\xff\xd8 image";
  const std::string image_path = WriteFile("r.jpg", image);
  const std::string video_path = WriteFile("r.mp4", video);
  // Uploads `count` files: images, videos, or both in turn.
  const auto lane = [&](const std::string& name, int count, const std::string& kind) {
    for (int i = 0; i < count; ++i) {
      // "both" sends images at even i and videos at odd i, so the lanes below alternate buckets.
      const bool jpg = kind == "both" ? i % 2 == 0 : kind == "jpg";
      const std::string key = "team-guid/play-r/5/" + name + "-" + std::to_string(i);
      EXPECT_TRUE(
          aws.UploadFileToS3(jpg ? image_path : video_path, key + (jpg ? ".jpg" : ".mp4")).ok())
          << key;
    }
  };

  lane("one", 4, "both");
  // Four uploads make eight requests, all carried by the first connection.
  EXPECT_EQ(peer.connections(), 1);
  const std::vector<api::testing::RecordedRequest> sent = peer.Requests();
  ASSERT_EQ(sent.size(), 8u);
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].method, i % 2 == 0 ? "HEAD" : "PUT");
    // For example, i = 5 gives i % 4 = 1, an image put, and i / 2 = 2, upload "one-2.jpg".
    EXPECT_EQ(sent[i].path, std::string("/") + (i % 4 < 2 ? kImages : kVideos) +
                                "/team-guid/play-r/5/one-" + std::to_string(i / 2) +
                                (i % 4 < 2 ? ".jpg" : ".mp4"));
    EXPECT_EQ(sent[i].body, i % 2 == 0 ? "" : i % 4 < 2 ? image : video);
  }

  // The peer closes after each answer for these: each request after the
  // first opens a connection anew, and so does the next upload.
  lane("closing", 2, "both");
  // Two uploads make four requests. The first goes on the kept connection and each of the next
  // three opens a new one, since every answer closes.
  EXPECT_EQ(peer.connections(), 1 + 3);
  lane("after", 2, "both");
  // The last closing answer left nothing idle, so the "after" lane opens one connection and keeps
  // it for both uploads.
  EXPECT_EQ(peer.connections(), 1 + 3 + 1);

  std::thread images([&] { lane("images", 6, "jpg"); });
  std::thread videos([&] { lane("videos", 6, "mp4"); });
  images.join();
  videos.join();
  // With two lanes running at once, at most one more connection is needed beside the idle one; the
  // bound is an upper one because the threads may not overlap.
  EXPECT_LE(peer.connections(), 1 + 3 + 1 + 1);
  // 8 from the first lane, 4 each from the closing and after lanes, and 2 lanes × 6 uploads × 2
  // requests = 24.
  EXPECT_EQ(peer.Requests().size(), 8u + 4 + 4 + 24);
}

TEST_F(AwsServiceTest, AnObjectAlreadyStoredIsNotSentAgain) {
  UseCredentials(Working());
  // The head finds this object, so the upload reports success and the new bytes are never sent.
  ASSERT_TRUE(s3->PutObject(kImages, "team-guid/p/5/already.jpg", "earlier upload"));
  EXPECT_TRUE(
      Service()
          .UploadFileToS3(WriteFile("already.jpg", "new bytes"), "team-guid/p/5/already.jpg")
          .ok());
  EXPECT_EQ(s3->GetObject(kImages, "team-guid/p/5/already.jpg"), "earlier upload");
}

TEST_F(AwsServiceTest, RefusedCredentialsAreRefreshedAndTheNextUploadSucceeds) {
  struct Case {
    std::string name;
    S3Credentials bad;
    std::string message;
  } cases[] = {
      {"wrong secret", {s3->access_key_id(), "wrong", "", "", kImages, kVideos}, "does not match"},
      {"unknown key", {"AKIAUNKNOWN000000000", "x", "", "", kImages, kVideos}, "does not exist"},
      {"bad session token",
       {s3->access_key_id(), s3->secret_access_key(), "tok", "", kImages, kVideos},
       "malformed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so the count of one credentials request belongs to this case alone.
    cloud->ClearRequests();
    UseCredentials(c.bad);
    cloud->SetCredentials(CredentialsAnswer(Working()));
    // A new key per case keeps an object stored by an earlier case from satisfying the head.
    const std::string key = "team-guid/p/5/refused-" + std::to_string(++n) + ".jpg";
    const std::string path = WriteFile("refused.jpg", "image bytes");
    const apperrors::Status first = Service().UploadFileToS3(path, key);
    EXPECT_THAT(first.message(), HasSubstr(c.message));
    EXPECT_EQ(CredentialRequests(), 1);
    EXPECT_FALSE(s3->GetObject(kImages, key).has_value());
    // The refresh stored the new credentials and the profile was reloaded.
    EXPECT_EQ(current_user::GetProfile()->user.s3_secret_access_key, s3->secret_access_key());
    // The failed put cleared the online status; it is set again so the retry runs as online.
    SetOnline(true);
    ASSERT_TRUE(Service().UploadFileToS3(path, key).ok());
    EXPECT_EQ(s3->GetObject(kImages, key), "image bytes");
  }
}

TEST_F(AwsServiceTest, MissingCredentialsAreFetchedOnceBeforeGivingUp) {
  // Nothing stored: one refresh; the cloud refuses it.
  UseCredentials({});
  const std::string path = WriteFile("none.jpg", "bytes");
  EXPECT_EQ(Service().UploadFileToS3(path, "team-guid/p/5/none.jpg").message(),
            kNoAwsCredentialsText);
  EXPECT_EQ(CredentialRequests(), 1);

  // The cloud answers: the same call fetches them and uploads.
  cloud->ClearRequests();
  cloud->SetCredentials(CredentialsAnswer(Working()));
  // Inside one call the missing credentials are fetched, the profile is reloaded, and the upload
  // goes through with a single credentials request.
  ASSERT_TRUE(Service().UploadFileToS3(path, "team-guid/p/5/none.jpg").ok());
  EXPECT_EQ(CredentialRequests(), 1);
  EXPECT_EQ(s3->GetObject(kImages, "team-guid/p/5/none.jpg"), "bytes");
}

TEST_F(AwsServiceTest, AFileThatCannotBeReadIsReturnedWithoutARefresh) {
  UseCredentials(Working());
  // The file does not exist, so the put fails with a code other than kApi or kUnavailable and
  // returns before any logging or refresh.
  const apperrors::Status s = Service().UploadFileToS3(dir_ + "missing.jpg", "k/missing.jpg");
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("missing.jpg"));
  EXPECT_EQ(CredentialRequests(), 0);
}

// A refusal without an S3 error document (a proxy or a load balancer in
// front of S3 answers) is told by its HTTP status and reason.
TEST_F(AwsServiceTest, ARefusalWithoutAnErrorDocumentIsToldByItsStatus) {
  UseCredentials(Working());
  const std::string file = WriteFile("refused.jpg", "jpeg bytes");
  struct Case {
    int status;
    std::string reason;  // "" gives the peer's usual word
    std::string want;
  } cases[] = {
      {500, "", "HTTP 500 Internal Server Error"},
      {503, "Slow Down", "HTTP 503 Slow Down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Each case starts online again, since the failed put of the case before cleared the status.
    SetOnline(true);
    ::api::testing::FakePeer peer;
    ::api::testing::Answer refusal;
    refusal.status = c.status;
    refusal.reason = c.reason;
    // Every request, the head included, gets this refusal, so the put runs and fails with it.
    peer.SetDefault(refusal);
    // Draining the log first means the check below sees only this upload's lines.
    TakeLog();
    const apperrors::Status s = AwsService(AwsServiceOptions{.s3_endpoint = peer.base_url()})
                                    .UploadFileToS3(file, "k/refused.jpg");
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), c.want);
    EXPECT_THAT(TakeLog(), HasSubstr("Uploading file failed " + c.want));
  }
}

TEST_F(AwsServiceTest, RefreshStoresOnlyUsableAnswersInTheirCompactForm) {
  UseCredentials(Working());
  // Kept to show that none of the unusable answers below changes the stored setting.
  const std::string before = StoredSetting();
  struct Case {
    std::string name;
    std::optional<Json> answer;  // none: 401
    std::string error;           // "": stored
  } cases[] = {
      {"refused", std::nullopt,
       "services.awsService.RefreshCredentials {\"error\":\"Not authorized\"}"},
      {"no key id", CredentialsAnswer({"", "s", "", "", "i", "v"}), "Refresh Credentials failed"},
      {"no video bucket", CredentialsAnswer({"k", "s", "", "", "i", ""}),
       "Refresh Credentials failed"},
      {"not an object", Json::array({1, 2}), "cannot unmarshal array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud->SetCredentials(c.answer);
    const apperrors::Status s = Service().RefreshCredentials();
    EXPECT_FALSE(s.ok());
    // Only the first 20 characters are compared: "services.awsService.", "Refresh Credentials " or
    // "cannot unmarshal arr".
    EXPECT_THAT(s.message(), HasSubstr(c.error.substr(0, 20)));
    EXPECT_EQ(StoredSetting(), before);
  }
  // Keys in their order, every text present, compact.
  cloud->SetCredentials(Json{{"credentials",
                              {{"s3_credentials",
                                {{"video_bucket", "v"},
                                 {"access_key_id", "k"},
                                 {"secret_access_key", "s"},
                                 {"extra", 1}}}}}});
  ASSERT_TRUE(Service().RefreshCredentials().ok());
  EXPECT_EQ(StoredSetting(),
            R"({"credentials":{"s3_credentials":{"access_key_id":"k","secret_access_key":"s",)"
            R"("session_token":"","s3_region":"","image_bucket":"","video_bucket":"v"}}})");
  const auto requests = cloud->Requests();
  ASSERT_FALSE(requests.empty());
  const auto& sent = requests.back();
  EXPECT_EQ(sent.method, "GET");
  // The request carries the profile's email and API token as headers.
  EXPECT_EQ(sent.Header("X-User-Email"), "coach@example.com");
  EXPECT_EQ(sent.Header("X-User-Token"), "api-token");
}

TEST(S3ClientTest, AddressesFollowTheRegionAndTheEndpoint) {
  struct Case {
    std::string region;
    std::string endpoint;
    std::string want;
  } cases[] = {
      {"", "", "https://bkt.s3.amazonaws.com/t/p/1/g%20h.jpg"},
      {"us-west-2", "", "https://bkt.s3.us-west-2.amazonaws.com/t/p/1/g%20h.jpg"},
      {"", "http://127.0.0.1:9", "http://127.0.0.1:9/bkt/t/p/1/g%20h.jpg"},
  };
  for (const Case& c : cases) {
    S3ClientConfig config;
    config.region = c.region;
    config.endpoint = c.endpoint;
    EXPECT_EQ(S3Client(config).ObjectUrl("bkt", "t/p/1/g h.jpg"), c.want);
  }
  // The error text joins the document's Code and Message as "Code: Message".
  EXPECT_EQ(S3ErrorText("<Error><Code>X</Code><Message>does not match</Message></Error>"),
            "X: does not match");
}

}  // namespace
}  // namespace services
