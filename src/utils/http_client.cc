/*
 * Implements HttpClient::Get on libcurl's easy interface. Each call makes and frees its own
 * handle, sets protocols and time-outs from the options, and collects the body through AppendBody
 * up to max_body_bytes. An oversized body or a transfer error becomes Unavailable and a time-out
 * becomes DeadlineExceeded, while any HTTP status is a success. FetchUrl calls Get with the
 * default options and keeps only the body.
 */
#include "utils/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace utils {
namespace {

void InitCurlOnce() {
  static std::once_flag once;
  // call_once runs the process-wide curl_global_init a single time, even when first calls race.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// Passed to AppendBody as user data. overflowed tells a refused body apart from other write
// errors.
struct BodySink {
  std::string* body;
  size_t limit;
  bool overflowed = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // The limit covers the whole body so far. With a limit of 1000, the chunk that would pass 1000
  // bytes is refused, and none of it is kept.
  if (sink->body->size() + n > sink->limit) {
    sink->overflowed = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body->append(data, n);
  return n;
}

}  // namespace

apperrors::Result<HttpAnswer> HttpClient::Get(std::string_view address) const {
  InitCurlOnce();
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return apperrors::Status::Internal("HTTP client could not be made");

  HttpAnswer answer;
  BodySink sink{&answer.body, options_.max_body_bytes};
  char error[CURL_ERROR_SIZE] = {0};
  const std::string url(address);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // An empty proxy and a no-proxy list of "*" keep proxy settings from the environment out.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its time-outs, which matters when calls run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The defaults give 20,000 ms for connecting: 10,000 for the dial plus 10,000 for the handshake.
  curl_easy_setopt(
      c, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>((options_.connect_timeout + options_.tls_handshake_timeout).count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.overall_timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  const CURLcode code = curl_easy_perform(c);
  // Checked before code, because an overflow also ends the transfer with a write error.
  if (sink.overflowed) {
    return apperrors::Status::Unavailable("GET " + url + ": body larger than " +
                                          std::to_string(options_.max_body_bytes) + " bytes");
  }
  if (code != CURLE_OK) {
    // The detailed text from the error buffer is preferred; the generic text for the code is used
    // when the buffer stayed empty.
    const std::string text = error[0] != '\0' ? error : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return apperrors::Status::DeadlineExceeded("GET " + url + ": " + text);
    }
    return apperrors::Status::Unavailable("GET " + url + ": " + text);
  }
  long status = 0;
  // The status is read only after a completed transfer, so a 404 or 500 still returns the answer.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<int>(status);
  return answer;
}

HttpClient GetHttpClientWithTimeout() { return HttpClient(HttpClientOptions{}); }

apperrors::Result<std::string> FetchUrl(std::string_view address) {
  ASSIGN_OR_RETURN(HttpAnswer answer, GetHttpClientWithTimeout().Get(address));
  return std::move(answer.body);
}

}  // namespace utils
