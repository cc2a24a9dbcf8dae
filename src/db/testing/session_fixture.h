// Test fixture of the store: a session on the test server with a database
// of its own per test (dropped afterwards) that captures the log lines
// written meanwhile, and documents written as JSON text.
// Each fixture belongs to one test; the session is process-wide, so one
// fixture runs at a time.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/db.h"
#include "db/testing/server.h"
#include "logging/log.h"
#include "logging/testing/captured_log.h"

namespace db::testing {

// Relaxed extended JSON to a document (integers become int32 when they
// fit). Text that is no document fails the test and gives an empty one.
Document J(const std::string& text);

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uri_ = ServerUri();
    ASSERT_FALSE(uri_.empty()) << "LV_TEST_MONGODB_URI is not set: start a database server "
                                  "(scripts/lib.sh start_dbserver) and export its mongodb:// URI";
    database_ = FreshDatabaseName("dbtest");
    ASSERT_TRUE(InitializeSession({UriWithOptions(), database_}).ok());
    logging::SetOutputForTesting(log_.stream());
  }
  void TearDown() override {
    logging::SetOutputForTesting(nullptr);
    logging::SetLevel(logging::Level::kInfo);
    CloseSession();
    if (!uri_.empty()) DropDatabase(uri_, database_);
  }
  virtual std::string UriWithOptions() { return uri_; }

  // Tasks of the code under test may still be logging.
  std::string TakeLog() { return log_.Take(); }

  std::string uri_;
  std::string database_;
  logging::testing::CapturedLog log_;
};

}  // namespace db::testing
