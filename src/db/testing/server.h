// Test helpers that reach the test database server directly, beside the
// store's session: the server's address, fresh database names, and reads
// and writes of documents given as extended JSON text, so that tests of
// other modules never need the database driver.
// Each call uses a client of its own: safe for concurrent use.
#pragma once

#include <map>
#include <string>

#include "apperrors/status.h"

namespace db::testing {

// The mongodb:// URI of the test server (LV_TEST_MONGODB_URI), or empty
// when it is not set.
std::string ServerUri();

// `prefix`, an underscore and a random number: a database no other test
// uses.
std::string FreshDatabaseName(const char* prefix);

// Drops the database `name` of the server at `uri`. Best effort: a failure
// is ignored, since it comes only as a test ends.
void DropDatabase(const std::string& uri, const std::string& name);

// Inserts the document written as extended JSON `json` into `collection`
// of `database`. InvalidArgument for text that is no document; Internal
// for a failed write.
apperrors::Status InsertJson(const std::string& uri, const std::string& database,
                             const std::string& collection, const std::string& json);

// The first document of `collection` that matches `filter` (extended
// JSON), as relaxed extended JSON; empty text when none matches.
apperrors::Result<std::string> FindOneJson(const std::string& uri, const std::string& database,
                                           const std::string& collection,
                                           const std::string& filter);

// The indexes of `collection` as the server lists them: name -> unique.
apperrors::Result<std::map<std::string, bool>> IndexesOf(const std::string& uri,
                                                         const std::string& database,
                                                         const std::string& collection);

}  // namespace db::testing
