#include "main/testing/service_instance.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/testing/server.h"

#ifndef LV_SOURCE_DIR
#error "LV_SOURCE_DIR must name the source tree"
#endif
#ifndef LV_BINARY_DIR
#error "LV_BINARY_DIR must name the build tree"
#endif

namespace main_testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Forks and execs argv with standard output and error discarded, then waits for it. Returns its
// exit code, or -1 when the fork or wait failed or the child ended by a signal; a command that
// cannot be executed yields 127.
int RunQuiet(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execvp searches PATH, so "ip" and "openssl" are found by name. _exit skips the atexit
    // handlers and stdio buffers the child inherited from the parent.
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The whole file as bytes; "" when it cannot be opened, since a failed stream contributes nothing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// curl write callback: appends each chunk to the string given as WRITEDATA. Returning the full
// size tells curl every byte was taken; any other count aborts the transfer.
size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// curl header callback, once per line; the status line and the blank closing line have no colon
// and are skipped. Names are lowercased for Header, e.g. "Content-Type: text/html\r\n" is stored
// as "content-type" -> "text/html". The multimap keeps repeated headers.
size_t CollectHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::multimap<std::string, std::string>*>(user);
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    headers->emplace(name, value);
  }
  return size * n;
}

bool CanConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

NetNamespace::NetNamespace() {
  static std::atomic<int> counter{0};
  name_ = "lvt" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  ok_ = RunQuiet({"ip", "netns", "add", name_}) == 0 &&
        RunQuiet({"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"}) == 0;
}

NetNamespace::~NetNamespace() { RunQuiet({"ip", "netns", "del", name_}); }

// fn runs on a new thread that joins the namespace, so its sockets live there while the caller's
// thread stays put. The join lets fn capture by reference. When the namespace cannot be joined fn
// never runs, which is why callers preset their result to an error.
void NetNamespace::Run(const std::function<void()>& fn) const {
  std::thread t([&] {
    int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    fn();
  });
  t.join();
}

// Expects a lowercase name, as CollectHeader stores them; with repeated headers one of them is
// returned.
std::string HttpAnswer::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

ServiceInstance::ServiceInstance(std::string program) : program_(std::move(program)) {
  char tmpl[] = "/tmp/lv-service-XXXXXX";
  // mkdtemp fills in the XXXXXX in place; the instance's folders and files all hang off this root.
  root_ = mkdtemp(tmpl);
  fs::create_directories(root_ + "/config");
  // The assets are copied because Spawn runs the program from root_, where it finds them by
  // relative path.
  fs::copy(std::string(LV_SOURCE_DIR) + "/web", root_ + "/web", fs::copy_options::recursive);
  fs::create_directories(root_ + "/system_status");
  fs::copy(std::string(LV_SOURCE_DIR) + "/system_status", root_ + "/system_status",
           fs::copy_options::recursive);
  // A link where the folders share a file system: many instances at once
  // would otherwise hold a copy of the program each.
  const std::string built = std::string(LV_BINARY_DIR) + "/" + program_;
  // A hard link fails across file systems, and then the program is copied instead.
  std::error_code linked;
  fs::create_hard_link(built, root_ + "/" + program_, linked);
  if (linked) fs::copy_file(built, root_ + "/" + program_);
  RunQuiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
            root_ + "/config/key.key", "-out", root_ + "/config/cert.crt"});
}

// Kills and reaps the program, then the database, so neither is left a zombie; removal errors are
// ignored.
ServiceInstance::~ServiceInstance() {
  Kill();
  if (db_pid_ > 0) {
    kill(db_pid_, SIGKILL);
    waitpid(db_pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Only the certificate goes; the key stays in config.
void ServiceInstance::RemoveCertificate() {
  std::error_code ec;
  fs::remove(root_ + "/config/cert.crt", ec);
}

// The namespace is opened before fork, so that failure shows as -1 here. Exit 126 (namespace or
// folder not entered) and 127 (exec failed) show only through waitpid, so a pid does not mean the
// program started.
pid_t ServiceInstance::Spawn(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env,
                             const std::string& out_file, const std::string& err_file) {
  int ns_fd = open(("/run/netns/" + ns_.name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd < 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
    if (chdir(root_.c_str()) != 0) _exit(126);
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // env is laid over the inherited environment; SIGPIPE goes back to default in case the test
    // process ignores it.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    signal(SIGPIPE, SIG_DFL);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Only the parent's descriptor needs closing; O_CLOEXEC closed the child's at exec.
  close(ns_fd);
  return pid;
}

// SIGSTOP freezes the server with its sockets open, so clients time out instead of being refused;
// ResumeDatabase continues it.
void ServiceInstance::PauseDatabase() {
  if (db_pid_ > 0) kill(db_pid_, SIGSTOP);
}

void ServiceInstance::ResumeDatabase() {
  if (db_pid_ > 0) kill(db_pid_, SIGCONT);
}

// SIGTERM, then waits until the server has ended; -1 makes later stop, pause and kill calls
// no-ops.
void ServiceInstance::StopDatabase() {
  if (db_pid_ <= 0) return;
  kill(db_pid_, SIGTERM);
  waitpid(db_pid_, nullptr, 0);
  db_pid_ = -1;
}

void ServiceInstance::KillDatabase() {
  if (db_pid_ <= 0) return;
  kill(db_pid_, SIGKILL);
  waitpid(db_pid_, nullptr, 0);
  db_pid_ = -1;
}

apperrors::Status ServiceInstance::StartDatabase(bool on_disk, const std::string& max_heap) {
  if (!ns_.ok()) return apperrors::Status::Internal("no network namespace (tests need root)");
  std::string dir = std::string(LV_SOURCE_DIR) + "/.cache/dbserver";
  const std::string file = on_disk ? root_ + "/db.h2" : "";
  // Port 27017 is inside the instance's namespace, so every instance uses it without clashing.
  db_pid_ = Spawn({"java", "-Xmx" + max_heap, "-cp", dir + "/lib/*:" + dir, "DbServer", "127.0.0.1",
                   "27017", file},
                  {}, root_ + "/db.out", root_ + "/db.err");
  if (db_pid_ < 0) return apperrors::Status::Internal("cannot start the database server");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Probes every 100 ms for up to 60 s.
  while (std::chrono::steady_clock::now() < deadline) {
    bool up = false;
    ns_.Run([&] { up = CanConnect(27017); });
    if (up) return apperrors::Status::Ok();
    // A server that ended will never answer: say how it ended at once.
    int status = 0;
    // WNOHANG reaps a server that already ended without blocking on one still starting.
    if (waitpid(db_pid_, &status, WNOHANG) == db_pid_) {
      db_pid_ = -1;
      return apperrors::Status::Internal(
          "database server ended (" +
          (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                             : "signal " + std::to_string(WTERMSIG(status))) +
          ") before it answered: " + ReadFile(root_ + "/db.out") + ReadFile(root_ + "/db.err"));
    }
    std::this_thread::sleep_for(100ms);
  }
  return apperrors::Status::DeadlineExceeded(
      "database server did not answer: " + ReadFile(root_ + "/db.out") +
      ReadFile(root_ + "/db.err"));
}

namespace {

// The program's database, as its configuration names it, on the
// namespace's database server.
constexpr char kProgramDatabase[] = "lorvanta";
// serverSelectionTimeoutMS bounds how long each database call waits for an unreachable server.
constexpr char kProgramDatabaseUri[] = "mongodb://127.0.0.1:27017/?serverSelectionTimeoutMS=10000";

}  // namespace

// The client is made and used on a task inside the namespace, so that its
// sockets live there.
apperrors::Status ServiceInstance::InsertDocument(const std::string& collection,
                                                  const std::string& json) {
  // Preset because Run skips the lambda when the namespace cannot be joined.
  apperrors::Status status = apperrors::Status::Internal("namespace not joined");
  ns_.Run([&] {
    status = db::testing::InsertJson(kProgramDatabaseUri, kProgramDatabase, collection, json);
  });
  return status;
}

apperrors::Result<std::string> ServiceInstance::FindDocument(const std::string& collection,
                                                             const std::string& filter) {
  apperrors::Result<std::string> found = apperrors::Status::Internal("namespace not joined");
  ns_.Run([&] {
    found = db::testing::FindOneJson(kProgramDatabaseUri, kProgramDatabase, collection, filter);
  });
  return found;
}

apperrors::Status ServiceInstance::Start(const std::map<std::string, std::string>& env) {
  // Cleared so an earlier run's status is not reported for this one.
  exit_status_.reset();
  program_pid_ = Spawn({"./" + program_}, env, root_ + "/stdout.log", root_ + "/stderr.log");
  return program_pid_ > 0 ? apperrors::Status::Ok()
                          : apperrors::Status::Internal("cannot start the program");
}

// Runs the program by name through PATH with root_ first, e.g. inherited "/usr/bin:/bin" becomes
// "<root>:/usr/bin:/bin". env is taken by value, so the caller's map is unchanged.
apperrors::Status ServiceInstance::StartByName(std::map<std::string, std::string> env) {
  exit_status_.reset();
  std::string& path = env["PATH"];
  if (path.empty()) {
    const char* inherited = std::getenv("PATH");
    path = inherited != nullptr ? inherited : "/usr/bin:/bin";
  }
  path = root_ + ":" + path;
  program_pid_ = Spawn({program_}, env, root_ + "/stdout.log", root_ + "/stderr.log");
  return program_pid_ > 0 ? apperrors::Status::Ok()
                          : apperrors::Status::Internal("cannot start the program");
}

// Polls config/running.port every 20 ms and returns its text as read, untrimmed. It fails early,
// with the program's standard error, once the program has ended.
apperrors::Result<std::string> ServiceInstance::WaitForPortFile(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string path = root_ + "/config/running.port";
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) {
      std::string text = ReadFile(path);
      if (!text.empty()) return text;
    }
    if (!running()) return apperrors::Status::Internal("program ended: " + Stderr());
    std::this_thread::sleep_for(20ms);
  }
  return apperrors::Status::DeadlineExceeded("no port file");
}

// Any HTTP status, even 500, counts as an answer; status 0 means refused, TLS failure or timeout.
// Each try may take up to 1 s, so the deadline can be overrun by about that.
bool ServiceInstance::WaitForAnswer(const std::string& url, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    HttpCall call;
    call.url = url;
    call.ca_file = cert_file();
    call.timeout = 1000ms;
    if (Call(call).status != 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Exit code, or 128 plus the signal number (SIGKILL gives 137). nullopt while still running at the
// deadline or when no program was started.
std::optional<int> ServiceInstance::WaitForExit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (program_pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(program_pid_, &status, WNOHANG);
    if (r == program_pid_) {
      program_pid_ = -1;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Not const because it reaps an ended program and records its status for WaitForExit.
bool ServiceInstance::running() {
  if (program_pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(program_pid_, &status, WNOHANG);
  if (r == program_pid_) {
    program_pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

void ServiceInstance::Kill() {
  if (program_pid_ > 0) {
    kill(program_pid_, SIGKILL);
    waitpid(program_pid_, nullptr, 0);
    program_pid_ = -1;
  }
}

// Status stays 0 when curl cannot be made, and 0 with error text when the transfer fails.
HttpAnswer ServiceInstance::Call(const HttpCall& call) {
  HttpAnswer answer;
  ns_.Run([&] {
    CURL* curl = curl_easy_init();
    if (!curl) return;
    curl_slist* headers = nullptr;
    for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    // HEAD needs NOBODY too, or curl would wait for a body that never comes.
    if (call.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (!call.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
    // NOSIGNAL because this runs on a thread; NOPROXY "*" ignores proxy settings from the
    // environment.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (!call.ca_file.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, call.ca_file.c_str());
      // Clearing CAPATH leaves ca_file as the only trust source.
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    } else {
      answer.error = curl_easy_strerror(rc);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  });
  return answer;
}

HttpAnswer ServiceInstance::Get(const std::string& url, std::vector<std::string> headers) {
  HttpCall call;
  call.url = url;
  call.headers = std::move(headers);
  call.ca_file = cert_file();
  return Call(call);
}

std::string ServiceInstance::Stdout() const { return ReadFile(root_ + "/stdout.log"); }
std::string ServiceInstance::Stderr() const { return ReadFile(root_ + "/stderr.log"); }

}  // namespace main_testing
