// Test helpers for the db tests: the test server's URI, a fresh database
// per fixture (dropped afterwards) and documents written as JSON text.
#pragma once

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstdlib>
#include <random>
#include <string>

#include "db/bson_codec.h"
#include "db/db.h"
#include "logging/log.h"
#include "logging/testing/captured_log.h"

namespace db::testing {

inline std::string ServerUri() {
  const char* uri = std::getenv("LV_TEST_MONGODB_URI");
  return uri ? uri : "";
}

inline std::string FreshDatabaseName(const char* prefix) {
  std::random_device rd;
  return std::string(prefix) + "_" + std::to_string(rd()) + std::to_string(rd());
}

// Relaxed extended JSON to a document (integers become int32 when they fit).
inline Document J(const std::string& text) {
  bson_error_t error;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<ssize_t>(text.size()), &error);
  if (!b) {
    ADD_FAILURE() << "bad test JSON " << text << ": " << error.message;
    return {};
  }
  auto doc = internal::ReadDocument(b);
  bson_destroy(b);
  if (!doc.ok()) ADD_FAILURE() << doc.status().message();
  return doc.ok() ? *doc : Document{};
}

inline void DropDatabase(const std::string& uri, const std::string& name) {
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  if (!client) return;
  mongoc_database_t* db = mongoc_client_get_database(client, name.c_str());
  bson_error_t error;
  mongoc_database_drop(db, &error);
  mongoc_database_destroy(db);
  mongoc_client_destroy(client);
}

// A session on the test server with a database of its own; captures the
// log lines written meanwhile.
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
