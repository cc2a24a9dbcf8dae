#include "setup/environment/encryption_key.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "system_status/common/command_runner.h"

namespace setup::environment {
namespace {

using system_status::common::Command;
using system_status::common::RunCommand;

constexpr char kKey[] = "0123456789abcdef";

TEST(EncryptionKeyTest, TakenOutOfTheEnvironmentAndKept) {
  ::setenv(kEncryptionKeyVar, kKey, 1);
  TakeEncryptionKey();
  EXPECT_EQ(kKey, EncryptionKey());
  EXPECT_EQ(nullptr, std::getenv(kEncryptionKeyVar));
  // A later call without the variable keeps the key.
  TakeEncryptionKey();
  EXPECT_EQ(kKey, EncryptionKey());

  // A child started afterwards does not see it.
  Command c;
  c.program = "sh";
  c.args = {"-c", "printf '%s' \"${ENCRYPTION_KEY-unset}\""};
  auto r = RunCommand(c);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ("unset", r->output);
}

// Run as a child by the next test, with the key in its environment from
// the start: the key must be gone before main, also from the environment
// block that /proc shows.
TEST(EncryptionKeyTest, ChildTakenBeforeMain) {
  const char* want = std::getenv("LV_TEST_EXPECT_KEY");
  if (want == nullptr) GTEST_SKIP() << "runs as a child of TakenWhenTheProgramLoads";
  EXPECT_EQ(nullptr, std::getenv(kEncryptionKeyVar));
  EXPECT_EQ(want, EncryptionKey());
  std::ifstream environ_file("/proc/self/environ", std::ios::binary);
  std::stringstream all;
  all << environ_file.rdbuf();
  std::string block = all.str();
  // The expected-key variable itself holds the text once; nothing else may.
  size_t first = block.find(want);
  ASSERT_NE(std::string::npos, first);
  EXPECT_EQ(std::string::npos, block.find(want, first + 1));
}

TEST(EncryptionKeyTest, TakenWhenTheProgramLoads) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  Command c;
  c.program = "env";
  c.args = {std::string(kEncryptionKeyVar) + "=fedcba9876543210",
            "LV_TEST_EXPECT_KEY=fedcba9876543210", self,
            "--gtest_filter=EncryptionKeyTest.ChildTakenBeforeMain"};
  c.timeout = std::chrono::seconds(60);
  auto r = RunCommand(c);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(0, r->exit_status) << r->output;
  EXPECT_NE(std::string::npos, r->output.find("[  PASSED  ] 1 test")) << r->output;
}

}  // namespace
}  // namespace setup::environment
