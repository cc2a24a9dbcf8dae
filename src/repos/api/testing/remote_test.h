// Test fixture of the remote repositories: a fresh database per test, the
// online status set online, the mode and profile chosen by the test, one
// fake cloud service for the whole test program (the configured base
// address is read once) and a fake LAN host per test, reached with the
// deployed LAN certificate.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/api.h"
#include "api/client_setups.h"
#include "api/process_state.h"
#include "api/testing/fake_peer.h"
#include "repos/api/online_status.h"
#include "repos/api/testing/fake_remote.h"
#include "repos/db/testing/repo_test.h"

namespace repos::api::testing {

inline FakeRemote* cloud = nullptr;

class CloudEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    cloud = new FakeRemote(FakeRemote::Kind::kCloud);
    ::setenv("LORVANTA_API_URL", (cloud->base_url() + "/").c_str(), 1);
  }
  void TearDown() override {
    delete cloud;
    cloud = nullptr;
  }
};

class RemoteRepoTest : public repos::db::testing::RepoTest {
 protected:
  static constexpr int64_t kTeam = 12;

  void SetUp() override {
    RepoTest::SetUp();
    if (HasFatalFailure()) return;
    cloud->Reset();
    cert_dir_ = std::make_unique<::api::testing::DeployedCertificateDir>();
    lan_ = std::make_unique<FakeRemote>(FakeRemote::Kind::kLanHost);
    InitOnlineStatusManager();
    testing::ResetOnlineStatus();
    SetOnline(true);
    Use(::api::AppMode::kCloud);
  }
  void TearDown() override {
    ::api::SetProcessState({});
    ::api::testing::RestoreClientSetups();
    ::api::testing::ResetKeptClients();
    lan_.reset();
    cert_dir_.reset();
    RepoTest::TearDown();
  }

  void SetOnline(bool online) {
    if (!online) {
      testing::ResetOnlineStatus();
      return;
    }
    OnlineStatus().UpdateOnlineStatus(true);
    testing::DrainOnlineStatus();
    ASSERT_TRUE(OnlineStatus().IsOnline());
  }

  void Use(::api::AppMode mode) {
    mode_ = mode;
    ::api::ProcessState state;
    state.profile = [] {
      return ::api::Profile{"coach@team.example", "api-token", kTeam, 0, "tg"};
    };
    state.mode = [mode] { return mode; };
    const uint16_t port = lan_->port();
    state.lan_host = [port] { return ::api::LanHost{"127.0.0.1", port}; };
    ::api::SetProcessState(std::move(state));
  }

  // The LAN host client gives up after 300 ms instead of 5 s, so that a
  // host that never answers fails the request quickly.
  void ShortenLanTimeouts() {
    ::api::TransportOptions shortened = ::api::OptionsFor(::api::ClientSetup::kLanHost);
    shortened.overall_timeout = std::chrono::milliseconds(300);
    ::api::testing::OverrideClientSetup(::api::ClientSetup::kLanHost, shortened);
    ::api::testing::ResetKeptClients();
  }

  // The party that the current mode talks to.
  FakeRemote& remote() { return mode_ == ::api::AppMode::kCloud ? *cloud : *lan_; }

  ::api::AppMode mode_ = ::api::AppMode::kCloud;
  std::unique_ptr<::api::testing::DeployedCertificateDir> cert_dir_;
  std::unique_ptr<FakeRemote> lan_;
};

}  // namespace repos::api::testing
