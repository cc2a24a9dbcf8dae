/*
 * Lets tests reach the test database server directly, outside the store's session. Each helper
 * that talks to the server makes a client of its own, runs one request and destroys the client
 * before returning, so calls share no state; InsertJson, FindOneJson and IndexesOf go through
 * WithCollection for this. Documents go in and out as extended JSON text parsed or written by
 * libbson. Driver failures become Status values: InvalidArgument for a bad URI or bad text,
 * Internal for a failed request.
 */
#include "db/testing/server.h"

#include <mongoc/mongoc.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>

namespace db::testing {
namespace {

// Runs `fn` with `collection` of a client of its own.
apperrors::Status WithCollection(const std::string& uri, const std::string& database,
                                 const std::string& collection,
                                 const std::function<apperrors::Status(mongoc_collection_t*)>& fn) {
  // The driver has to be initialized before a client is made; doing it here lets the helpers run
  // with no other setup.
  mongoc_init();
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  // A null client means the URI could not be parsed; no server is contacted yet, so an unreachable
  // server shows up later as a failure inside `fn`.
  if (client == nullptr) return apperrors::Status::InvalidArgument("bad database URI " + uri);
  mongoc_collection_t* c =
      mongoc_client_get_collection(client, database.c_str(), collection.c_str());
  // `fn` runs while the collection and client are still alive, and its status is returned
  // unchanged once both are destroyed.
  apperrors::Status status = fn(c);
  mongoc_collection_destroy(c);
  mongoc_client_destroy(client);
  return status;
}

}  // namespace

std::string ServerUri() {
  const char* uri = std::getenv("LV_TEST_MONGODB_URI");
  return uri ? uri : "";
}

std::string FreshDatabaseName(const char* prefix) {
  std::random_device rd;
  // Two draws are written one after the other, e.g. prefix "dbtest" with draws 12 and 345 gives
  // "dbtest_12345".
  return std::string(prefix) + "_" + std::to_string(rd()) + std::to_string(rd());
}

void DropDatabase(const std::string& uri, const std::string& name) {
  mongoc_init();
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  if (!client) return;
  mongoc_database_t* db = mongoc_client_get_database(client, name.c_str());
  bson_error_t error;
  mongoc_database_drop(db, &error);
  mongoc_database_destroy(db);
  mongoc_client_destroy(client);
}

apperrors::Status InsertJson(const std::string& uri, const std::string& database,
                             const std::string& collection, const std::string& json) {
  return WithCollection(uri, database, collection, [&](mongoc_collection_t* c) {
    bson_error_t error;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                     static_cast<ssize_t>(json.size()), &error);
    // Text that is not a JSON document fails here, before any write is tried, with libbson's
    // message.
    if (doc == nullptr) return apperrors::Status::InvalidArgument(error.message);
    const bool ok = mongoc_collection_insert_one(c, doc, nullptr, nullptr, &error);
    bson_destroy(doc);
    return ok ? apperrors::Status::Ok() : apperrors::Status::Internal(error.message);
  });
}

apperrors::Result<std::string> FindOneJson(const std::string& uri, const std::string& database,
                                           const std::string& collection,
                                           const std::string& filter) {
  std::string found;
  apperrors::Status status = WithCollection(uri, database, collection, [&](mongoc_collection_t* c) {
    bson_error_t error;
    bson_t* query = bson_new_from_json(reinterpret_cast<const uint8_t*>(filter.data()),
                                       static_cast<ssize_t>(filter.size()), &error);
    if (query == nullptr) return apperrors::Status::InvalidArgument(error.message);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, query, nullptr, nullptr);
    const bson_t* doc = nullptr;
    // Only the first match is read; with none, `found` stays empty and the status is Ok, so
    // callers tell a miss from a failure by the status.
    if (mongoc_cursor_next(cursor, &doc)) {
      char* text = bson_as_relaxed_extended_json(doc, nullptr);
      found = text;
      bson_free(text);
    }
    // A false from mongoc_cursor_next means either the end of the results or a failure, so the
    // cursor's error is checked separately.
    const bool failed = mongoc_cursor_error(cursor, &error);
    mongoc_cursor_destroy(cursor);
    bson_destroy(query);
    return failed ? apperrors::Status::Internal(error.message) : apperrors::Status::Ok();
  });
  if (!status.ok()) return status;
  return found;
}

apperrors::Result<std::map<std::string, bool>> IndexesOf(const std::string& uri,
                                                         const std::string& database,
                                                         const std::string& collection) {
  std::map<std::string, bool> out;
  apperrors::Status status = WithCollection(uri, database, collection, [&](mongoc_collection_t* c) {
    mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(c, nullptr);
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor, &doc)) {
      bson_iter_t it;
      std::string name;
      bool unique = false;
      // An entry without a "name" field is stored under the empty key; one without "unique" counts
      // as not unique.
      if (bson_iter_init_find(&it, doc, "name")) name = bson_iter_utf8(&it, nullptr);
      if (bson_iter_init_find(&it, doc, "unique")) unique = bson_iter_as_bool(&it);
      out[name] = unique;
    }
    bson_error_t error;
    const bool failed = mongoc_cursor_error(cursor, &error);
    mongoc_cursor_destroy(cursor);
    return failed ? apperrors::Status::Internal(error.message) : apperrors::Status::Ok();
  });
  if (!status.ok()) return status;
  return out;
}

}  // namespace db::testing
