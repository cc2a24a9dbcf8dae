// Runs the built program as a real process for integration tests, inside a
// network namespace of its own: its loopback, its own in-memory database
// server on 127.0.0.1:27017 and its fixed ports never meet another test's
// or a developer's running service. The root folder is a temporary folder
// holding the program, "web", "config/cert.crt", "config/key.key" and the
// status scripts; it is also the working directory.
// Not safe for concurrent use; one instance per test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apperrors/status.h"

namespace main_testing {

// A network namespace with its loopback up, removed on destruction.
class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  // Runs `fn` on a thread that has joined the namespace, and waits for it.
  void Run(const std::function<void()>& fn) const;

 private:
  std::string name_;
  bool ok_ = false;
};

struct HttpAnswer {
  long status = 0;  // 0 when no answer came
  std::string error;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string Header(const std::string& lower_name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::string ca_file;  // for https: trust only this certificate
  std::chrono::milliseconds timeout{5000};
};

// The program started: the release build, or the testing build that also
// reads LV_TEST_TIMINGS (testing/test_timings.h).
inline constexpr char kReleaseProgram[] = "lorvanta_headless";
inline constexpr char kTestingProgram[] = "lorvanta_headless_testing";

class ServiceInstance {
 public:
  explicit ServiceInstance(std::string program = kReleaseProgram);
  ~ServiceInstance();

  const std::string& root() const { return root_; }
  NetNamespace& ns() { return ns_; }

  // Leaves out the LAN certificate or key before Start.
  void RemoveCertificate();
  // Starts the namespace's database server and waits until it answers. It
  // keeps its data in memory, or with `on_disk` in a file of the root
  // folder that outlives StopDatabase (the next start reads it back).
  // `max_heap` is the server's Java heap bound ("-Xmx" form: "256m", "4g").
  apperrors::Status StartDatabase(bool on_disk = false, const std::string& max_heap = "256m");
  // Ends the database server as its operator would (SIGTERM: it closes its
  // file) and waits for it; calls into it are then refused.
  void StopDatabase();
  // Ends the database server at once (SIGKILL, as a crash or an
  // out-of-memory kill would) and waits for it; its file keeps only what
  // the server had written there.
  void KillDatabase();
  // Writes one document (canonical extended JSON) into `collection` of the
  // program's database, through a client made inside the namespace.
  apperrors::Status InsertDocument(const std::string& collection, const std::string& json);
  // The first document of `collection` matching `filter` (extended JSON),
  // as relaxed extended JSON; "" when none matches.
  apperrors::Result<std::string> FindDocument(const std::string& collection,
                                              const std::string& filter);
  // Starts the program with `env` added to its environment.
  apperrors::Status Start(const std::map<std::string, std::string>& env = {});
  // The same, the program started by its bare name, found through PATH,
  // which then begins with the root folder (as a program installed on PATH
  // runs): its command line names no file.
  apperrors::Status StartByName(std::map<std::string, std::string> env = {});
  // Waits for the port file; returns its text.
  apperrors::Result<std::string> WaitForPortFile(std::chrono::milliseconds timeout);
  // Waits for `url` to answer at all.
  bool WaitForAnswer(const std::string& url, std::chrono::milliseconds timeout);
  // Waits for the process to end; its exit status, or nullopt on time-out.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  // Stops the program (SIGKILL: the service handles no signals).
  void Kill();
  bool running();
  // The running program's process id (-1 before Start).
  pid_t pid() const { return program_pid_; }
  // Stops and resumes the database server's process: calls into it wait
  // without an answer until it resumes.
  void PauseDatabase();
  void ResumeDatabase();

  HttpAnswer Call(const HttpCall& call);
  HttpAnswer Get(const std::string& url, std::vector<std::string> headers = {});

  std::string Stdout() const;
  std::string Stderr() const;
  std::string cert_file() const { return root_ + "/config/cert.crt"; }

 private:
  pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& out_file, const std::string& err_file);

  NetNamespace ns_;
  std::string program_;
  std::string root_;
  pid_t program_pid_ = -1;
  pid_t db_pid_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace main_testing
