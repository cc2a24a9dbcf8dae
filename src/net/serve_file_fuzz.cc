// Fuzzes ServeFile's handling of the request headers a client controls
// (Range, If-Range, If-Modified-Since, ...) and the query and escape
// decoders, checking that every answer's body matches its Content-Length.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/http.h"
#include "net/websocket.h"

namespace {

// Stands in for a connection: it records the status, a copy of the headers taken when that status
// is first set, and the body, and it appends 'f' bytes in place of file contents.
class RecordingWriter final : public net::ResponseWriter {
 public:
  net::Headers& header() override { return headers_; }
  // Only the first status counts, so headers changed after that moment never reach sent_headers.
  void WriteHeader(int status) override {
    if (status_ == 0) {
      status_ = status;
      sent_headers_ = headers_;
    }
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
  }
  apperrors::Status WriteFile(const std::string& path, uint64_t offset, uint64_t length) override {
    WriteHeader(200);
    // Any range past the 1000-byte file aborts, e.g. offset 990 with length 20 gives 1010.
    if (offset + length > kFileSize) abort();
    body_.append(static_cast<size_t>(length), 'f');
    return apperrors::Status::Ok();
  }
  bool committed() const override { return status_ != 0; }
  int status() const override { return status_; }
  apperrors::Result<std::unique_ptr<net::WebSocketConn>> UpgradeWebSocket(
      const net::Request&, const net::UpgradeOptions&) override {
    return apperrors::Status::Unavailable("no");
  }

  // The headers as they were when the status was committed.
  const net::Headers& sent_headers() const { return sent_headers_; }
  const std::string& body() const { return body_; }

  static constexpr uint64_t kFileSize = 1000;

 private:
  net::Headers headers_;
  net::Headers sent_headers_;
  int status_ = 0;
  std::string body_;
};

// Creates one 1000-byte temporary file on first use and returns its path on every later call; the
// file is unlinked at exit.
const std::string& TestFile() {
  static const std::string* path = [] {
    char name[] = "/tmp/lv-serve-file-fuzz-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0 || ftruncate(fd, RecordingWriter::kFileSize) != 0) abort();
    close(fd);
    auto* made = new std::string(name);
    atexit([] { unlink(TestFile().c_str()); });
    return made;
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  static const char* kNames[] = {"Range",         "If-Range", "If-Modified-Since",
                                 "If-None-Match", "If-Match", "If-Unmodified-Since",
                                 "Origin"};
  net::Request request;
  // The low bit of the first byte picks HEAD or GET.
  request.method = !input.empty() && (input[0] & 1) ? "HEAD" : "GET";
  request.host = "127.0.0.1:80";
  // After that byte, newline-separated pieces fill the headers in kNames order, e.g. "\x00a\nb"
  // gives Range "a" and If-Range "b"; the headers after the last piece are not set.
  size_t start = input.empty() ? 0 : 1;
  for (const char* name : kNames) {
    const size_t end = input.find('\n', start);
    // With no newline left, the count is npos, so the rest of the input is taken.
    request.headers.Set(name, input.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  request.raw_query = input;
  (void)request.QueryParams();
  std::string out;
  (void)net::PercentDecode(input, &out);
  (void)net::QueryUnescape(net::QueryEscape(input), &out);
  // Escaping the input and unescaping the result must give the input back.
  if (out != input) abort();
  (void)net::SameOriginOrNone(request);

  RecordingWriter w;
  net::ServeFile(w, request, TestFile());
  // Content-Length is read from the headers as they were when the status was set.
  const std::string length = w.sent_headers().Get("Content-Length");
  if (request.method == "GET" && (w.status() == 200 || w.status() == 206)) {
    if (length != std::to_string(w.body().size())) abort();
  }
  // A HEAD answer with status 200 or 206 must carry no body.
  if (request.method == "HEAD" && (w.status() == 200 || w.status() == 206) && !w.body().empty())
    abort();
  return 0;
}
