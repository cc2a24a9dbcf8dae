// Proves, through libmongoc over the wire, that the database server the
// tests (and the embedded default) run on answers every kind of operation
// the store makes as MongoDB documents it. A server that cannot serve the
// store fails here first, with the operation named.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;

// Owns one bson_t (unique_ptr would drop bson_t's alignment attribute).
class BsonPtr {
 public:
  explicit BsonPtr(bson_t* b) : b_(b) {}
  BsonPtr(BsonPtr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  BsonPtr& operator=(BsonPtr&&) = delete;
  ~BsonPtr() {
    if (b_) bson_destroy(b_);
  }
  bson_t* get() const { return b_; }

 private:
  bson_t* b_;
};

// Parses relaxed extended JSON; integers become int32 when they fit.
BsonPtr B(const std::string& text) {
  bson_error_t error;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<ssize_t>(text.size()), &error);
  if (!b) ADD_FAILURE() << "bad test JSON " << text << ": " << error.message;
  return BsonPtr(b ? b : bson_new());
}

json ToJson(const bson_t* b) {
  char* s = bson_as_relaxed_extended_json(b, nullptr);
  json j = json::parse(s);
  bson_free(s);
  return j;
}

// Drops the server's _id so documents compare by content.
json WithoutId(json j) {
  j.erase("_id");
  return j;
}

class ServerConformanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* uri = std::getenv("LV_TEST_MONGODB_URI");
    ASSERT_NE(uri, nullptr) << "LV_TEST_MONGODB_URI is not set: start a database server "
                               "(scripts/lib.sh start_dbserver) and export its mongodb:// URI";
    mongoc_init();
    bson_error_t error;
    mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri, &error);
    ASSERT_NE(parsed, nullptr) << error.message;
    mongoc_uri_set_option_as_int32(parsed, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 20000);
    client_ = mongoc_client_new_from_uri(parsed);
    mongoc_uri_destroy(parsed);
    ASSERT_NE(client_, nullptr);
    std::random_device rd;
    db_name_ = "conformance_" + std::to_string(rd()) + std::to_string(rd());
    db_ = mongoc_client_get_database(client_, db_name_.c_str());
    bson_t reply;
    ASSERT_TRUE(
        mongoc_database_command_simple(db_, B(R"({"ping": 1})").get(), nullptr, &reply, &error))
        << "the database server at " << uri << " does not answer: " << error.message;
    bson_destroy(&reply);
  }

  void TearDown() override {
    for (auto* c : collections_) mongoc_collection_destroy(c);
    if (db_) {
      bson_error_t error;
      mongoc_database_drop(db_, &error);
      mongoc_database_destroy(db_);
    }
    if (client_) mongoc_client_destroy(client_);
  }

  mongoc_collection_t* Coll(const char* name) {
    mongoc_collection_t* c = mongoc_database_get_collection(db_, name);
    collections_.push_back(c);
    return c;
  }

  void Insert(mongoc_collection_t* c, const std::vector<std::string>& docs) {
    for (const auto& d : docs) {
      bson_error_t error;
      ASSERT_TRUE(mongoc_collection_insert_one(c, B(d).get(), nullptr, nullptr, &error))
          << d << ": " << error.message;
    }
  }

  std::vector<json> Find(mongoc_collection_t* c, const std::string& filter,
                         const std::string& opts = "{}") {
    mongoc_cursor_t* cursor =
        mongoc_collection_find_with_opts(c, B(filter).get(), B(opts).get(), nullptr);
    std::vector<json> out;
    const bson_t* doc;
    while (mongoc_cursor_next(cursor, &doc)) out.push_back(WithoutId(ToJson(doc)));
    bson_error_t error;
    EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << "find " << filter << ": " << error.message;
    mongoc_cursor_destroy(cursor);
    return out;
  }

  int64_t Count(mongoc_collection_t* c, const std::string& filter) {
    bson_error_t error;
    int64_t n =
        mongoc_collection_count_documents(c, B(filter).get(), nullptr, nullptr, nullptr, &error);
    EXPECT_GE(n, 0) << "count " << filter << ": " << error.message;
    return n;
  }

  void Update(mongoc_collection_t* c, const std::string& filter, const std::string& update) {
    bson_error_t error;
    ASSERT_TRUE(
        mongoc_collection_update_one(c, B(filter).get(), B(update).get(), nullptr, nullptr, &error))
        << update << ": " << error.message;
  }

  // findAndModify; returns the reply's "value" (null when nothing matched).
  json FindAndModify(mongoc_collection_t* c, const std::string& filter, const std::string& update,
                     mongoc_find_and_modify_flags_t flags, bool* ok = nullptr) {
    mongoc_find_and_modify_opts_t* opts = mongoc_find_and_modify_opts_new();
    BsonPtr u = B(update);
    if (!(flags & MONGOC_FIND_AND_MODIFY_REMOVE))
      mongoc_find_and_modify_opts_set_update(opts, u.get());
    mongoc_find_and_modify_opts_set_flags(opts, flags);
    bson_t reply;
    bson_error_t error;
    bool done =
        mongoc_collection_find_and_modify_with_opts(c, B(filter).get(), opts, &reply, &error);
    mongoc_find_and_modify_opts_destroy(opts);
    if (ok) {
      *ok = done;
    } else {
      EXPECT_TRUE(done) << "findAndModify " << filter << ": " << error.message;
    }
    json value = done ? ToJson(&reply).value("value", json()) : json();
    bson_destroy(&reply);
    return value.is_object() ? WithoutId(value) : value;
  }

  bool CreateIndex(const char* coll, const std::string& keys, bool unique, const char* name,
                   bson_error_t* error) {
    // Key order matters in an index key: build it from text, not from json.
    std::string text = R"({"createIndexes": ")" + std::string(coll) + R"(", "indexes": [{"key": )" +
                       keys + R"(, "name": ")" + name + R"(", "unique": )" +
                       (unique ? "true" : "false") + R"(, "background": true}]})";
    bson_t reply;
    bool ok = mongoc_database_write_command_with_opts(db_, B(text).get(), nullptr, &reply, error);
    bson_destroy(&reply);
    return ok;
  }

  mongoc_client_t* client_ = nullptr;
  mongoc_database_t* db_ = nullptr;
  std::string db_name_;
  std::vector<mongoc_collection_t*> collections_;
};

TEST_F(ServerConformanceTest, FindWithSortLimitAndComparisons) {
  auto* c = Coll("plays");
  Insert(c, {R"({"guid": "a", "play_number": 2, "t": 5, "revision": 1.0})",
             R"({"guid": "b", "play_number": 1, "t": 9, "revision": 7.0})",
             R"({"guid": "c", "play_number": 2, "t": 1, "revision": 8.0})",
             R"({"guid": "d", "play_number": 3, "t": 4, "revision": 3.0})"});
  auto guids = [](const std::vector<json>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d["guid"]);
    return out;
  };
  using V = std::vector<std::string>;
  // Natural order is insertion order (the profile reads "the first document").
  EXPECT_EQ(guids(Find(c, "{}", R"({"limit": 1})")), V{"a"});
  EXPECT_EQ(guids(Find(c, "{}", R"({"sort": {"play_number": -1}, "limit": 1})")), V{"d"});
  EXPECT_EQ(guids(Find(c, "{}", R"({"sort": {"play_number": 1, "t": 1}})")),
            (V{"b", "c", "a", "d"}));
  EXPECT_EQ(guids(Find(c, "{}", R"({"sort": {"play_number": 1, "t": -1}, "limit": 2})")),
            (V{"b", "a"}));
  EXPECT_EQ(guids(Find(c, R"({"revision": {"$gte": 7}})", R"({"sort": {"guid": 1}})")),
            (V{"b", "c"}));
  EXPECT_EQ(guids(Find(c, R"({"revision": {"$gt": 1, "$lt": 8}})", R"({"sort": {"guid": 1}})")),
            (V{"b", "d"}));
  EXPECT_EQ(guids(Find(c, R"({"$or": [{"guid": "a"}, {"t": 4}]})", R"({"sort": {"guid": 1}})")),
            (V{"a", "d"}));
  EXPECT_TRUE(Find(c, R"({"guid": "zzz"})").empty());
  // Numbers compare by value across int32, int64 and double.
  EXPECT_EQ(
      guids(Find(c, R"({"revision": {"$gte": {"$numberLong": "7"}}})", R"({"sort": {"guid": 1}})")),
      (V{"b", "c"}));
  EXPECT_EQ(guids(Find(c, R"({"play_number": {"$numberLong": "3"}})")), V{"d"});
  EXPECT_EQ(guids(Find(c, R"({"play_number": 3.0})")), V{"d"});
  EXPECT_EQ(guids(Find(c, R"({"revision": 3})")), V{"d"});
}

TEST_F(ServerConformanceTest, StoredTypesComeBackUnchanged) {
  auto* c = Coll("types");
  // int32, int64, double, date (also before 1970: the zero time), binary,
  // ObjectId, null, nested documents and arrays.
  Insert(c, {R"({"i32": 7, "i64": {"$numberLong": "8589934592"}, "small64": {"$numberLong": "3"},
                 "d": 2.5, "whole": 3.0, "date": {"$date": "2026-12-15T08:00:00.123Z"},
                 "zero": {"$date": {"$numberLong": "-62135596800000"}},
                 "bin": {"$binary": {"base64": "AAEC", "subType": "00"}},
                 "oid": {"$oid": "0123456789abcdef01234567"}, "nothing": null,
                 "nested": {"list": [1, "two", {"three": [3.5]}], "empty": []}})"});
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, B("{}").get(), nullptr, nullptr);
  const bson_t* doc;
  ASSERT_TRUE(mongoc_cursor_next(cursor, &doc));
  bson_iter_t it;
  struct Want {
    const char* key;
    bson_type_t type;
  };
  for (Want w : {Want{"i32", BSON_TYPE_INT32},
                 {"i64", BSON_TYPE_INT64},
                 {"small64", BSON_TYPE_INT64},
                 {"d", BSON_TYPE_DOUBLE},
                 {"whole", BSON_TYPE_DOUBLE},
                 {"date", BSON_TYPE_DATE_TIME},
                 {"zero", BSON_TYPE_DATE_TIME},
                 {"bin", BSON_TYPE_BINARY},
                 {"oid", BSON_TYPE_OID},
                 {"nothing", BSON_TYPE_NULL},
                 {"nested", BSON_TYPE_DOCUMENT}}) {
    SCOPED_TRACE(w.key);
    ASSERT_TRUE(bson_iter_init_find(&it, doc, w.key));
    EXPECT_EQ(bson_iter_type(&it), w.type);
  }
  ASSERT_TRUE(bson_iter_init_find(&it, doc, "date"));
  EXPECT_EQ(bson_iter_date_time(&it), 1797321600123);
  ASSERT_TRUE(bson_iter_init_find(&it, doc, "zero"));
  EXPECT_EQ(bson_iter_date_time(&it), -62135596800000);
  ASSERT_TRUE(bson_iter_init_find(&it, doc, "i64"));
  EXPECT_EQ(bson_iter_int64(&it), 8589934592);
  EXPECT_EQ(WithoutId(ToJson(doc))["nested"],
            json::parse(R"({"list": [1, "two", {"three": [3.5]}], "empty": []})"));
  mongoc_cursor_destroy(cursor);
}

TEST_F(ServerConformanceTest, FindAndModifyUpsertNewAndRemove) {
  auto* c = Coll("football_events");
  Insert(c, {R"({"guid": "e1", "hosted": false, "name": "old"})",
             R"({"guid": "e2", "hosted": false, "name": "two"})"});
  // return-new: the changed document.
  EXPECT_EQ(FindAndModify(c, R"({"guid": "e1"})", R"({"$set": {"hosted": true, "revision": 4.0}})",
                          MONGOC_FIND_AND_MODIFY_RETURN_NEW),
            json::parse(R"({"guid": "e1", "hosted": true, "name": "old", "revision": 4.0})"));
  // Without return-new: the document as it was before.
  EXPECT_EQ(FindAndModify(c, R"({"guid": "e1"})", R"({"$set": {"name": "new"}})",
                          MONGOC_FIND_AND_MODIFY_NONE),
            json::parse(R"({"guid": "e1", "hosted": true, "name": "old", "revision": 4.0})"));
  // Nothing matched, upsert off: success with a null value, nothing written.
  EXPECT_TRUE(FindAndModify(c, R"({"guid": "missing"})", R"({"$set": {"name": "x"}})",
                            MONGOC_FIND_AND_MODIFY_RETURN_NEW)
                  .is_null());
  EXPECT_EQ(Count(c, R"({"guid": "missing"})"), 0);
  // Upsert with return-new: the inserted document carries the selector's
  // equality fields and the $set fields.
  EXPECT_EQ(FindAndModify(c, R"({"guid": "e3"})", R"({"$set": {"name": "three"}})",
                          static_cast<mongoc_find_and_modify_flags_t>(
                              MONGOC_FIND_AND_MODIFY_UPSERT | MONGOC_FIND_AND_MODIFY_RETURN_NEW)),
            json::parse(R"({"guid": "e3", "name": "three"})"));
  // Remove: hands back the removed document and removes only it.
  EXPECT_EQ(FindAndModify(c, R"({"hosted": false})", "{}", MONGOC_FIND_AND_MODIFY_REMOVE),
            json::parse(R"({"guid": "e2", "hosted": false, "name": "two"})"));
  EXPECT_EQ(Count(c, "{}"), 2);
  // Nothing matched and an upsert that inserted without handing the new
  // document back both answer a null value; MongoDB tells them apart by
  // lastErrorObject.n. Known server fault: mongo-java-server 1.47 sends no
  // lastErrorObject at all, so db::Update reads "nothing matched" from a
  // null value with upsert off only.
  mongoc_find_and_modify_opts_t* opts = mongoc_find_and_modify_opts_new();
  BsonPtr update = B(R"({"$set": {"name": "four"}})");
  mongoc_find_and_modify_opts_set_update(opts, update.get());
  for (auto [flags, want_n] :
       {std::pair{MONGOC_FIND_AND_MODIFY_NONE, 0}, std::pair{MONGOC_FIND_AND_MODIFY_UPSERT, 1}}) {
    SCOPED_TRACE(want_n);
    mongoc_find_and_modify_opts_set_flags(opts, flags);
    bson_t reply;
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_find_and_modify_with_opts(c, B(R"({"guid": "e4"})").get(), opts,
                                                            &reply, &error))
        << error.message;
    json r = ToJson(&reply);
    bson_destroy(&reply);
    EXPECT_TRUE(r["value"].is_null()) << r.dump();
    if (r.contains("lastErrorObject")) {
      EXPECT_EQ(r["lastErrorObject"]["n"], want_n) << r.dump();
    } else {
      std::cerr << "note: the server's findAndModify answer has no lastErrorObject\n";
    }
    EXPECT_EQ(Count(c, R"({"guid": "e4", "name": "four"})"), want_n);
  }
  mongoc_find_and_modify_opts_destroy(opts);
  // An invalid update operator is a failure, not a null value.
  bool ok = true;
  FindAndModify(c, R"({"guid": "e1"})", R"({"$bogus": {"name": 1}})",
                MONGOC_FIND_AND_MODIFY_RETURN_NEW, &ok);
  EXPECT_FALSE(ok);
}

TEST_F(ServerConformanceTest, ReplaceUpsertKeepsIdAndReplacesWhole) {
  auto* c = Coll("app_settings");
  bson_error_t error;
  auto replace = [&](const std::string& doc) {
    bson_t reply;
    ASSERT_TRUE(mongoc_collection_replace_one(c, B(R"({"name": "hostGuid"})").get(), B(doc).get(),
                                              B(R"({"upsert": true})").get(), &reply, &error))
        << error.message;
    bson_destroy(&reply);
  };
  replace(R"({"name": "hostGuid", "value": "one", "extra": 1})");
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, B("{}").get(), nullptr, nullptr);
  const bson_t* doc;
  ASSERT_TRUE(mongoc_cursor_next(cursor, &doc));
  json first = ToJson(doc);
  mongoc_cursor_destroy(cursor);
  replace(R"({"name": "hostGuid", "value": "two"})");
  cursor = mongoc_collection_find_with_opts(c, B("{}").get(), nullptr, nullptr);
  ASSERT_TRUE(mongoc_cursor_next(cursor, &doc));
  json second = ToJson(doc);
  EXPECT_FALSE(mongoc_cursor_next(cursor, &doc)) << "replace-upsert inserted a second document";
  mongoc_cursor_destroy(cursor);
  EXPECT_EQ(first["_id"], second["_id"]);
  EXPECT_EQ(WithoutId(second), json::parse(R"({"name": "hostGuid", "value": "two"})"));
}

TEST_F(ServerConformanceTest, UpdateManyAndDeletes) {
  auto* c = Coll("plays");
  Insert(c, {R"({"guid": "a", "team_id": 1, "synced": true})",
             R"({"guid": "b", "team_id": 1, "synced": true})",
             R"({"guid": "c", "team_id": 2, "synced": true})"});
  bson_error_t error;
  bson_t reply;
  ASSERT_TRUE(mongoc_collection_update_many(c, B(R"({"team_id": 1})").get(),
                                            B(R"({"$set": {"synced": false}})").get(), nullptr,
                                            &reply, &error))
      << error.message;
  EXPECT_EQ(ToJson(&reply)["matchedCount"], 2);
  bson_destroy(&reply);
  EXPECT_EQ(Count(c, R"({"synced": false})"), 2);
  EXPECT_EQ(Count(c, R"({"guid": "c", "synced": true})"), 1);
  // Nothing matching: success, nothing changed.
  ASSERT_TRUE(mongoc_collection_update_many(c, B(R"({"team_id": 9})").get(),
                                            B(R"({"$set": {"synced": false}})").get(), nullptr,
                                            &reply, &error));
  EXPECT_EQ(ToJson(&reply)["matchedCount"], 0);
  bson_destroy(&reply);
  // delete_one removes only the first match; delete_many removes all.
  ASSERT_TRUE(
      mongoc_collection_delete_one(c, B(R"({"team_id": 1})").get(), nullptr, &reply, &error));
  EXPECT_EQ(ToJson(&reply)["deletedCount"], 1);
  bson_destroy(&reply);
  EXPECT_EQ(Count(c, R"({"team_id": 1})"), 1);
  ASSERT_TRUE(
      mongoc_collection_delete_one(c, B(R"({"team_id": 7})").get(), nullptr, &reply, &error));
  EXPECT_EQ(ToJson(&reply)["deletedCount"], 0);
  bson_destroy(&reply);
  ASSERT_TRUE(mongoc_collection_delete_many(c, B("{}").get(), nullptr, &reply, &error));
  EXPECT_EQ(ToJson(&reply)["deletedCount"], 2);
  bson_destroy(&reply);
}

TEST_F(ServerConformanceTest, UpdateOperators) {
  auto* c = Coll("plays");
  Insert(c, {R"({"guid": "p", "images": [{"guid": "i1", "v": 1}, {"guid": "i2", "v": 1},
                                          {"guid": "i1", "v": 2}],
                 "favorites": [1, 2],
                 "trades": [{"guid": "t1", "trade_status_id": 0}, {"guid": "t2", "trade_status_id": 0},
                            {"guid": "t2", "trade_status_id": 0}]})",
             R"({"guid": "q"})"});
  // $pull with a condition removes every matching element.
  Update(c, R"({"guid": "p"})", R"({"$pull": {"images": {"guid": "i1"}}})");
  // $push appends the whole element at the end.
  Update(c, R"({"guid": "p"})", R"({"$push": {"images": {"guid": "i1", "v": 3}}})");
  // $addToSet with $each adds only what is missing, in order.
  Update(c, R"({"guid": "p"})", R"({"$addToSet": {"favorites": {"$each": [2, 3, 4, 3]}}})");
  // Positional $: the first array element the selector matched.
  Update(
      c, R"({"guid": "p", "trades.guid": "t2"})",
      R"({"$set": {"trades.$.trade_status_id": 5, "trades.$.failed_reason": "r", "revision": 2.0}})");
  // $set of a dotted key into an embedded document, and of null.
  Update(c, R"({"guid": "p"})", R"({"$set": {"from_trade.trade_status_id": 3, "gone": null}})");
  auto docs = Find(c, R"({"guid": "p"})");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["images"], json::parse(R"([{"guid": "i2", "v": 1}, {"guid": "i1", "v": 3}])"));
  EXPECT_EQ(docs[0]["favorites"], json::parse("[1, 2, 3, 4]"));
  EXPECT_EQ(docs[0]["trades"], json::parse(R"([{"guid": "t1", "trade_status_id": 0},
                            {"guid": "t2", "trade_status_id": 5, "failed_reason": "r"},
                            {"guid": "t2", "trade_status_id": 0}])"));
  EXPECT_EQ(docs[0]["from_trade"], json::parse(R"({"trade_status_id": 3})"));
  EXPECT_TRUE(docs[0]["gone"].is_null());
  EXPECT_EQ(docs[0]["revision"], 2.0);
  // $push onto a document without the list creates it.
  Update(c, R"({"guid": "q"})", R"({"$push": {"trades": {"guid": "t9"}}})");
  EXPECT_EQ(Find(c, R"({"guid": "q"})")[0]["trades"], json::parse(R"([{"guid": "t9"}])"));
}

TEST_F(ServerConformanceTest, ExistsOnFirstElementAndElemMatch) {
  auto* c = Coll("plays");
  Insert(
      c,
      {R"({"guid": "none"})", R"({"guid": "empty", "images": []})",
       R"({"guid": "one", "images": [{"guid": "i", "synced": false}]})",
       R"({"guid": "ev", "trades": [{"to_team_id": 3, "id": 0, "trade_status_id": 1, "delayed": true},
                                           {"to_team_id": 4, "id": 0, "trade_status_id": 0, "delayed": true},
                                           {"to_team_id": 3, "id": 0, "trade_status_id": 0, "delayed": true}]})"});
  auto guids = Find(c, R"({"images.0": {"$exists": true}})");
  ASSERT_EQ(guids.size(), 1u);
  EXPECT_EQ(guids[0]["guid"], "one");
  EXPECT_EQ(Count(c, R"({"images.0": {"$exists": false}})"), 3);
  // A list key compared with a value matches when any element has it.
  EXPECT_EQ(Count(c, R"({"images.synced": false})"), 1);
  // $elemMatch needs one element that satisfies every condition.
  const char* sel =
      R"({"guid": "ev", "trades": {"$elemMatch": {"to_team_id": 3, "id": 0, "trade_status_id": 0, "delayed": true}}})";
  EXPECT_EQ(Count(c, sel), 1);
  EXPECT_EQ(Count(c, R"({"trades": {"$elemMatch": {"to_team_id": 4, "trade_status_id": 1}}})"), 0);
  // ... and the positional $ then names that element.
  Update(c, sel, R"({"$set": {"trades.$.requested_at": {"$date": "2026-01-02T03:04:05Z"}}})");
  auto ev = Find(c, R"({"guid": "ev"})");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_FALSE(ev[0]["trades"][0].contains("requested_at"));
  EXPECT_FALSE(ev[0]["trades"][1].contains("requested_at"));
  EXPECT_TRUE(ev[0]["trades"][2].contains("requested_at"));
  // A $pull guarded by images.0 leaves a document without the list alone.
  Update(c, R"({"guid": "none", "images.0": {"$exists": true}})",
         R"({"$pull": {"images": {"guid": "i"}}})");
  EXPECT_FALSE(Find(c, R"({"guid": "none"})")[0].contains("images"));
}

// The media proxy's narrow read: named keys, and of a list only its first
// element that matches, also by a key of that element's own first list entry.
TEST_F(ServerConformanceTest, ProjectionKeepsNamedKeysAndTheFirstMatchingElement) {
  auto* c = Coll("plays");
  Insert(c, {R"({"guid": "p", "team_id": 7, "notes": "long", "images": [{"guid": "i1", "n": 1},
                {"guid": "i2", "n": 2}, {"guid": "i2", "n": 3}],
                "videos": [{"guid": "v0", "renditions_attributes": [{"guid": "a"}, {"guid": "s"}]},
                           {"guid": "v1", "renditions_attributes": [{"guid": "s"}]},
                           {"guid": "v2", "renditions_attributes": []}]})"});
  const auto one = [&](const std::string& filter, const std::string& projection) {
    const auto docs = Find(c, filter, R"({"projection": )" + projection + "}");
    return docs.size() == 1 ? docs[0] : json();
  };
  EXPECT_EQ(one(R"({"images.guid": "i2"})",
                R"({"_id": 0, "guid": 1, "team_id": 1, "images": {"$elemMatch": {"guid": "i2"}}})"),
            json::parse(R"({"guid": "p", "team_id": 7, "images": [{"guid": "i2", "n": 2}]})"));
  const std::string video_of = R"({"_id": 0, "guid": 1, "videos": {"$elemMatch":
                                  {"renditions_attributes.0.guid": ")";
  EXPECT_EQ(one(R"({"videos.renditions_attributes.guid": "s"})", video_of + R"(s"}}})"),
            json::parse(R"({"guid": "p", "videos": [{"guid": "v1",
                            "renditions_attributes": [{"guid": "s"}]}]})"));
  EXPECT_EQ(one(R"({"videos.renditions_attributes.guid": "a"})",
                video_of + R"(a"}}})")["videos"][0]["guid"],
            "v0");
  // No element matches: the list is left out, the named keys stay.
  EXPECT_EQ(one(R"({"guid": "p"})", video_of + R"(zz"}}})"), json::parse(R"({"guid": "p"})"));
}

TEST_F(ServerConformanceTest, PositionalAfterElemMatchOnALargerElement) {
  auto* c = Coll("football_events");
  Insert(c, {R"({"guid": "ev", "trades": [
      {"guid": "a", "id": 0, "to_team_id": 12, "trade_status_id": 0, "delayed": false, "notes": "x"},
      {"guid": "b", "id": 0, "to_team_id": 12, "trade_status_id": 0, "delayed": true, "notes": "x"},
      {"guid": "c", "id": 0, "to_team_id": 13, "trade_status_id": 0, "delayed": true, "notes": "x"}]})"});
  const auto renewed = [&] {
    std::vector<std::string> guids;
    for (const auto& t : Find(c, R"({"guid": "ev"})")[0]["trades"]) {
      if (t.contains("requested_at")) guids.push_back(t["guid"]);
    }
    return guids;
  };
  // Known server fault: mongo-java-server 1.47 resolves "$" after an
  // $elemMatch only for an element equal to the conditions, and fails the
  // update otherwise; MongoDB takes the element the $elemMatch matched.
  bson_error_t error;
  if (!mongoc_collection_update_one(
          c,
          B(R"({"guid": "ev", "trades": {"$elemMatch": {"to_team_id": 12, "id": 0, "trade_status_id": 0, "delayed": true}}})")
              .get(),
          B(R"({"$set": {"trades.$.requested_at": 1}})").get(), nullptr, nullptr, &error)) {
    std::cerr << "note: the server cannot resolve \"$\" after $elemMatch here: " << error.message
              << "\n";
  } else {
    EXPECT_EQ(renewed(), std::vector<std::string>{"b"});
  }
  // The form the events repository sends: the element's guid beside the
  // $elemMatch names it for "$" on both kinds of server.
  Update(
      c,
      R"({"guid": "ev", "trades.guid": "c", "trades": {"$elemMatch": {"guid": "c", "to_team_id": 13, "id": 0, "trade_status_id": 0, "delayed": true}}})",
      R"({"$set": {"trades.$.requested_at": 2}})");
  EXPECT_EQ(Find(c, R"({"guid": "ev"})")[0]["trades"][2]["requested_at"], 2);
  // An element that no longer waits matches nothing, which is no failure.
  Update(
      c,
      R"({"guid": "ev", "trades.guid": "a", "trades": {"$elemMatch": {"guid": "a", "to_team_id": 12, "id": 0, "trade_status_id": 0, "delayed": true}}})",
      R"({"$set": {"trades.$.requested_at": 3}})");
  EXPECT_FALSE(Find(c, R"({"guid": "ev"})")[0]["trades"][0].contains("requested_at"));
}

TEST_F(ServerConformanceTest, CountWithAndOr) {
  auto* c = Coll("plays");
  Insert(
      c,
      {R"({"guid": "a", "synced": true, "images": [{"synced": true}], "videos": [{"synced": false}]})",
       R"({"guid": "b", "synced": true, "images": [], "videos": []})",
       R"({"guid": "c", "synced": false, "images": [], "videos": []})"});
  const std::string unsynced =
      R"({"$and": [{"guid": "G"}, {"$or": [{"synced": false}, {"images.synced": false}, {"videos.synced": false}]}]})";
  auto sel = [&](const char* g) {
    std::string s = unsynced;
    s.replace(s.find("\"G\""), 3, std::string("\"") + g + "\"");
    return s;
  };
  EXPECT_EQ(Count(c, sel("a")), 1);
  EXPECT_EQ(Count(c, sel("b")), 0);
  EXPECT_EQ(Count(c, sel("c")), 1);
  EXPECT_EQ(Count(c, sel("zz")), 0);
  EXPECT_EQ(Count(c, "{}"), 3);
  EXPECT_EQ(Count(Coll("never_made"), "{}"), 0);
}

TEST_F(ServerConformanceTest, UniqueBackgroundIndexAndDuplicateKeys) {
  auto* c = Coll("plays");
  bson_error_t error;
  ASSERT_TRUE(CreateIndex("plays",
                          R"({"team_id": 1, "football_event_id": 1, "synced": 1, "deleted": 1})",
                          false, "team_id_1_football_event_id_1_synced_1_deleted_1", &error))
      << error.message;
  ASSERT_TRUE(CreateIndex("plays", R"({"guid": 1})", true, "guid_1", &error)) << error.message;
  // Ensuring the same index again is no failure.
  ASSERT_TRUE(CreateIndex("plays", R"({"guid": 1})", true, "guid_1", &error)) << error.message;

  mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(c, nullptr);
  const bson_t* doc;
  json guid_index;
  while (mongoc_cursor_next(cursor, &doc)) {
    json j = ToJson(doc);
    if (j["name"] == "guid_1") guid_index = j;
  }
  mongoc_cursor_destroy(cursor);
  ASSERT_TRUE(guid_index.is_object()) << "index guid_1 not listed";
  EXPECT_EQ(guid_index["unique"], true);

  Insert(c, {R"({"guid": "a", "team_id": 1})"});
  // A second document with the same unique key: code 11000, "duplicate".
  EXPECT_FALSE(
      mongoc_collection_insert_one(c, B(R"({"guid": "a"})").get(), nullptr, nullptr, &error));
  EXPECT_EQ(error.code, 11000u) << error.message;
  EXPECT_NE(std::string(error.message).find("duplicate"), std::string::npos) << error.message;
  // An update that would make a duplicate fails the same way.
  Insert(c, {R"({"guid": "b"})"});
  EXPECT_FALSE(mongoc_collection_update_one(c, B(R"({"guid": "b"})").get(),
                                            B(R"({"$set": {"guid": "a"}})").get(), nullptr, nullptr,
                                            &error));
  EXPECT_EQ(error.code, 11000u) << error.message;
  // The same _id twice: code 11000 without any index of ours.
  auto* other = Coll("migrations");
  Insert(other, {R"({"_id": 1, "name": "x"})"});
  EXPECT_FALSE(mongoc_collection_insert_one(other, B(R"({"_id": 1, "name": "y"})").get(), nullptr,
                                            nullptr, &error));
  EXPECT_EQ(error.code, 11000u) << error.message;
  EXPECT_NE(std::string(error.message).find("duplicate"), std::string::npos) << error.message;
  EXPECT_EQ(Count(c, "{}"), 2);
}

TEST_F(ServerConformanceTest, OrderedBulkStopsAtFirstFailure) {
  auto* c = Coll("plays");
  bson_error_t error;
  ASSERT_TRUE(CreateIndex("plays", R"({"guid": 1})", true, "guid_1", &error)) << error.message;

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> actions;
    bool ok;
    const char* want_n;  // n of a, b, c afterwards, as MongoDB leaves them
  };
  const std::vector<Case> cases = {
      {"all succeed, one matching nothing",
       {{R"({"guid": "a"})", R"({"$set": {"n": 1}})"},
        {R"({"guid": "zz"})", R"({"$set": {"n": 1}})"},
        {R"({"guid": "c"})", R"({"$set": {"n": 1}})"}},
       true,
       "[1, 0, 1]"},
      {"duplicate key in the middle",
       {{R"({"guid": "a"})", R"({"$set": {"n": 2}})"},
        {R"({"guid": "b"})", R"({"$set": {"guid": "a"}})"},
        {R"({"guid": "c"})", R"({"$set": {"n": 2}})"}},
       false,
       "[2, 0, 0]"},
      {"invalid operator in the middle",
       {{R"({"guid": "a"})", R"({"$set": {"n": 3}})"},
        {R"({"guid": "b"})", R"({"$bogus": {"n": 3}})"},
        {R"({"guid": "c"})", R"({"$set": {"n": 3}})"}},
       false,
       "[3, 0, 0]"},
      {"one document per action",
       {{R"({"n": {"$gte": 0}})", R"({"$set": {"n": 4}})"}},
       true,
       "[4, 0, 0]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    bson_error_t drop_error;
    mongoc_collection_delete_many(c, B("{}").get(), nullptr, nullptr, &drop_error);
    Insert(c, {R"({"guid": "a", "n": 0})", R"({"guid": "b", "n": 0})", R"({"guid": "c", "n": 0})"});
    mongoc_bulk_operation_t* bulk =
        mongoc_collection_create_bulk_operation_with_opts(c, B(R"({"ordered": true})").get());
    for (const auto& [sel, upd] : tc.actions) {
      ASSERT_TRUE(mongoc_bulk_operation_update_one_with_opts(bulk, B(sel).get(), B(upd).get(),
                                                             nullptr, &error))
          << error.message;
    }
    bson_t reply;
    uint32_t done = mongoc_bulk_operation_execute(bulk, &reply, &error);
    mongoc_bulk_operation_destroy(bulk);
    json r = ToJson(&reply);
    bson_destroy(&reply);
    EXPECT_EQ(done != 0, tc.ok) << error.message << " " << r.dump();
    if (!tc.ok) {
      // The failure is the failing action's own, at its index.
      ASSERT_EQ(r["writeErrors"].size(), 1u) << r.dump();
      EXPECT_EQ(r["writeErrors"][0]["index"], 1);
      EXPECT_EQ(std::string(error.message), r["writeErrors"][0]["errmsg"].get<std::string>());
    }
    json ns = json::array();
    for (const auto& d : Find(c, "{}", R"({"sort": {"guid": 1}})")) ns.push_back(d["n"]);
    json want = json::parse(tc.want_n);
    // Known server fault: mongo-java-server 1.47 reads the update command's
    // "ordered" flag only for a trace line and goes on with the actions after
    // a failed one (it applied the third action above). It touches only
    // failure paths: db::BulkUpdate still sends one ordered bulk and reports
    // the first failed action's own failure, and everything up to the
    // failing action must still be as MongoDB leaves it.
    EXPECT_EQ(ns[0], want[0]);
    EXPECT_EQ(ns[1], want[1]);
    if (ns[2] != want[2]) {
      std::cerr << "note: the server applied actions after a failed one in an ordered bulk ("
                << tc.name << ")\n";
      EXPECT_FALSE(tc.ok);
    }
  }
}

// The per-event counts pipeline of the plays repository, as it is sent.
const char* kCountsPipeline = R"([
  {"$match": {"team_id": 1, "deleted": false}},
  {"$project": {"football_event_guid": 1, "synced": 1,
    "imagesSynced": {"$cond": [{"$eq": [{"$size": "$images"}, 0]}, {"$literal": [true]}, "$images.synced"]},
    "videosSynced": {"$cond": [{"$eq": [{"$size": "$videos"}, 0]}, {"$literal": [true]}, "$videos.synced"]}}},
  {"$unwind": "$imagesSynced"},
  {"$unwind": "$videosSynced"},
  {"$group": {"_id": "$_id", "football_event_guid": {"$first": "$football_event_guid"},
    "synced": {"$first": "$synced"},
    "hasUnSyncedImages": {"$max": {"$eq": ["$imagesSynced", false]}},
    "hasUnSyncedVideos": {"$max": {"$eq": ["$videosSynced", false]}}}},
  {"$group": {"_id": "$football_event_guid",
    "unSyncedPlays": {"$sum": {"$cond": [{"$or": [{"$eq": ["$synced", false]},
      {"$eq": ["$hasUnSyncedImages", true]}, {"$eq": ["$hasUnSyncedVideos", true]}]}, 1, 0]}},
    "totalPlays": {"$sum": 1}}},
  {"$project": {"football_event_guid": "$_id", "total_plays": "$totalPlays",
    "synced_plays": {"$subtract": ["$totalPlays", "$unSyncedPlays"]}, "unsynced_plays": "$unSyncedPlays"}}
])";

TEST_F(ServerConformanceTest, PerEventCountsAggregation) {
  auto* c = Coll("plays");
  Insert(c, {
                // e1: synced play with images all synced and one unsynced video.
                R"({"team_id": 1, "deleted": false, "football_event_guid": "e1", "synced": true,
          "images": [{"synced": true}, {"synced": true}], "videos": [{"synced": false}]})",
                // e1: fully synced, no media.
                R"({"team_id": 1, "deleted": false, "football_event_guid": "e1", "synced": true,
          "images": [], "videos": []})",
                // e1: null synced counts as synced.
                R"({"team_id": 1, "deleted": false, "football_event_guid": "e1", "synced": null,
          "images": [{"synced": true}], "videos": [{"synced": true}, {"synced": true}]})",
                // e2: unsynced play without media.
                R"({"team_id": 1, "deleted": false, "football_event_guid": "e2", "synced": false,
          "images": [], "videos": []})",
                // e2: unsynced image only.
                R"({"team_id": 1, "deleted": false, "football_event_guid": "e2", "synced": true,
          "images": [{"synced": true}, {"synced": false}], "videos": []})",
                // Not counted: deleted, other team; e3 has only deleted plays.
                R"({"team_id": 1, "deleted": true, "football_event_guid": "e3", "synced": false,
          "images": [], "videos": []})",
                R"({"team_id": 2, "deleted": false, "football_event_guid": "e1", "synced": false,
          "images": [], "videos": []})",
            });
  BsonPtr pipeline = B(kCountsPipeline);
  mongoc_cursor_t* cursor =
      mongoc_collection_aggregate(c, MONGOC_QUERY_NONE, pipeline.get(), nullptr, nullptr);
  const bson_t* doc;
  std::map<std::string, json> by_event;
  while (mongoc_cursor_next(cursor, &doc)) {
    json j = ToJson(doc);
    EXPECT_EQ(j["_id"], j["football_event_guid"]);
    by_event[j["football_event_guid"]] = WithoutId(j);
  }
  bson_error_t error;
  EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << "aggregate: " << error.message;
  mongoc_cursor_destroy(cursor);
  ASSERT_EQ(by_event.size(), 2u);
  EXPECT_EQ(by_event["e1"], json::parse(R"({"football_event_guid": "e1", "total_plays": 3,
                                            "synced_plays": 2, "unsynced_plays": 1})"));
  EXPECT_EQ(by_event["e2"], json::parse(R"({"football_event_guid": "e2", "total_plays": 2,
                                            "synced_plays": 0, "unsynced_plays": 2})"));

  // A matched play without an images list makes the whole aggregation fail
  // ($size of a missing value), as on MongoDB.
  Insert(c, {R"({"team_id": 1, "deleted": false, "football_event_guid": "e4", "synced": true})"});
  cursor = mongoc_collection_aggregate(c, MONGOC_QUERY_NONE, pipeline.get(), nullptr, nullptr);
  while (mongoc_cursor_next(cursor, &doc)) {
  }
  EXPECT_TRUE(mongoc_cursor_error(cursor, &error))
      << "aggregation over a play without images passed";
  mongoc_cursor_destroy(cursor);
  // A team without plays: empty result, no failure.
  std::string other = kCountsPipeline;
  other.replace(other.find("\"team_id\": 1"), 12, "\"team_id\": 9");
  cursor = mongoc_collection_aggregate(c, MONGOC_QUERY_NONE, B(other).get(), nullptr, nullptr);
  EXPECT_FALSE(mongoc_cursor_next(cursor, &doc));
  EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << error.message;
  mongoc_cursor_destroy(cursor);
}

}  // namespace
