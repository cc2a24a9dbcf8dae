// The cloud side of a process test: the fake cloud service, holding one
// coach's account, the team's reference data and the storage credentials,
// and moto as S3, both listening inside a program's network namespace; the
// environment that points the program at them; and small helpers the
// cloud-mode process tests share.
// Not safe for concurrent use; one per test (the peers themselves are).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "main/testing/service_instance.h"
#include "repos/api/testing/fake_remote.h"
#include "services/testing/s3_peer.h"

namespace main_testing {

inline constexpr char kDesktopBase[] = "http://127.0.0.1:13060";
inline constexpr char kCoach[] = "coach@team.example";
inline constexpr char kPassword[] = "Secret-1";
inline constexpr char kTeamGuid[] = "tigers-guid";
inline constexpr int64_t kTeamId = 40;
inline constexpr int64_t kGameType = 31;
inline constexpr char kImageBucket[] = "road-images";
inline constexpr char kVideoBucket[] = "road-videos";

// Gives the fake cloud the coach's account (kCoach, kPassword, team
// kTeamId) and the team's reference data.
void SeedCoachAndTeam(repos::api::testing::FakeRemote& cloud);

class CloudPeers {
 public:
  // Starts both peers inside `service`'s namespace; ok() tells whether
  // they stand.
  explicit CloudPeers(ServiceInstance& service);
  ~CloudPeers();
  CloudPeers(const CloudPeers&) = delete;
  CloudPeers& operator=(const CloudPeers&) = delete;

  bool ok() const { return s3_->ok(); }
  std::string error() const { return s3_->error(); }
  repos::api::testing::FakeRemote& cloud() { return *cloud_; }
  // The variables that send the program's cloud calls and S3 uploads here.
  std::map<std::string, std::string> ProgramEnv() const;
  std::optional<std::string> S3Object(const std::string& bucket, const std::string& key);
  // Signs the coach in on the desktop API; the token, "" when refused.
  std::string SignIn();

 private:
  ServiceInstance& service_;
  std::unique_ptr<repos::api::testing::FakeRemote> cloud_;
  std::unique_ptr<services::testing::S3Peer> s3_;
};

// Starts the program (again) with `env` and waits, up to `bound` for each,
// for its new port file and for its desktop API to answer; a failure carries the
// program's standard error.
apperrors::Status StartAndAwaitDesktop(ServiceInstance& service,
                                       const std::map<std::string, std::string>& env,
                                       std::chrono::milliseconds bound);
// Writes the program's standard error and what the cloud received to the
// test's standard error, to tell where a failed test broke.
void PrintWhatWasSaid(ServiceInstance& service, repos::api::testing::FakeRemote& cloud);

// Polls `done` every 50 ms until it holds or `bound` has passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound);
// `n` reproducible pseudo-random bytes.
std::string RandomBytes(size_t n, unsigned seed);
// The whole file; "" when it cannot be read.
std::string ReadAll(const std::string& path);

}  // namespace main_testing
