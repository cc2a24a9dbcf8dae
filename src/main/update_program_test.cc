// The program update end to end on the testing program: a LAN client
// uploads a new build to the host, the host stores it as the update file
// its watcher watches, and the watcher reboots the machine once. The watched
// file sits in the test's root folder (LV_TEST_UPDATE_FILE), the wait before
// the reboot is shortened (LV_TEST_REBOOT_DELAY_MS), and `reboot` is a stub
// first on PATH that records its arguments: the real one never runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "main/testing/service_instance.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using main_testing::ServiceInstance;

constexpr auto kStartTimeout = 60s;
constexpr auto kBound = 30s;
constexpr char kLan[] = "https://127.0.0.1:1306";
constexpr char kBoundary[] = "----lv-program-update";

template <typename F>
bool Eventually(F done, std::chrono::milliseconds bound = kBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Long(int64_t v) { return R"({"$numberLong":")" + std::to_string(v) + R"("})"; }

// Team 12 signed in, in "lanserver" mode.
void SeedSignedInHost(ServiceInstance& service) {
  const std::string settings = nlohmann::json({{"modes", {{"selected", "lanserver"}}}}).dump();
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"sessions",
       R"({"email":"coach@example.com","token":"t","apitoken":"a","userid":)" + Long(7) + "}"},
      {"team_users", R"({"id":)" + Long(70) + R"(,"user_id":)" + Long(7) + R"(,"team_id":)" +
                         Long(12) + R"(,"role_id":)" + Long(3) + "}"},
      {"roles", R"({"id":)" + Long(3) + R"(,"name":"Coach","permissions":[]})"},
      {"teams", R"({"id":)" + Long(12) + R"(,"guid":"team-guid","rulesetid":)" + Long(2) + "}"},
      {"users_settings", R"({"team_id":)" + Long(12) + R"(,"settingsasstring":)" +
                             nlohmann::json(settings).dump() + "}"},
  };
  for (const auto& [collection, doc] : docs) {
    apperrors::Status status = service.InsertDocument(collection, doc);
    ASSERT_TRUE(status.ok()) << collection << ": " << status.message();
  }
}

std::string UpdateForm(const std::string& program) {
  std::string body;
  for (const auto& [name, value] : {std::pair{"new_version", "18.1"}, std::pair{"new_build", "1"},
                                    std::pair{"arch", "amd64"}}) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"\r\n\r\n" + value + "\r\n";
  }
  return body + "--" + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"lorvanta_headless\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         program + "\r\n--" + kBoundary + "--\r\n";
}

TEST(UpdateProgramTest, AnUploadedBuildRebootsTheHostOnceAndACopyOfTheRunningOneIsDeleted) {
  ServiceInstance service(main_testing::kTestingProgram);
  if (!service.ns().ok()) GTEST_FAIL() << "cannot make a network namespace (needs root)";
  ASSERT_TRUE(service.StartDatabase().ok());
  SeedSignedInHost(service);
  if (HasFatalFailure()) return;

  const std::string stubs = service.root() + "/stubs";
  const std::string calls = service.root() + "/reboot-calls";
  fs::create_directories(stubs);
  std::ofstream(stubs + "/reboot")
      << "#!/bin/sh\nprintf '%s [%s]\\n' \"$#\" \"$1\" >> " << calls << "\n";
  fs::permissions(stubs + "/reboot", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  const std::string update_file = service.root() + "/update/lorvanta_headless";
  const char* path = std::getenv("PATH");
  ASSERT_TRUE(service
                  .StartByName({{"LV_TEST_UPDATE_FILE", update_file},
                                {"LV_TEST_REBOOT_DELAY_MS", "300"},
                                {"PATH", stubs + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                                {"no_proxy", "*"},
                                {"NO_PROXY", "*"}})
                  .ok());
  ASSERT_TRUE(service.WaitForPortFile(kStartTimeout).ok()) << service.Stderr();
  ASSERT_TRUE(service.WaitForAnswer(std::string(kLan) + "/lan/version", kStartTimeout))
      << service.Stderr();

  // A copy of the very program running is redundant: deleted, no reboot.
  // It is placed whole, as by a rename: a watcher tick that read a copy
  // still being written would find it different.
  const std::string copy = service.root() + "/program-copy";
  fs::copy_file(service.root() + "/" + main_testing::kTestingProgram, copy);
  fs::rename(copy, update_file);
  EXPECT_TRUE(Eventually([&] { return !fs::exists(update_file); })) << service.Stderr();
  EXPECT_TRUE(service.running()) << "started by a bare name, it still finds its own file";

  std::string program(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 7 % 251);
  main_testing::HttpCall upload;
  upload.method = "POST";
  upload.url = std::string(kLan) + "/lan/app_update";
  upload.headers = {"TeamId: 12",
                    std::string("Content-Type: multipart/form-data; boundary=") + kBoundary};
  upload.body = UpdateForm(program);
  upload.ca_file = service.cert_file();
  upload.timeout = 30s;
  main_testing::HttpAnswer answer = service.Call(upload);
  EXPECT_EQ(201, answer.status) << answer.error << answer.body;
  EXPECT_EQ("{\"success\":\"The file saved successfully.\"}\n", answer.body);

  ASSERT_TRUE(Eventually([&] { return fs::exists(calls); })) << service.Stderr();
  EXPECT_TRUE(ReadAll(update_file) == program) << "stored whole for the machine's start-up";
  // A few more ticks of the watcher: the reboot ran once, with one empty
  // argument.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ("1 []\n", ReadAll(calls));
  const std::string log = service.Stderr() + service.Stdout();
  EXPECT_NE(std::string::npos, log.find("Triggering reboot for update...")) << log;
  EXPECT_NE(std::string::npos, log.find("Rebooting in 10 seconds...")) << log;
  EXPECT_TRUE(service.running());
}

}  // namespace
