#include "services/testing/s3_peer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace services::testing {
namespace {

constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Moto's unauthenticated calls: the three IAM calls below.
constexpr char kNoAuthCalls[] = "3";
// An unsigned IAM call still needs an Authorization header naming a key.
constexpr char kIamAuth[] =
    "Authorization: AWS4-HMAC-SHA256 "
    "Credential=AKIAIOSFODNN7EXAMPLE/20240101/us-east-1/iam/aws4_request";

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct Call {
  long status = 0;
  std::string body;
  std::string headers;
};

// One request; `key`/`secret` set: signed for S3.
Call Request(const std::string& method, const std::string& url,
             const std::vector<std::string>& header_lines, const std::string& key = "",
             const std::string& secret = "", const std::string* body = nullptr) {
  Call call;
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const std::string& h : header_lines) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &call.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &call.headers);
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (!key.empty()) {
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
    curl_easy_setopt(c, CURLOPT_USERNAME, key.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, secret.c_str());
  }
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &call.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return call;
}

std::string Tag(const std::string& body, const std::string& tag) {
  const size_t a = body.find("<" + tag + ">");
  if (a == std::string::npos) return "";
  const size_t from = a + tag.size() + 2;
  const size_t b = body.find("</" + tag + ">", from);
  return b == std::string::npos ? "" : body.substr(from, b - from);
}

std::string Escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

}  // namespace

S3Peer::S3Peer(const std::vector<std::string>& buckets) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const char* program = ::getenv("LV_TEST_MOTO_SERVER");
  if (program == nullptr || *program == '\0') {
    error_ = "LV_TEST_MOTO_SERVER is not set: run scripts/lib.sh prepare_s3peer and export it";
    return;
  }
  const uint16_t port = FreePort();
  const std::string port_text = std::to_string(port);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setenv("INITIAL_NO_AUTH_ACTION_COUNT", kNoAuthCalls, 1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execl(program, program, "-H", "127.0.0.1", "-p", port_text.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Accepts(port)) {
    if (std::chrono::steady_clock::now() > give_up) {
      error_ = "moto did not start listening on port " + port_text;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  endpoint_ = "http://127.0.0.1:" + port_text;
  const std::string iam = endpoint_ + "/?Version=2010-05-08&UserName=uploader&Action=";
  if (Request("GET", iam + "CreateUser", {kIamAuth}).status != 200) {
    error_ = "moto: CreateUser failed";
    return;
  }
  const Call key = Request("GET", iam + "CreateAccessKey", {kIamAuth});
  access_key_id_ = Tag(key.body, "AccessKeyId");
  secret_ = Tag(key.body, "SecretAccessKey");
  const std::string policy =
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]})";
  if (access_key_id_.empty() ||
      Request("GET", iam + "PutUserPolicy&PolicyName=all&PolicyDocument=" + Escape(policy),
              {kIamAuth})
              .status != 200) {
    error_ = "moto: access key or policy failed";
    return;
  }
  for (const std::string& bucket : buckets) {
    const Call made =
        Request("PUT", endpoint_ + "/" + bucket,
                {std::string("x-amz-content-sha256: ") + kEmptySha256}, access_key_id_, secret_);
    if (made.status != 200) {
      error_ =
          "moto: bucket " + bucket + " answered " + std::to_string(made.status) + " " + made.body;
      return;
    }
  }
}

S3Peer::~S3Peer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<std::string> S3Peer::GetObject(const std::string& bucket,
                                             const std::string& key) const {
  const Call got =
      Request("GET", endpoint_ + "/" + bucket + "/" + key,
              {std::string("x-amz-content-sha256: ") + kEmptySha256}, access_key_id_, secret_);
  if (got.status != 200) return std::nullopt;
  return got.body;
}

std::string S3Peer::ContentType(const std::string& bucket, const std::string& key) const {
  const Call got =
      Request("HEAD", endpoint_ + "/" + bucket + "/" + key,
              {std::string("x-amz-content-sha256: ") + kEmptySha256}, access_key_id_, secret_);
  if (got.status != 200) return "";
  const std::string name = "content-type:";
  std::string lower = got.headers;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const size_t at = lower.find(name);
  if (at == std::string::npos) return "";
  size_t from = at + name.size();
  while (from < got.headers.size() && got.headers[from] == ' ') ++from;
  const size_t end = got.headers.find("\r\n", from);
  return got.headers.substr(from, end - from);
}

bool S3Peer::PutObject(const std::string& bucket, const std::string& key,
                       const std::string& body) const {
  return Request(
             "PUT", endpoint_ + "/" + bucket + "/" + key,
             {"x-amz-content-sha256: UNSIGNED-PAYLOAD", "Content-Type: application/octet-stream"},
             access_key_id_, secret_, &body)
             .status == 200;
}

}  // namespace services::testing
