// Test fixture of the LAN route tests: this process as a team's LAN host
// (signed in as team 12, "lanserver" mode, a fresh database), its whole LAN
// router served over HTTPS with the deployed LAN certificate, and a media,
// preview and log folder of its own and a folder the server spools upload
// bodies to; requests over real TLS that verify
// the host by that certificate and keep the answer's header fields.
// One fixture per test; Call is safe for concurrent use.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/testing/fake_peer.h"
#include "routes/routers.h"
#include "routes/testing/served_router.h"
#include "routes/testing/signed_in_fixture.h"

namespace routes::testing {

// An answer with its header fields (names in lower case, last value kept).
struct LanAnswer {
  long status = 0;  // 0 when no answer came
  std::string body;
  std::map<std::string, std::string> headers;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

namespace internal {
inline size_t CollectLanBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
inline size_t CollectLanHeader(char* data, size_t size, size_t n, void* out) {
  const std::string line(data, size * n);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}
}  // namespace internal

class LanHostTest : public SignedInTest {
 protected:
  static constexpr char kLanServerText[] = R"({"modes":{"selected":"lanserver"}})";
  // The signed-in team's id, as its LAN clients send it.
  static std::vector<std::string> Team() { return {"TeamId: 12"}; }

  void SetUp() override {
    SignedInTest::SetUp();
    if (HasFatalFailure()) return;
    cert_dir_ = std::make_unique<::api::testing::DeployedCertificateDir>();
    media_ = cert_dir_->path() + "/media";
    previews_ = cert_dir_->path() + "/preview";
    logs_ = cert_dir_->path() + "/logs";
    spool_ = cert_dir_->path() + "/spool";
    ASSERT_TRUE(std::filesystem::create_directories(spool_));
    ::setenv("ENV_IMAGEPATH", media_.c_str(), 1);
    ::setenv("ENV_VIDEOPATH", media_.c_str(), 1);
    ::setenv("ENV_PREVIEWPATH", previews_.c_str(), 1);
    ::setenv("ENV_LOGPATH", logs_.c_str(), 1);
    SelectMode(kLanServerText);
    if (HasFatalFailure()) return;
    net::ServerOptions options;
    options.tls = true;
    options.cert_file = ::api::testing::TestDataPath("lan_cert.pem");
    options.key_file = ::api::testing::TestDataPath("lan_key.pem");
    options.spool_dir = spool_;
    lan_ = std::make_unique<ServedRouter>(NewLANRouter(), options);
    ASSERT_NE(0, lan_->port());
  }
  void TearDown() override {
    lan_.reset();
    for (const char* name : {"ENV_IMAGEPATH", "ENV_VIDEOPATH", "ENV_PREVIEWPATH", "ENV_LOGPATH"}) {
      ::unsetenv(name);
    }
    cert_dir_.reset();
    SignedInTest::TearDown();
  }

  // `method` https://127.0.0.1:port + path with `body` (sent when not
  // empty) and `headers` ("Name: value"), within 30 s.
  LanAnswer Call(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::vector<std::string>& headers = Team()) const {
    LanAnswer answer;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // No Expect: 100-continue round trip for the larger bodies.
    list = curl_slist_append(list, "Expect:");
    const std::string url = "https://127.0.0.1:" + std::to_string(lan_->port()) + path;
    const std::string ca = ::api::testing::TestDataPath("lan_cert.pem");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (!body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, internal::CollectLanBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, internal::CollectLanHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    const CURLcode done = curl_easy_perform(curl);
    EXPECT_EQ(CURLE_OK, done) << method << " " << path << ": " << curl_easy_strerror(done);
    if (done == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return answer;
  }

  std::unique_ptr<::api::testing::DeployedCertificateDir> cert_dir_;
  std::string media_;
  std::string previews_;
  std::string logs_;
  std::string spool_;
  std::unique_ptr<ServedRouter> lan_;
};

}  // namespace routes::testing
