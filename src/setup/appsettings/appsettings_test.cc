#include "setup/appsettings/appsettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "logging/log.h"

namespace setup::appsettings {
namespace {

// An in-memory settings store that can fail its reads or writes.
class FakeStore : public AppSettingsStore {
 public:
  apperrors::Result<std::string> GetAppSetting(const std::string& name) override {
    if (read_error) return *read_error;
    auto it = values.find(name);
    if (it == values.end()) return apperrors::Status::NotFound("record not found");
    return it->second;
  }
  apperrors::Status SetAppSetting(const std::string& name, const std::string& value) override {
    ++writes;
    if (write_error) return *write_error;
    values[name] = value;
    return apperrors::Status::Ok();
  }
  std::map<std::string, std::string> values;
  std::optional<apperrors::Status> read_error, write_error;
  int writes = 0;
};

class HostIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ENV_HOSTGUID");
    ResetSystemIdentifierForTesting();
    logging::SetOutputForTesting(&log_);
  }
  void TearDown() override {
    logging::SetOutputForTesting(nullptr);
    ResetSystemIdentifierForTesting();
  }
  // The kept host GUID; it never reaches the environment.
  static std::string Exported() {
    EXPECT_EQ(std::getenv("ENV_HOSTGUID"), nullptr) << "written to the environment";
    return HostGuid();
  }
  std::string NextGuid() { return "guid-" + std::to_string(++made_); }
  std::ostringstream log_;
  int made_ = 0;
};

TEST_F(HostIdentityTest, KeepsTheStoredGuidOrMakesAndStoresOne) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<apperrors::Status> read_error;
    std::string want_guid;
    int want_writes;
  };
  const Case cases[] = {
      {"stored", "a-stored-guid", std::nullopt, "a-stored-guid", 0},
      {"fresh machine", std::nullopt, std::nullopt, "guid-1", 1},
      {"empty value", "", std::nullopt, "guid-1", 1},
      {"read failure", "ignored", apperrors::Status::Unavailable("db down"), "guid-1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    made_ = 0;
    FakeStore store;
    if (c.stored) store.values[kHostGuidSetting] = *c.stored;
    store.read_error = c.read_error;
    SetupSystemIdentifier(store, [&] { return NextGuid(); });
    EXPECT_EQ(c.want_guid, Exported());
    EXPECT_EQ(c.want_writes, store.writes);
    if (c.want_writes > 0 && !c.read_error) {
      EXPECT_EQ(c.want_guid, store.values[kHostGuidSetting]);
    }
    EXPECT_EQ(c.want_guid, GetSystemIdentifier());
  }
  EXPECT_EQ("", log_.str());
}

TEST_F(HostIdentityTest, NextStartExportsTheSameGuid) {
  FakeStore store;
  SetupSystemIdentifier(store, [&] { return NextGuid(); });
  ResetSystemIdentifierForTesting();
  SetupSystemIdentifier(store, [&] { return NextGuid(); });
  EXPECT_EQ("guid-1", Exported());
  EXPECT_EQ(1, store.writes);
}

TEST_F(HostIdentityTest, StoreFailureIsLoggedAndTheNewGuidUsed) {
  FakeStore store;
  store.write_error = apperrors::Status::Internal("disk full");
  SetupSystemIdentifier(store, [&] { return NextGuid(); });
  EXPECT_EQ("guid-1", Exported());
  EXPECT_NE(std::string::npos,
            log_.str().find("level=error msg=\"Error setting host guid disk full\" \n"))
      << log_.str();
}

// The environment's value, for a process started with one, counts until
// start-up has kept the stored GUID, which then wins.
TEST_F(HostIdentityTest, AnIdentityFromTheEnvironmentCountsUntilStartUpKeepsOne) {
  ::setenv("ENV_HOSTGUID", "from-the-environment", 1);
  EXPECT_EQ("from-the-environment", HostGuid());
  FakeStore store;
  store.values[kHostGuidSetting] = "a-stored-guid";
  SetupSystemIdentifier(store, [&] { return NextGuid(); });
  EXPECT_EQ("a-stored-guid", GetSystemIdentifier());
  EXPECT_STREQ("from-the-environment", std::getenv("ENV_HOSTGUID"));
  ::unsetenv("ENV_HOSTGUID");
}

TEST_F(HostIdentityTest, ReadingBeforeSetUpWarnsAndGivesEmpty) {
  EXPECT_EQ("", GetSystemIdentifier());
  EXPECT_NE(std::string::npos,
            log_.str().find("level=warning msg=\"WARNING: An attempt to get the host guid failed. "
                            "Ensure that SetupSystemIdentifier is called before is it accessed "
                            "using GetSystemIdentifier()\" \n"))
      << log_.str();
}

}  // namespace
}  // namespace setup::appsettings
