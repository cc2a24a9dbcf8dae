// Test helpers for the events and plays repositories: a fresh database per
// fixture on the test server, the plays' unique guid index, and a context
// whose revision and signed-in team the test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/testing/session_fixture.h"
#include "repos/db/repo_context.h"

namespace repos::db::testing {

class RepoTest : public ::db::testing::SessionTest {
 protected:
  void SetUp() override {
    ::db::testing::SessionTest::SetUp();
    if (HasFatalFailure()) return;
    // The store's indexes make play GUIDs unique.
    ::db::CreateIndex("plays", {"guid"}, true);
  }

  RepoContext Context() {
    return RepoContext{.current_revision = [this] { return revision_.load(); },
                       .signed_in_team_id = [this] { return team_id_.load(); }};
  }

  // The stored documents of a collection matching `selector`, raw.
  std::vector<bsondoc::Document> Raw(const char* collection, const bsondoc::Document& selector) {
    std::vector<bsondoc::Document> docs;
    EXPECT_TRUE(::db::Find(collection, selector, &docs).ok());
    return docs;
  }
  bsondoc::Document RawOne(const char* collection, const std::string& guid) {
    auto docs = Raw(collection, bsondoc::Document{{"guid", bsondoc::Value(guid)}});
    EXPECT_EQ(docs.size(), 1u) << guid;
    return docs.empty() ? bsondoc::Document{} : docs[0];
  }

  std::atomic<double> revision_{7};
  std::atomic<int64_t> team_id_{12};
};

}  // namespace repos::db::testing
