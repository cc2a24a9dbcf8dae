// A response writer for tests that keeps what a handler wrote: status,
// headers and body, with the commit rules of net::ResponseWriter. Files are
// read into the body. Used by one test task at a time.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "net/http.h"
#include "net/websocket.h"

namespace net::testing {

class RecordingWriter : public net::ResponseWriter {
 public:
  net::Headers& header() override { return headers_; }
  void WriteHeader(int status) override {
    if (committed_) return;
    committed_ = true;
    status_ = status;
    sent_headers_copy_ = headers_;
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    body += data;
  }
  apperrors::Status WriteFile(const std::string& path, uint64_t offset, uint64_t length) override {
    std::ifstream in(path, std::ios::binary);
    if (!in) return apperrors::Status::NotFound("cannot open " + path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Write(std::string_view(all).substr(offset, length));
    return {};
  }
  bool committed() const override { return committed_; }
  int status() const override { return status_; }
  apperrors::Result<std::unique_ptr<net::WebSocketConn>> UpgradeWebSocket(
      const net::Request&, const net::UpgradeOptions&) override {
    return apperrors::Status::FailedPrecondition("no WebSocket in a recording writer");
  }

  // The headers as they were when the status was committed.
  const net::Headers& sent_headers() const { return committed_ ? sent_headers_copy_ : headers_; }
  std::string body;

 private:
  net::Headers headers_;
  net::Headers sent_headers_copy_;  // frozen at commit; later changes go nowhere
  bool committed_ = false;
  int status_ = 0;
};

// A request as a server would hand it over: `target` split into path and
// query, the path percent-decoded.
inline net::Request MakeRequest(std::string method, std::string target,
                                std::string host = "localhost") {
  net::Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.raw_path = target.substr(0, q);
  r.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
  if (!net::PercentDecode(r.raw_path, &r.path)) r.path = r.raw_path;
  r.host = host;
  r.headers.Set("Host", host);
  return r;
}

}  // namespace net::testing
