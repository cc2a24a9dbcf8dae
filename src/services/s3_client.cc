/*
 * Runs head and put requests on libcurl easy handles, taken from an S3Connections pool when one is
 * given. Each handle is reset and set up anew for every request, and libcurl signs the request
 * with SigV4. An Exchange carries one request's state to the callbacks: the body (capped), the
 * status reason, the request IDs, and the file being sent. Transport failures, HTTP statuses and
 * file errors are each mapped to their own status kind.
 */
#include "services/s3_client.h"

#include <curl/curl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace services {
namespace {

// The SHA-256 of an empty body, which S3 wants for requests without one.
constexpr char kEmptyBodySha256[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Error documents are small; more than this is not kept.
constexpr size_t kMaxBodyKept = 64 * 1024;

void InitCurlOnce() {
  static std::once_flag once;
  // call_once keeps the global init to a single call, whichever thread first builds a client or
  // handle.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FileClose {
  void operator()(FILE* f) const { fclose(f); }
};

// One request's state, handed to every callback through its user pointer. An upload of null means
// a HEAD request.
struct Exchange {
  std::string body;
  std::string reason;  // of the last status line, "" when it gave none
  std::string request_id;
  std::string id2;
  FILE* upload = nullptr;
};

// ASCII comparison that ignores case, since HTTP header names are case-insensitive.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Header lines arrive ending in CR LF, so the back also drops those.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Called once per header line, status lines included. After an interim or redirect answer, the
// last status line's reason wins. Returning less than size*count would make libcurl abort the
// transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 500 Internal Server Error": the words after the code.
    const size_t code = line.find(' ');
    // "HTTP/1.1 500 Internal Server Error" gives "Internal Server Error". "HTTP/2 200" has no
    // second space and gives "".
    const size_t words = code == std::string_view::npos ? code : line.find(' ', code + 1);
    ex->reason = words == std::string_view::npos ? "" : std::string(Trim(line.substr(words + 1)));
    return size * count;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsNoCase(name, "x-amz-request-id")) ex->request_id = std::string(value);
    if (EqualsNoCase(name, "x-amz-id-2")) ex->id2 = std::string(value);
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // Beyond 64 KiB the data is dropped, but n is still returned so the transfer goes on.
  if (ex->body.size() < kMaxBodyKept) {
    ex->body.append(data, std::min(n, kMaxBodyKept - ex->body.size()));
  }
  return n;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = fread(buffer, size, count, ex->upload);
  // Zero without a stream error is end of file. Zero with an error aborts the upload.
  if (n == 0 && ferror(ex->upload)) return CURL_READFUNC_ABORT;
  return n;
}

// A reused connection that the peer has closed meanwhile makes libcurl
// send the request again on a new one, from the file's start.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(user);
  return fseeko(ex->upload, static_cast<off_t>(offset), origin) == 0 ? CURL_SEEKFUNC_OK
                                                                     : CURL_SEEKFUNC_CANTSEEK;
}

// The text between the first opening tag and the next closing one. "" when either is missing.
// Attributes and nesting are not handled.
std::string TagText(const std::string& body, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const size_t start = body.find(open);
  if (start == std::string::npos) return "";
  const size_t from = start + open.size();
  const size_t end = body.find(close, from);
  if (end == std::string::npos) return "";
  return body.substr(from, end - from);
}

}  // namespace

std::string EscapeS3Key(const std::string& key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  for (const unsigned char c : key) {
    // Bytes are read as unsigned char so bytes from 0x80 up index kHex correctly. "a b/c" gives
    // "a%20b/c".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string S3ErrorText(const std::string& body) {
  const std::string code = TagText(body, "Code");
  const std::string message = TagText(body, "Message");
  if (code.empty() && message.empty()) return body;
  if (code.empty()) return message;
  if (message.empty()) return code;
  return code + ": " + message;
}

struct S3Connections::Handle {
  CURL* easy = nullptr;
};

void S3Connections::HandleFree::operator()(Handle* handle) const {
  if (handle->easy != nullptr) curl_easy_cleanup(handle->easy);
  delete handle;
}

// The lock covers only the pool, and a new handle is made outside it. The last handle given back
// is reused first.
S3Connections::OwnedHandle S3Connections::Take() {
  {
    concurrency::MutexLock lock(mu_);
    if (!idle_.empty()) {
      OwnedHandle handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  InitCurlOnce();
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  return OwnedHandle(new Handle{easy});
}

void S3Connections::Give(OwnedHandle handle) {
  if (!handle) return;
  concurrency::MutexLock lock(mu_);
  // A handle beyond kept_ is destroyed here, which frees its easy handle and its connection.
  if (idle_.size() < kept_) idle_.push_back(std::move(handle));
}

S3Client::S3Client(S3ClientConfig config, S3Connections* connections)
    : config_(std::move(config)), connections_(connections) {
  InitCurlOnce();
}

std::string S3Client::ObjectUrl(const std::string& bucket, const std::string& key) const {
  const std::string path = EscapeS3Key(key);
  if (!config_.endpoint.empty()) return config_.endpoint + "/" + EscapeS3Key(bucket) + "/" + path;
  if (config_.region.empty()) return "https://" + bucket + ".s3.amazonaws.com/" + path;
  return "https://" + bucket + ".s3." + config_.region + ".amazonaws.com/" + path;
}

namespace {

// One signed request on `c`, whose options it sets anew (its open
// connection stays); `ex.upload` set: a PUT of that file with `length`.
apperrors::Result<long> PerformOn(CURL* c, const S3ClientConfig& config, const std::string& url,
                                  const std::string& content_type, int64_t length, Exchange& ex) {
  // The reset clears the last request's options and callbacks, so a reused handle carries nothing
  // over but its connection.
  curl_easy_reset(c);
  const std::string region = config.region.empty() ? "us-east-1" : config.region;
  const std::string sigv4 = "aws:amz:" + region + ":s3";
  curl_slist* raw = nullptr;
  const bool put = ex.upload != nullptr;
  // A put is sent unsigned so the file need not be hashed before streaming. curl_slist_append
  // copies each string, so the temporaries may go.
  raw = curl_slist_append(raw,
                          put ? "x-amz-content-sha256: UNSIGNED-PAYLOAD"
                              : (std::string("x-amz-content-sha256: ") + kEmptyBodySha256).c_str());
  if (!config.session_token.empty()) {
    raw = curl_slist_append(raw, ("x-amz-security-token: " + config.session_token).c_str());
  }
  if (put) raw = curl_slist_append(raw, ("Content-Type: " + content_type).c_str());
  std::unique_ptr<curl_slist, ListFree> headers(raw);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // NOSIGNAL keeps libcurl from using signals for timeouts, which matters when many threads make
  // requests.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, config.access_key_id.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, config.secret_access_key.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // The one limit serves both timeouts: the connect timeout, and dropping a transfer that moves
  // less than 1 byte a second for that many seconds.
  const long limit = static_cast<long>(config.no_progress_limit.count());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limit);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limit);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  if (put) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &ex);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &ex);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
  } else {
    // NOBODY turns the request into a HEAD.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  }
  const CURLcode rc = curl_easy_perform(c);
  // The handle may wait idle for the next request: it keeps no pointer to
  // this request's header list.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  // Only transport failures are errors here. Every HTTP status, error statuses included, is
  // returned as a value.
  if (rc != CURLE_OK) return apperrors::Status::Unavailable(curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The request on a handle of `connections`, given back after it, or
// without them on a handle of its own.
apperrors::Result<long> Perform(const S3ClientConfig& config, S3Connections* connections,
                                const std::string& url, const std::string& content_type,
                                int64_t length, Exchange& ex) {
  if (connections == nullptr) {
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return apperrors::Status::Internal("S3 request could not be made");
    return PerformOn(easy.get(), config, url, content_type, length, ex);
  }
  S3Connections::OwnedHandle handle = connections->Take();
  if (!handle) return apperrors::Status::Internal("S3 request could not be made");
  apperrors::Result<long> status = PerformOn(handle->easy, config, url, content_type, length, ex);
  // The handle is given back even after a transport failure, and the next request resets it.
  connections->Give(std::move(handle));
  return status;
}

}  // namespace

apperrors::Status S3Client::HeadObject(const std::string& bucket, const std::string& key) const {
  Exchange ex;
  ASSIGN_OR_RETURN(const long status,
                   Perform(config_, connections_, ObjectUrl(bucket, key), "", 0, ex));
  if (status == 200) return apperrors::Status::Ok();
  if (status == 404) return apperrors::Status::NotFound("NotFound: the object does not exist");
  return apperrors::Status::Api(static_cast<int>(status),
                                "head of the object answered " + std::to_string(status));
}

apperrors::Result<S3PutAnswer> S3Client::PutObjectFromFile(const std::string& bucket,
                                                           const std::string& key,
                                                           const std::string& file_path,
                                                           const std::string& content_type) const {
  // The file is opened first, so a file that cannot be read sends no request.
  std::unique_ptr<FILE, FileClose> file(fopen(file_path.c_str(), "rb"));
  if (!file) {
    const int err = errno;
    const std::string text = "open " + file_path + ": " + std::strerror(err);
    return err == ENOENT ? apperrors::Status::NotFound(text) : apperrors::Status::Internal(text);
  }
  struct stat st {};
  // The length sent is that of the opened file itself.
  if (fstat(fileno(file.get()), &st) != 0) {
    return apperrors::Status::Internal("stat " + file_path + ": " + std::strerror(errno));
  }
  Exchange ex;
  ex.upload = file.get();
  ASSIGN_OR_RETURN(const long status, Perform(config_, connections_, ObjectUrl(bucket, key),
                                              content_type, static_cast<int64_t>(st.st_size), ex));
  // Any status but 200 is a refusal, other 2xx statuses included.
  if (status != 200) {
    std::string text = S3ErrorText(ex.body);
    // No error document (a proxy's answer, or none at all): the status
    // tells what happened.
    if (text.empty()) {
      // 503 with reason "Service Unavailable" gives "HTTP 503 Service Unavailable".
      text = "HTTP " + std::to_string(status) + (ex.reason.empty() ? "" : " " + ex.reason);
    }
    return apperrors::Status::Api(static_cast<int>(status), text);
  }
  return S3PutAnswer{ex.request_id, ex.id2};
}

}  // namespace services
