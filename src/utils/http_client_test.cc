/*
 * Tests FetchUrl and HttpClient against FakeHttpServer, a loopback peer with its own thread. The
 * tests cover answers of any status, refused connections, non-HTTP schemes, time-outs and the body
 * limit. Each server lives only for its block, and its destructor stops the thread by shutting
 * down the listening socket.
 */
#include "utils/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace utils {
namespace {

// A one-connection-at-a-time HTTP peer on a free loopback port that answers
// every request with a fixed reply, or holds the connection open silently.
class FakeHttpServer {
 public:
  explicit FakeHttpServer(std::string reply, bool silent = false)
      : reply_(std::move(reply)), silent_(silent) {
    // The address is left with port 0, so bind gets a free port from the kernel, read back with
    // getsockname.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    // The thread starts only after listen, so a client can connect as soon as the constructor
    // returns.
    thread_ = std::thread([this] { Serve(); });
  }
  // shutdown makes a blocked accept fail, which ends Serve, so join does not hang.
  ~FakeHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string last_request() const { return request_; }

 private:
  void Serve() {
    while (!stop_) {
      // Connections are served one at a time, and a failed accept ends the loop.
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // Reads until the blank line that ends the headers, or until the peer closes; a GET has no
      // body to wait for.
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, n);
      }
      request_ = in;
      // The silent peer reads until the client closes after its time-out, so the client never gets
      // an answer.
      if (silent_) {
        // Hold the connection until the client gives up.
        while (::read(c, buf, sizeof buf) > 0) {
        }
      } else {
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::string reply_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::string request_;
  std::thread thread_;
};

// Content-Length and Connection: close tell the client where the body ends. The reason phrase X is
// not checked.
std::string Reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

TEST(FetchUrlTest, ReturnsTheBodyOfAnyAnswer) {
  for (int status : {200, 404, 500}) {
    SCOPED_TRACE(status);
    const std::string body =
        "{\"version\": \"18.0.0\", \"status\": " + std::to_string(status) + "}";
    FakeHttpServer server(Reply(status, body));
    auto fetched = FetchUrl(server.url("/latest.json"));
    ASSERT_TRUE(fetched.ok()) << fetched.status().message();
    EXPECT_EQ(body, *fetched);
    // rfind from position 0 checks that the request starts with this line.
    EXPECT_EQ(0u, server.last_request().rfind("GET /latest.json HTTP/1.1\r\n", 0));
  }
}

TEST(FetchUrlTest, NoAnswerIsAFailure) {
  int port = 0;
  {
    // The server is destroyed at the end of this block, so its port refuses connections
    // afterwards.
    FakeHttpServer closed(Reply(200, ""));
    port = std::stoi(closed.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  EXPECT_FALSE(FetchUrl("http://127.0.0.1:" + std::to_string(port) + "/").ok());
  EXPECT_FALSE(FetchUrl("file:///etc/hostname").ok());
}

TEST(HttpClientTest, TimeOutsAndBodyLimitEndTheRequest) {
  HttpClientOptions options;
  // 300 ms for the whole request makes the silent peer time out quickly. 1000 bytes is below the
  // 5000-byte body used next.
  options.overall_timeout = std::chrono::milliseconds(300);
  options.max_body_bytes = 1000;
  const HttpClient client(options);

  FakeHttpServer silent("", /*silent=*/true);
  auto timed_out = client.Get(silent.url("/"));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(apperrors::Code::kDeadlineExceeded, timed_out.status().code());

  FakeHttpServer big(Reply(200, std::string(5000, 'x')));
  auto too_big = client.Get(big.url("/"));
  ASSERT_FALSE(too_big.ok());
  EXPECT_NE(std::string::npos, too_big.status().message().find("larger than 1000 bytes"));

  // A 404 with a body under the limit is a success, with both the status and the body kept.
  FakeHttpServer small(Reply(404, "not here"));
  auto answer = client.Get(small.url("/"));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(404, answer->status);
  EXPECT_EQ("not here", answer->body);
}

}  // namespace
}  // namespace utils
