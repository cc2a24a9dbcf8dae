// The service's resident memory around three loads that once kept what they
// took: 14 chunked 200 MB JSON bodies refused with 413, 100 parallel reads
// of an event's plays list of about 20 MB (20 plays with titles of 1 MB),
// and 1,000 half-open TLS connections (twice). For each: RSS idle before,
// at its peak and 10 s after it ends. The program runs in a network
// namespace of its own with its database server on a file and the fake
// cloud, as the process tests run it (needs root), started anew for each of
// the runs; the figures printed are the medians of the runs. With --nginx,
// nginx (started by bench/memory/run) takes the same loads in each run as
// the reference: the big bodies refused by client_max_body_size, the list
// as a static file of the same bytes, the same half-open TLS connections.
// bench/memory/run builds and runs this.
//
//   memory_bench [--runs N] [--after-seconds N] [--program NAME]
//                [--nginx HTTP_PORT,TLS_PORT,WEB_DIR,PID...] [--env NAME=VALUE]...
//
// --program runs another build of the service placed in the build folder;
// --env adds a variable to its environment (another allocator set-up to
// compare: LD_PRELOAD, GLIBC_TUNABLES, MALLOC_CONF).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/testing/cloud_peers.h"
#include "main/testing/desktop_client.h"
#include "main/testing/service_instance.h"

#ifndef LV_SOURCE_DIR
#error "LV_SOURCE_DIR must name the source tree"
#endif

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using main_testing::ServiceInstance;

constexpr int kBodies = 14;
constexpr uint64_t kBodyBytes = 200ULL * 1024 * 1024;
constexpr int kListPlays = 20;
constexpr size_t kTitleBytes = 1000 * 1000;  // under the 1 MiB text limit
constexpr size_t kListAtLeast = kListPlays * kTitleBytes;
constexpr int kReaders = 100;
constexpr int kHalfOpen = 1000;
constexpr char kEvent[] = "6d656d6f-0000-11ee-8000-000000000001";

long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) return std::stol(line.substr(want.size()));
  }
  return 0;
}

double Mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// What a load is sent to: the service in its namespace, or nginx.
struct Target {
  std::string name;
  std::vector<pid_t> pids;
  uint16_t http_port = 0;
  uint16_t tls_port = 0;
  std::string body_path;  // takes a JSON body, refused 413 past its limit
  std::string list_path;  // answers the 20 MB list
  std::string headers;    // "Name: value\r\n"...
  // Runs the load where the target's loopback is.
  std::function<void(const std::function<void()>&)> run_where;

  long SumKb(const char* field) const {
    long kb = 0;
    for (pid_t p : pids) kb += StatusKb(p, field);
    return kb;
  }
  // Starts a new peak: VmHWM goes back to the current RSS.
  void ResetPeak() const {
    for (pid_t p : pids) std::ofstream("/proc/" + std::to_string(p) + "/clear_refs") << "5";
  }
};

// A connection to the target's port; each read or write waits up to
// `bound` (a loaded machine serves 100 lists of 20 MB slowly).
int Dial(uint16_t port, long bound_seconds = 30) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval bound{bound_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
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

std::string StatusLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// One chunked 200 MB JSON body, sent until the target answers; its status
// line.
std::string RefusedBody(const Target& t) {
  const int fd = Dial(t.http_port);
  if (fd < 0) return "no connection";
  SendAll(fd, "POST " + t.body_path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                  std::to_string(t.http_port) + "\r\n" + t.headers +
                  "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string piece(64 * 1024, '[');
    char size_line[32];
    snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    const std::string framed = size_line + piece + "\r\n";
    for (uint64_t sent = 0; sent < kBodyBytes && !stop; sent += piece.size()) {
      if (!SendAll(fd, framed)) return;
    }
    SendAll(fd, "0\r\n\r\n");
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
  return StatusLine(head);
}

// One GET of the list, read to its end and counted, not kept; the status
// line, or "" when the answer was short.
std::string ReadList(const Target& t) {
  const int fd = Dial(t.http_port, 600);
  if (fd < 0) return "no connection";
  SendAll(fd, "GET " + t.list_path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t.http_port) +
                  "\r\n" + t.headers + "Connection: close\r\n\r\n");
  std::string head;
  size_t total = 0;
  std::vector<char> buf(256 * 1024);
  ssize_t n;
  while ((n = recv(fd, buf.data(), buf.size(), 0)) > 0) {
    if (head.size() < 256) head.append(buf.data(), std::min<size_t>(256, static_cast<size_t>(n)));
    total += static_cast<size_t>(n);
  }
  close(fd);
  return total > kListAtLeast ? StatusLine(head) : "";
}

void RefuseBodies(const Target& t) {
  for (int i = 0; i < kBodies; ++i) {
    const std::string status = RefusedBody(t);
    if (status.rfind("HTTP/1.1 413", 0) != 0) {
      std::cerr << t.name << ": body answered \"" << status << "\"\n";
    }
  }
}

void ReadListInParallel(const Target& t) {
  std::vector<std::thread> readers;
  std::atomic<int> whole{0};
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      if (ReadList(t).rfind("HTTP/1.1 200", 0) == 0) ++whole;
    });
  }
  for (std::thread& r : readers) r.join();
  if (whole != kReaders) std::cerr << t.name << ": " << whole << " lists read whole\n";
}

// Connections that finish the TLS handshake and send no request; held
// until all are made and a second more, then dropped by the client.
void HalfOpenTls(const Target& t) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  std::mutex mu;
  std::vector<std::pair<int, SSL*>> held;
  std::vector<std::thread> dialers;
  std::atomic<int> next{0}, failed{0};
  for (int d = 0; d < 8; ++d) {
    dialers.emplace_back([&] {
      while (next.fetch_add(1) < kHalfOpen) {
        const int fd = Dial(t.tls_port);
        if (fd < 0) {
          ++failed;
          continue;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
          ERR_clear_error();
          ++failed;
        }
        std::lock_guard<std::mutex> lock(mu);
        held.emplace_back(fd, ssl);
      }
    });
  }
  for (std::thread& d : dialers) d.join();
  std::this_thread::sleep_for(1s);
  for (auto& [fd, ssl] : held) {
    SSL_free(ssl);
    close(fd);
  }
  SSL_CTX_free(ctx);
  if (failed > 0) std::cerr << t.name << ": " << failed << " handshakes failed\n";
}

struct Load {
  std::string name;
  std::function<void(const Target&)> run;
};

const std::vector<Load>& Loads() {
  static const std::vector<Load> loads = {
      {"14 chunked 200 MB JSON bodies refused 413", RefuseBodies},
      {"100 parallel reads of a 20 MB plays list", ReadListInParallel},
      {"1,000 half-open TLS connections, round 1", HalfOpenTls},
      {"1,000 half-open TLS connections, round 2", HalfOpenTls},
  };
  return loads;
}

struct Figures {
  long idle = 0, peak = 0, after = 0;
};

// One load on one target: RSS before, the peak during it, RSS `after` once
// it ended.
Figures Measure(const Target& t, const Load& load, std::chrono::seconds after) {
  Figures f;
  f.idle = t.SumKb("VmRSS");
  t.ResetPeak();
  t.run_where([&] { load.run(t); });
  f.peak = std::max(t.SumKb("VmHWM"), t.SumKb("VmRSS"));
  std::this_thread::sleep_for(after);
  f.after = t.SumKb("VmRSS");
  return f;
}

// The signed-in service of one run, its event's list seeded.
class Service {
 public:
  Service(const std::string& program, std::map<std::string, std::string> env)
      : service_(program), env_(std::move(env)) {}
  ~Service() { service_.Kill(); }

  std::string Start() {
    if (!service_.ns().ok()) return "cannot make a network namespace (needs root)";
    // On a file of the root folder, with more heap than the tests' server:
    // 100 reads of 20 MB at once are more than 256 MB, and with too little
    // it stops answering.
    if (auto db = service_.StartDatabase(/*on_disk=*/true, "4g"); !db.ok()) return db.message();
    peers_ = std::make_unique<main_testing::CloudPeers>(service_);
    if (!peers_->ok()) return peers_->error();
    std::map<std::string, std::string> env = peers_->ProgramEnv();
    env.insert(env_.begin(), env_.end());
    if (auto started = main_testing::StartAndAwaitDesktop(service_, env, 30s); !started.ok()) {
      return started.message();
    }
    const std::string token = peers_->SignIn();
    if (token.empty()) return "sign-in failed: " + service_.Stderr();
    client_ =
        std::make_unique<main_testing::DesktopClient>(service_, service_.root() + "/memory-client");
    client_->set_token(token);
    if (!service_.WaitForAnswer("https://localhost:1306/", 30s)) return "no LAN API";
    std::this_thread::sleep_for(2s);
    started_kb_ = StatusKb(service_.pid(), "VmRSS");
    if (client_->CreateEvent(kEvent, "Memory") != 201) return "the event was not stored";
    for (int i = 0; i < kListPlays; ++i) {
      Json play{{"guid", main_testing::TestGuid("6d656d6f", '2', i)},
                {"play_number", i + 1},
                {"title", std::string(kTitleBytes, static_cast<char>('a' + i % 26))}};
      const auto created = client_->Do("POST", std::string("/football_events/") + kEvent + "/plays",
                                       Json{{"football_play", play}}.dump());
      if (created.status != 201) {
        return "play answered " + std::to_string(created.status) + " " + created.body;
      }
    }
    const auto list = client_->Do("GET", list_path());
    if (list.status != 200 || list.body.size() < kListAtLeast) return "the list is short";
    list_ = list.body;
    target_.name = "service";
    target_.pids = {service_.pid()};
    target_.http_port = 13060;
    target_.tls_port = 1306;
    target_.body_path = "/football_events";
    target_.list_path = list_path();
    target_.headers = "X-User-Email: " + std::string(main_testing::kCoach) +
                      "\r\nX-User-Token: " + token + "\r\n";
    target_.run_where = [this](const std::function<void()>& fn) { service_.ns().Run(fn); };
    // The plays' sync to the fake cloud ends before the first idle figure.
    std::this_thread::sleep_for(5s);
    return "";
  }

  const Target& target() const { return target_; }
  const std::string& list() const { return list_; }
  long started_kb() const { return started_kb_; }
  std::string Stderr() const { return service_.Stderr(); }

 private:
  static std::string list_path() { return std::string("/football_events/") + kEvent + "/plays"; }

  ServiceInstance service_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<main_testing::CloudPeers> peers_;
  std::unique_ptr<main_testing::DesktopClient> client_;
  Target target_;
  std::string list_;
  long started_kb_ = 0;
};

long Median(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Options {
  int runs = 3;
  long after_seconds = 10;
  std::string program = main_testing::kReleaseProgram;
  std::map<std::string, std::string> env;
  bool nginx = false;
  Target nginx_target;
  std::string nginx_web;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--runs") {
      o.runs = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "--after-seconds") {
      o.after_seconds = std::atol(value.c_str());
    } else if (flag == "--program") {
      o.program = value;
    } else if (flag == "--env" && value.find('=') != std::string::npos) {
      o.env[value.substr(0, value.find('='))] = value.substr(value.find('=') + 1);
    } else if (flag == "--nginx") {
      std::stringstream in(value);
      std::string part;
      std::vector<std::string> parts;
      while (std::getline(in, part, ',')) parts.push_back(part);
      if (parts.size() < 4) {
        std::cerr << "--nginx HTTP_PORT,TLS_PORT,WEB_DIR,PID...\n";
        std::exit(2);
      }
      o.nginx = true;
      Target& t = o.nginx_target;
      t.name = "nginx";
      t.http_port = static_cast<uint16_t>(std::atoi(parts[0].c_str()));
      t.tls_port = static_cast<uint16_t>(std::atoi(parts[1].c_str()));
      o.nginx_web = parts[2];
      for (size_t p = 3; p < parts.size(); ++p) t.pids.push_back(std::atoi(parts[p].c_str()));
      t.body_path = "/body";
      t.list_path = "/plays.json";
      t.run_where = [](const std::function<void()>& fn) { fn(); };
    } else {
      std::cerr << "unknown option " << flag << "\n";
      std::exit(2);
    }
  }
  return o;
}

int Run(const Options& o) {
  const std::vector<Load>& loads = Loads();
  // [load][run]
  std::vector<std::vector<Figures>> service(loads.size()), nginx(loads.size());
  std::vector<long> started;
  for (int run = 1; run <= o.runs; ++run) {
    Service s(o.program, o.env);
    if (const std::string failed = s.Start(); !failed.empty()) {
      std::cerr << "memory bench: " << failed << "\n" << s.Stderr() << "\n";
      return 1;
    }
    started.push_back(s.started_kb());
    if (o.nginx) std::ofstream(o.nginx_web + "/plays.json", std::ios::binary) << s.list();
    for (size_t l = 0; l < loads.size(); ++l) {
      const Figures f = Measure(s.target(), loads[l], std::chrono::seconds(o.after_seconds));
      service[l].push_back(f);
      std::printf("run %d, service: %-44s idle %7.1f  peak %7.1f  after %7.1f MB\n", run,
                  loads[l].name.c_str(), Mb(f.idle), Mb(f.peak), Mb(f.after));
      std::fflush(stdout);
    }
    if (!o.nginx) continue;
    for (size_t l = 0; l < loads.size(); ++l) {
      const Figures f = Measure(o.nginx_target, loads[l], std::chrono::seconds(o.after_seconds));
      nginx[l].push_back(f);
      std::printf("run %d, nginx:   %-44s idle %7.1f  peak %7.1f  after %7.1f MB\n", run,
                  loads[l].name.c_str(), Mb(f.idle), Mb(f.peak), Mb(f.after));
      std::fflush(stdout);
    }
  }

  auto median_of = [](const std::vector<Figures>& runs, long Figures::*field) {
    std::vector<long> v;
    for (const Figures& f : runs) v.push_back(f.*field);
    return Median(v);
  };
  std::printf("\nmedians of %d runs, MB (kept = after - idle; target: kept within 20 MB)\n",
              o.runs);
  std::printf("%-44s %8s %8s %8s %8s %8s | %8s %8s %8s %8s\n", "load", "idle", "peak", "after",
              "kept", "target", "nginx", "peak", "after", "kept");
  for (size_t l = 0; l < loads.size(); ++l) {
    const long idle = median_of(service[l], &Figures::idle);
    const long peak = median_of(service[l], &Figures::peak);
    const long after = median_of(service[l], &Figures::after);
    std::printf("%-44s %8.1f %8.1f %8.1f %8.1f %8.1f", loads[l].name.c_str(), Mb(idle), Mb(peak),
                Mb(after), Mb(after - idle), Mb(idle) + 20.0);
    if (o.nginx) {
      const long n_idle = median_of(nginx[l], &Figures::idle);
      const long n_after = median_of(nginx[l], &Figures::after);
      std::printf(" | %8.1f %8.1f %8.1f %8.1f", Mb(n_idle), Mb(median_of(nginx[l], &Figures::peak)),
                  Mb(n_after), Mb(n_after - n_idle));
    }
    std::printf("\n");
  }
  std::printf(
      "service idle: signed in %.1f MB, with the list stored %.1f MB, after the last load %.1f "
      "MB\n",
      Mb(Median(started)), Mb(median_of(service.front(), &Figures::idle)),
      Mb(median_of(service.back(), &Figures::after)));
  std::printf("(after: %ld s after the load ended; nginx: master and workers summed)\n",
              o.after_seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return Run(Parse(argc, argv));
}
