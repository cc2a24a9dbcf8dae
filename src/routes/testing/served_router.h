// Test helpers of the handler tests: a router served over real HTTP on a
// loopback port of its own, and blocking requests with libcurl that keep the
// status, the body and the "Error" header of the answer.
// A ServedRouter is used by one test at a time; Send and Get are safe for
// concurrent use.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/server.h"
#include "routes/router.h"

namespace routes::testing {

struct Answer {
  long status = 0;  // 0 when no answer came
  std::string body;
  std::string error_header;
};

namespace internal {
inline size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
inline size_t CollectErrorHeader(char* data, size_t size, size_t n, void* out) {
  const std::string line(data, size * n);
  if (line.rfind("Error:", 0) == 0) *static_cast<std::string*>(out) = line.substr(6);
  return size * n;
}
}  // namespace internal

// `method` http://127.0.0.1:port + path with `body` (sent only when not
// empty) and `headers` ("Name: value"; "Name;" sends an empty value),
// within 10 s.
inline Answer Send(uint16_t port, const std::string& method, const std::string& path,
                   const std::string& body, const std::vector<std::string>& headers = {}) {
  Answer answer;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, internal::Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, internal::CollectErrorHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.error_header);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return answer;
}

// GET http://127.0.0.1:port + path with `headers`, as Send.
inline Answer Get(uint16_t port, const std::string& path,
                  const std::vector<std::string>& headers = {}) {
  return Send(port, "GET", path, "", headers);
}

// A router served on a loopback port of its own for the test's life; its
// upload routes are streamed to a file as the service's servers do.
class ServedRouter {
 public:
  explicit ServedRouter(std::unique_ptr<Router> router, net::ServerOptions options = {})
      : router_(std::move(router)) {
    if (!options.is_upload) {
      options.is_upload = [this](const net::Request& head) { return router_->TakesUpload(head); };
    }
    auto server = net::Server::Listen(
        std::move(options),
        [this](net::ResponseWriter& w, net::Request& r) { router_->ServeHTTP(w, r); });
    EXPECT_TRUE(server.ok()) << server.status().message();
    if (!server.ok()) return;
    server_ = std::move(server).value();
    serving_ = std::thread([this] { server_->Serve().IgnoreError(); });
  }
  ~ServedRouter() {
    if (!server_) return;
    server_->Shutdown();
    serving_.join();
  }
  uint16_t port() const { return server_ ? server_->port() : 0; }

 private:
  std::unique_ptr<Router> router_;
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
};

}  // namespace routes::testing
