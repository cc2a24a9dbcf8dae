/*
 * Exercises Uploader against a fake HTTPS peer that records the requests it receives. The cases
 * cover a LAN media upload with the deployed certificate, mismatched statuses, failures before and
 * during sending, and an empty file. SetUp captures log output in log_ and writes a small file
 * under a deployed-certificate directory. TearDown stops the capture and restores the client
 * setups, which one test overrides.
 */
#include "file_uploader/file_uploader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "api/client_setups.h"
#include "api/testing/fake_peer.h"
#include "logging/log.h"

namespace file_uploader {
namespace {

using api::testing::Answer;
using api::testing::FakePeer;
using api::testing::TestDataPath;

// Options for a TLS fake peer whose certificate and key are the named test data files.
api::testing::PeerOptions TlsPeer(const char* cert, const char* key) {
  api::testing::PeerOptions o;
  o.tls = true;
  o.cert_file = TestDataPath(cert);
  o.key_file = TestDataPath(key);
  return o;
}

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetOutputForTesting(&log_);
    std::filesystem::create_directories(dir_.path() + "/a/b");
    std::ofstream(dir_.path() + "/a/b/c.jpg") << "JPEGDATA";
  }
  void TearDown() override {
    logging::SetOutputForTesting(nullptr);
    // Undoes OverrideClientSetup, so a shortened header time-out does not carry over into later
    // tests.
    api::testing::RestoreClientSetups();
  }
  std::string Url(const FakePeer& peer) const {
    return peer.base_url() + "/lan/football_plays/p-1/source_images";
  }
  // Pins the LAN certificate and sets camera_id twice, to check that the later value wins.
  Uploader LanMediaUpload(const FakePeer& peer, const std::string& file) const {
    Uploader u = NewUploader(dir_.path() + file, Url(peer), true);
    u.AddHeader("TeamId", "42");
    u.AddFormValue("team_guid", "tg-1");
    u.AddFormValue("camera_id", "3");
    u.AddFormValue("camera_id", "7");  // replaces the earlier value
    return u;
  }

  api::testing::DeployedCertificateDir dir_;
  std::ostringstream log_;
};

TEST_F(UploaderTest, SendsTheFileToThePinnedHost) {
  FakePeer host(TlsPeer("lan_cert.pem", "lan_key.pem"));
  host.SetDefault(Answer{201, "", {}, R"({"success": "The file saved successfully."})"});
  ASSERT_TRUE(LanMediaUpload(host, "/a/b/c.jpg").Upload(201).ok());
  const auto r = host.Requests().at(0);
  EXPECT_EQ("POST", r.method);
  EXPECT_EQ("/lan/football_plays/p-1/source_images", r.target);
  EXPECT_EQ("42", r.Header("TeamId"));
  // An rfind at position 0 tests for a prefix, because the boundary text varies while the media
  // type does not.
  EXPECT_EQ(0u, r.Header("Content-Type").rfind("multipart/form-data; boundary=", 0));
  const size_t file = r.body.find(
      "name=\"file\"; filename=\"c.jpg\"\r\nContent-Type: application/octet-stream\r\n\r\n"
      "JPEGDATA\r\n");
  const size_t team = r.body.find("name=\"team_guid\"\r\n\r\ntg-1\r\n");
  const size_t camera = r.body.find("name=\"camera_id\"\r\n\r\n7\r\n");
  ASSERT_NE(std::string::npos, file) << r.body;
  ASSERT_NE(std::string::npos, team);
  ASSERT_NE(std::string::npos, camera);
  // The file part must come before both form fields.
  EXPECT_LT(file, team);
  EXPECT_LT(file, camera);
}

TEST_F(UploaderTest, AnotherStatusGivesItsReasonPhrase) {
  FakePeer host(TlsPeer("lan_cert.pem", "lan_key.pem"));
  struct Case {
    int status;
    const char* want;
  };
  for (const Case& c : {Case{200, "OK"}, Case{401, "Unauthorized"},
                        Case{500, "Internal Server Error"}, Case{599, ""}}) {
    SCOPED_TRACE(c.status);
    // The server's own phrase "Whatever" is ignored, because the expected text comes from
    // StatusText.
    host.Enqueue(Answer{c.status, "Whatever", {}, "body"});
    const apperrors::Status s = LanMediaUpload(host, "/a/b/c.jpg").Upload(201);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(c.want, s.message());
  }
  // A wrong status is returned without being logged, so the captured log stays empty.
  EXPECT_EQ("", log_.str());
}

TEST_F(UploaderTest, FailuresBeforeAndWhileSending) {
  FakePeer host(TlsPeer("lan_cert.pem", "lan_key.pem"));
  FakePeer impostor(TlsPeer("other_cert.pem", "other_key.pem"));

  const apperrors::Status missing = LanMediaUpload(host, "/a/b/none.jpg").Upload(201);
  ASSERT_FALSE(missing.ok());
  // The error text must follow the message directly, with no separator.
  EXPECT_NE(std::string::npos,
            log_.str().find("Upload file failed to even begin" + missing.message()))
      << log_.str();
  // A missing file fails before any connection is opened.
  EXPECT_EQ(0, host.connections());

  const apperrors::Status refused = LanMediaUpload(impostor, "/a/b/c.jpg").Upload(201);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(std::string::npos, log_.str().find("Upload file failed " + refused.message()));
  // The impostor's certificate fails the pinned check during the handshake, so no request ever
  // reaches it.
  EXPECT_EQ(0, impostor.requests_started());

  // With the pinning off, the system's roots decide, and they do not know
  // the LAN certificate either.
  EXPECT_FALSE(NewUploader(dir_.path() + "/a/b/c.jpg", Url(host), false).Upload(201).ok());
  EXPECT_TRUE(host.Requests().empty());

  // The host stores the file before it answers; an answer that never comes
  // ends the upload at the header limit.
  api::TransportOptions shortened = api::OptionsFor(api::ClientSetup::kUploader);
  shortened.header_timeout = std::chrono::milliseconds(300);
  api::testing::OverrideClientSetup(api::ClientSetup::kUploader, shortened);
  Answer silent;
  silent.no_answer = true;
  host.SetDefault(silent);
  const apperrors::Status late = LanMediaUpload(host, "/a/b/c.jpg").Upload(201);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(apperrors::Code::kDeadlineExceeded, late.code());
  // The request arrived in full, which shows the time-out ran after sending, not before it.
  EXPECT_EQ(1u, host.Requests().size());
}

TEST_F(UploaderTest, AnEmptyFileIsSentAsAnEmptyPart) {
  std::ofstream(dir_.path() + "/empty.mp4").close();
  FakePeer host(TlsPeer("lan_cert.pem", "lan_key.pem"));
  host.SetDefault(Answer{201, "", {}, "{}"});
  ASSERT_TRUE(LanMediaUpload(host, "/empty.mp4").Upload(201).ok());
  EXPECT_NE(std::string::npos,
            host.Requests().at(0).body.find(
                "filename=\"empty.mp4\"\r\nContent-Type: application/octet-stream\r\n\r\n\r\n"));
}

}  // namespace
}  // namespace file_uploader
