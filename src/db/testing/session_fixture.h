// Test fixture of the store: a session on the test server with a database
// of its own per test (dropped afterwards) that captures the log lines
// written and the commands sent meanwhile, and documents written as JSON
// text.
// Each fixture belongs to one test; the session is process-wide, so one
// fixture runs at a time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "concurrency/mutex.h"
#include "db/db.h"
#include "db/testing/server.h"
#include "logging/log.h"
#include "logging/testing/captured_log.h"

namespace db::testing {

// Relaxed extended JSON to a document (integers become int32 when they
// fit). Text that is no document fails the test and gives an empty one.
Document J(const std::string& text);

// The commands a session sent, as the client reported them; safe for
// concurrent use (commands come from whichever task sends them).
class SentCommandLog {
 public:
  void Add(const SentCommand& command) {
    concurrency::MutexLock lock(mu_);
    sent_.push_back(command);
  }
  // The commands sent since the last call, oldest first.
  std::vector<SentCommand> Take() {
    concurrency::MutexLock lock(mu_);
    return std::exchange(sent_, {});
  }

 private:
  concurrency::Mutex mu_;
  std::vector<SentCommand> sent_ GUARDED_BY(mu_);
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uri_ = ServerUri();
    ASSERT_FALSE(uri_.empty()) << "LV_TEST_MONGODB_URI is not set: start a database server "
                                  "(scripts/lib.sh start_dbserver) and export its mongodb:// URI";
    database_ = FreshDatabaseName("dbtest");
    // The session may outlive the fixture while a task still holds a
    // connection, so the log is shared.
    ASSERT_TRUE(InitializeSessionForTesting({UriWithOptions(), database_},
                                            [log = sent_](const SentCommand& c) { log->Add(c); })
                    .ok());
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

  // The commands sent to the server since the last call, oldest first.
  std::vector<SentCommand> TakeSentCommands() { return sent_->Take(); }

  std::string uri_;
  std::string database_;
  logging::testing::CapturedLog log_;
  std::shared_ptr<SentCommandLog> sent_ = std::make_shared<SentCommandLog>();
};

}  // namespace db::testing
