// The service's resident memory around three loads that once kept what they
// took: chunked 200 MB JSON bodies refused with 413, 100 parallel reads of an
// event's plays list of 20 MB, and 1,000 half-open TLS connections (twice).
// For each: RSS idle before, at its peak and 10 s after it ends, printed
// beside the figures measured before the allocator was set up to give
// memory back. The program runs in a network namespace of its own with its
// own database server and the fake cloud, as the process tests run it
// (needs root); bench/memory/run builds and runs this.
//
//   memory_bench [--program NAME] [--after-seconds N]
//
// --program runs another build of the service placed in the build folder
// (a reference to compare with).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "main/testing/cloud_peers.h"
#include "main/testing/desktop_client.h"
#include "main/testing/service_instance.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using main_testing::ServiceInstance;

long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) return std::stol(line.substr(want.size()));
  }
  return 0;
}

// Starts a new peak: VmHWM goes back to the current RSS.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

double Mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// A socket connected to 127.0.0.1:port inside the namespace, or -1.
int ConnectInside(ServiceInstance& service, uint16_t port) {
  int fd = -1;
  service.ns().Run([&] {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      fd = -1;
    }
  });
  if (fd >= 0) {
    timeval bound{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// One chunked 200 MB JSON body, sent until the service answers; its status
// line.
std::string RefusedBody(ServiceInstance& service) {
  const int fd = ConnectInside(service, 13060);
  if (fd < 0) return "no connection";
  SendAll(fd,
          "POST /new_storage HTTP/1.1\r\nHost: 127.0.0.1:13060\r\n"
          "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string piece(64 * 1024, '[');
    char size_line[32];
    snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    const std::string framed = size_line + piece + "\r\n";
    for (uint64_t sent = 0; sent < 200ULL * 1024 * 1024 && !stop; sent += piece.size()) {
      if (!SendAll(fd, framed)) return;
    }
  });
  std::string head;
  char buf[4096];
  ssize_t n;
  while (head.find("\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0) {
    head.append(buf, static_cast<size_t>(n));
  }
  stop = true;
  shutdown(fd, SHUT_RDWR);
  sender.join();
  close(fd);
  return head.substr(0, head.find("\r\n"));
}

struct Figures {
  std::string load;
  long idle = 0, peak = 0, after = 0;
  std::string before;  // the figures measured before, as text
};

class Bench {
 public:
  Bench(std::string program, std::chrono::seconds after)
      : service_(std::move(program)), after_(after) {}

  int Run() {
    if (!service_.ns().ok()) return Fail("cannot make a network namespace (needs root)");
    if (auto db = service_.StartDatabase(); !db.ok()) return Fail(db.message());
    peers_ = std::make_unique<main_testing::CloudPeers>(service_);
    if (!peers_->ok()) return Fail(peers_->error());
    if (auto started = main_testing::StartAndAwaitDesktop(service_, peers_->ProgramEnv(), 30s);
        !started.ok()) {
      return Fail(started.message());
    }
    const std::string token = peers_->SignIn();
    if (token.empty()) return Fail("sign-in failed: " + service_.Stderr());
    client_ =
        std::make_unique<main_testing::DesktopClient>(service_, service_.root() + "/memory-client");
    client_->set_token(token);
    if (!service_.WaitForAnswer("https://localhost:1306/", 30s)) return Fail("no LAN API");
    if (!SeedLongPlays()) return Fail("cannot store the long plays: " + service_.Stderr());

    std::vector<Figures> all;
    all.push_back(Measure("14 chunked 200 MB JSON bodies refused 413",
                          "32 MB kept per body, 455 MB after 14", [&] {
                            for (int i = 0; i < 14; ++i) {
                              const std::string status = RefusedBody(service_);
                              if (status.rfind("HTTP/1.1 413", 0) != 0) {
                                std::cerr << "unexpected answer: " << status << "\n";
                              }
                            }
                          }));
    all.push_back(Measure("100 parallel reads of a 20 MB plays list",
                          "3.4 GB at peak, 3.1 GB minutes after", [&] { ReadLongList(100); }));
    for (int round = 1; round <= 2; ++round) {
      all.push_back(Measure("1,000 half-open TLS connections, round " + std::to_string(round),
                            round == 1 ? "85 MB left after" : "26 MB more after",
                            [&] { HalfOpenTls(1000); }));
    }
    std::printf("%-48s %9s %9s %9s %9s   %s\n", "load", "idle MB", "peak MB", "after MB", "kept MB",
                "before the change");
    for (const Figures& f : all) {
      std::printf("%-48s %9.1f %9.1f %9.1f %9.1f   %s\n", f.load.c_str(), Mb(f.idle), Mb(f.peak),
                  Mb(f.after), Mb(f.after - f.idle), f.before.c_str());
    }
    std::printf("(after: %lld s after the load ended; target: kept within 20 MB of idle)\n",
                static_cast<long long>(after_.count()));
    service_.Kill();
    return 0;
  }

 private:
  static int Fail(const std::string& why) {
    std::cerr << "memory bench: " << why << "\n";
    return 1;
  }

  template <class Load>
  Figures Measure(std::string name, std::string before, Load load) {
    const pid_t pid = service_.pid();
    Figures f;
    f.load = std::move(name);
    f.before = std::move(before);
    f.idle = StatusKb(pid, "VmRSS");
    ResetPeak(pid);
    load();
    f.peak = StatusKb(pid, "VmHWM");
    std::this_thread::sleep_for(after_);
    f.after = StatusKb(pid, "VmRSS");
    return f;
  }

  // An event of two plays whose titles are 10 MB each, stored as the
  // cloud's own records are (no create route takes such a title).
  bool SeedLongPlays() {
    if (client_->CreateEvent(kEvent, "Memory") != 201) return false;
    const auto created = client_->Do(
        "POST", std::string("/football_events/") + kEvent + "/plays",
        Json{{"football_play", {{"guid", "memory-play-0"}, {"title", "short"}}}}.dump());
    if (created.status != 201) return false;
    auto stored = service_.FindDocument("plays", R"({"guid":"memory-play-0"})");
    if (!stored.ok() || stored->empty()) return false;
    for (int i = 1; i <= 2; ++i) {
      Json doc = Json::parse(*stored);
      doc.erase("_id");
      doc["guid"] = "memory-play-" + std::to_string(i);
      doc["title"] = std::string(10 * 1024 * 1024, static_cast<char>('a' + i));
      if (!service_.InsertDocument("plays", doc.dump()).ok()) return false;
    }
    const auto list = client_->Do("GET", std::string("/football_events/") + kEvent + "/plays");
    return list.status == 200 && list.body.size() > 20 * 1000 * 1000;
  }

  void ReadLongList(int clients) {
    std::vector<std::thread> readers;
    std::atomic<int> whole{0};
    for (int i = 0; i < clients; ++i) {
      readers.emplace_back([&] {
        const auto list = client_->Do("GET", std::string("/football_events/") + kEvent + "/plays");
        if (list.status == 200 && list.body.size() > 20 * 1000 * 1000) ++whole;
      });
    }
    for (std::thread& t : readers) t.join();
    if (whole != clients) std::cerr << whole << " of " << clients << " lists read whole\n";
  }

  // Connections that finish the TLS handshake and send no request; held
  // until the service has them all, then dropped by the client.
  void HalfOpenTls(int count) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    std::mutex mu;
    std::vector<std::pair<int, SSL*>> held;
    std::vector<std::thread> dialers;
    std::atomic<int> next{0};
    for (int t = 0; t < 8; ++t) {
      dialers.emplace_back([&] {
        while (next.fetch_add(1) < count) {
          const int fd = ConnectInside(service_, 1306);
          if (fd < 0) continue;
          SSL* ssl = SSL_new(ctx);
          SSL_set_fd(ssl, fd);
          if (SSL_connect(ssl) != 1) ERR_clear_error();
          std::lock_guard<std::mutex> lock(mu);
          held.emplace_back(fd, ssl);
        }
      });
    }
    for (std::thread& t : dialers) t.join();
    std::this_thread::sleep_for(1s);
    for (auto& [fd, ssl] : held) {
      SSL_free(ssl);
      close(fd);
    }
    SSL_CTX_free(ctx);
  }

  static constexpr char kEvent[] = "6d656d6f-0000-11ee-8000-000000000001";
  ServiceInstance service_;
  std::chrono::seconds after_;
  std::unique_ptr<main_testing::CloudPeers> peers_;
  std::unique_ptr<main_testing::DesktopClient> client_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string program = main_testing::kReleaseProgram;
  long after = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--program") {
      program = argv[i + 1];
    } else if (flag == "--after-seconds") {
      after = std::atol(argv[i + 1]);
    } else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  Bench bench(program, std::chrono::seconds(after));
  return bench.Run();
}
