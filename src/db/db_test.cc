/*
 * Tests for the db access functions, run against a live MongoDB session that the SessionTest
 * fixture opens with its own server and database. Each test seeds collections through the access
 * functions themselves, calls the function under test, and checks three things: the stored
 * documents, the returned status, and the log text that TakeLog returns for the calls since it was
 * last taken. TakeSentCommands works the same way for the commands the client sent, which lets
 * tests check batching and journaled acknowledgement. Field and Msg build the exact fragments a
 * log line holds, so every expectation matches text the logger itself rendered.
 */
#include "db/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <functional>

#include "apperrors/store_errors.h"
#include "db/testing/session_fixture.h"

namespace db {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::J;
using ::testing::Not;

// Builds the fragment a log line holds for one field, in the form key=, the logger's rendering of
// the text, then a space. The trailing space makes a HasSubstr match end where the value ends, so
// a longer value that merely starts the same way does not pass.
std::string Field(const char* key, const std::string& text) {
  return std::string(key) + "=" + logging::FormatValue(text) + " ";
}

// The same fragment for the line's message, so that a test can pin the level and message together,
// as in "level=error " + Msg(...).
std::string Msg(const std::string& text) { return "msg=" + logging::FormatValue(text) + " "; }

// Adds collection helpers to the session fixture. Every collection a test seeds carries an "n"
// field, which All sorts by, so contents can be compared as ordered lists.
class AccessTest : public testing::SessionTest {
 protected:
  // Reads the whole collection ordered by "n" and drops the server-assigned _id, so the result
  // compares equal to J literals. EXPECT rather than ASSERT lets a failed read still return a
  // list, which is then empty.
  std::vector<Document> All(const char* coll) {
    std::vector<Document> docs;
    EXPECT_TRUE(FindAndSort(coll, {}, &docs, {"n"}).ok());
    for (auto& d : docs) d.Erase("_id");
    return docs;
  }
  // Upsert with an absent selector is a plain insert. The ASSERT aborts only this helper, and the
  // streamed text names the document that failed.
  void Seed(const char* coll, const std::vector<const char*>& docs) {
    for (const char* d : docs) ASSERT_TRUE(Upsert(coll, std::nullopt, J(d)).ok()) << d;
  }
  // CreateIndex returns nothing, so a failure to build the index can only show as a log line; the
  // empty-log check turns that into a test failure.
  void UniqueGuid(const char* coll) {
    CreateIndex(coll, {"guid"}, true);
    ASSERT_THAT(TakeLog(), IsEmpty());
  }
};

TEST_F(AccessTest, UpdateReturnsTheChangedDocumentOrNotFound) {
  Seed("events", {R"({"guid": "e1", "n": 1, "hosted": false})"});
  // Aggregate order is update, upsert, remove, return_new, so this asks for the changed document
  // back.
  Change change{J(R"({"$set": {"hosted": true}})"), false, false, true};
  // The destination is prefilled so the check below proves it is replaced whole and not merged.
  Document obj = J(R"({"stale": 1})");
  ASSERT_TRUE(Update("events", J(R"({"guid": "e1"})"), change, &obj).ok());
  obj.Erase("_id");
  EXPECT_EQ(obj, J(R"({"guid": "e1", "n": 1, "hosted": true})"));
  EXPECT_THAT(TakeLog(), IsEmpty());

  // Nothing matched: the client's "not found", logged, obj untouched.
  Document kept = J(R"({"guid": "kept"})");
  // No document has guid "nope" and upsert is off, so the server hands nothing back.
  apperrors::Status s = Update("events", J(R"({"guid": "nope"})"), change, &kept);
  EXPECT_TRUE(apperrors::IsClientNotFound(s)) << s.message();
  // This is the client's not-found, which is distinct from the RecordNotFound that FindOne and
  // Delete return.
  EXPECT_FALSE(apperrors::IsRecordNotFound(s));
  EXPECT_EQ(kept, J(R"({"guid": "kept"})"));
  std::string line = TakeLog();
  EXPECT_THAT(line, HasSubstr("level=error " + Msg("DB Update Failed not found")));
  // The change is logged as the Change struct's four members rendered as JSON, and not as the bare
  // update document.
  EXPECT_THAT(
      line,
      HasSubstr(Field(
          "change",
          R"({"Update":{"$set":{"hosted":true}},"Upsert":false,"Remove":false,"ReturnNew":true})")));
  EXPECT_THAT(line, HasSubstr(Field("collection", "events")));
  EXPECT_THAT(line, HasSubstr(Field("obj", R"({"guid":"kept"})")));
  EXPECT_THAT(line, HasSubstr(Field("selector", R"({"guid":"nope"})")));

  // An invalid operator: the server's failure, logged and returned.
  s = Update("events", J(R"({"guid": "e1"})"), {J(R"({"$bogus": {"x": 1}})"), false, false, true},
             &kept);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(apperrors::IsClientNotFound(s));
  EXPECT_THAT(TakeLog(), HasSubstr(Msg("DB Update Failed " + s.message())));

  // Upsert and remove flags are passed on.
  Document made;
  ASSERT_TRUE(Update("events", J(R"({"guid": "e2"})"),
                     {J(R"({"$set": {"n": 2}})"), true, false, true}, &made)
                  .ok());
  // int32_if yields nothing when "n" is not an int32, and the fallback of 0 fails the check
  // without dereferencing it.
  EXPECT_EQ(made.Find("n")->int32_if() ? *made.Find("n")->int32_if() : 0, 2);
  // An upsert that inserts without handing the document back is no "not
  // found"; obj stays as passed.
  Document untouched = J(R"({"as": "passed"})");
  // Upsert on with return_new off: the inserted document has no old version to hand back, yet the
  // status is ok.
  ASSERT_TRUE(Update("events", J(R"({"guid": "e3"})"),
                     {J(R"({"$set": {"n": 3}})"), true, false, false}, &untouched)
                  .ok());
  EXPECT_EQ(untouched, J(R"({"as": "passed"})"));
  // Removing e3 leaves e1 and e2. Removing e2 just below then leaves one document.
  ASSERT_TRUE(Delete("events", J(R"({"guid": "e3"})")).ok());
  Document removed;
  // With remove on and return_new off, the removed document itself is handed back.
  ASSERT_TRUE(Update("events", J(R"({"guid": "e2"})"), {{}, false, true, false}, &removed).ok());
  EXPECT_EQ(*removed.Find("guid")->string_if(), "e2");
  EXPECT_EQ(All("events").size(), 1u);
}

TEST_F(AccessTest, UpdateAllChangesEveryMatch) {
  Seed("plays",
       {R"({"n": 1, "team_id": 1})", R"({"n": 2, "team_id": 1})", R"({"n": 3, "team_id": 2})"});
  ASSERT_TRUE(UpdateAll("plays", J(R"({"team_id": 1})"), J(R"({"$set": {"synced": false}})")).ok());
  // The selector matches nothing, and UpdateAll treats that as success.
  ASSERT_TRUE(UpdateAll("plays", J(R"({"team_id": 9})"), J(R"({"$set": {"synced": false}})")).ok());
  EXPECT_EQ(All("plays"), (std::vector<Document>{J(R"({"n": 1, "team_id": 1, "synced": false})"),
                                                 J(R"({"n": 2, "team_id": 1, "synced": false})"),
                                                 J(R"({"n": 3, "team_id": 2})")}));
  EXPECT_THAT(TakeLog(), IsEmpty());
  // A failing UpdateAll logs the bare update document under "change", unlike Update, which logs
  // the Change struct.
  apperrors::Status s = UpdateAll("plays", J(R"({"team_id": 1})"), J(R"({"$bogus": {"a": 1}})"));
  EXPECT_FALSE(s.ok());
  std::string line = TakeLog();
  EXPECT_THAT(line, HasSubstr(Msg("DB Update All Failed " + s.message())));
  EXPECT_THAT(line, HasSubstr(Field("change", R"({"$bogus":{"a":1}})")));
  EXPECT_THAT(line, HasSubstr(Field("selector", R"({"team_id":1})")));
  EXPECT_THAT(line, HasSubstr(Field("collection", "plays")));
}

TEST_F(AccessTest, InsertUniqueInsertsOnlyWhatIsMissing) {
  UniqueGuid("code_types");
  // An absent selector fails before any database access, with exactly this InvalidArgument status.
  EXPECT_EQ(
      InsertUnique("code_types", std::nullopt, J(R"({"id": 6})")),
      apperrors::Status::InvalidArgument("db.InsertUnique: An invalid selector was provided."));
  ASSERT_TRUE(
      InsertUnique("code_types", J(R"({"id": 6})"), J(R"({"id": 6, "n": 1, "guid": "a"})")).ok());
  // The lookup finds id 6 and nothing is inserted. The second document's guid "b" never reaches
  // the index.
  EXPECT_TRUE(apperrors::IsAlreadyExists(
      InsertUnique("code_types", J(R"({"id": 6})"), J(R"({"id": 6, "n": 2, "guid": "b"})"))));
  // The lookup misses, the unique index refuses: the insert's failure.
  apperrors::Status dup =
      InsertUnique("code_types", J(R"({"id": 7})"), J(R"({"id": 7, "n": 3, "guid": "a"})"));
  EXPECT_TRUE(apperrors::IsDuplicate(dup)) << dup.message();
  EXPECT_EQ(dup.code(), apperrors::Code::kAlreadyExists);
  EXPECT_FALSE(apperrors::IsAlreadyExists(dup));
  // A failed lookup is that failure, and nothing is inserted.
  apperrors::Status bad =
      InsertUnique("code_types", J(R"({"id": {"$bogus": 1}})"), J(R"({"id": 8, "n": 4})"));
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(apperrors::IsAlreadyExists(bad)) << bad.message();
  // An empty selector is not an absent one: it matches any document.
  EXPECT_TRUE(apperrors::IsAlreadyExists(InsertUnique("code_types", Document{}, J(R"({"n": 5})"))));
  // Only the first insert was stored; every later call was refused or failed.
  EXPECT_EQ(All("code_types"), std::vector<Document>{J(R"({"id": 6, "n": 1, "guid": "a"})")});
  EXPECT_THAT(TakeLog(), IsEmpty());
}

TEST_F(AccessTest, UpsertReplacesOrInserts) {
  Document sel = J(R"({"name": "hostGuid"})");
  // No document matches yet, so this first call inserts.
  ASSERT_TRUE(Upsert("app_settings", sel, J(R"({"name": "hostGuid", "value": "1", "n": 1})")).ok());
  Document first;
  ASSERT_TRUE(FindOne("app_settings", sel, &first).ok());
  ASSERT_TRUE(Upsert("app_settings", sel, J(R"({"name": "hostGuid", "value": "2", "n": 1})")).ok());
  Document second;
  ASSERT_TRUE(FindOne("app_settings", sel, &second).ok());
  // The replacement keeps the _id of the document it replaced.
  EXPECT_EQ(*first.Find("_id"), *second.Find("_id"));
  EXPECT_EQ(All("app_settings"),
            std::vector<Document>{J(R"({"name": "hostGuid", "value": "2", "n": 1})")});
  // An empty selector replaces the first document; an absent one inserts.
  ASSERT_TRUE(Upsert("app_settings", Document{}, J(R"({"name": "other", "n": 2})")).ok());
  EXPECT_EQ(All("app_settings").size(), 1u);
  ASSERT_TRUE(Upsert("app_settings", std::nullopt, J(R"({"name": "x", "n": 3})")).ok());
  ASSERT_TRUE(Upsert("app_settings", std::nullopt, J(R"({"name": "x", "n": 4})")).ok());
  EXPECT_EQ(All("app_settings").size(), 3u);
  EXPECT_THAT(TakeLog(), IsEmpty());
  // A duplicate key: logged with obj and the absent selector as null.
  UniqueGuid("sessions");
  // The sessions collection is fresh, so the first insert of guid "g" succeeds and the second
  // collides.
  apperrors::Status s = Upsert("sessions", std::nullopt, J(R"({"guid": "g", "password": "p"})"));
  ASSERT_TRUE(s.ok());
  s = Upsert("sessions", std::nullopt, J(R"({"guid": "g", "password": "p"})"));
  EXPECT_TRUE(apperrors::IsDuplicate(s)) << s.message();
  std::string line = TakeLog();
  EXPECT_THAT(line, HasSubstr(Msg("DB Upsert Failed " + s.message())));
  // The password value is redacted in the log line, and the other fields are kept.
  EXPECT_THAT(line, HasSubstr(Field("obj", R"({"guid":"g","password":"[redacted]"})")));
  EXPECT_THAT(line, HasSubstr("selector=null "));
  EXPECT_THAT(line, HasSubstr(Field("collection", "sessions")));
}

TEST_F(AccessTest, FindOneAndFind) {
  Seed("teams", {R"({"id": 1, "n": 1})", R"({"id": 1, "n": 2})", R"({"id": 2, "n": 3})"});
  Document one;
  // Two documents have id 1; the check expects the first inserted one (n 1).
  ASSERT_TRUE(FindOne("teams", J(R"({"id": 1})"), &one).ok());
  EXPECT_EQ(*one.Find("n"), bsondoc::Value(int32_t{1}));
  // Not found: RecordNotFound, untouched, no line.
  Document kept = J(R"({"keep": true})");
  apperrors::Status s = FindOne("teams", J(R"({"id": 9})"), &kept);
  EXPECT_TRUE(apperrors::IsRecordNotFound(s));
  EXPECT_EQ(s.message(), "The record you were searching for was not found.");
  EXPECT_EQ(kept, J(R"({"keep": true})"));
  // A failure of FindOne is returned, not logged.
  EXPECT_FALSE(FindOne("teams", J(R"({"id": {"$bogus": 1}})"), &kept).ok());
  EXPECT_THAT(TakeLog(), IsEmpty());

  // Find, one: the document replaces the destination whole; none: untouched.
  Document dest = J(R"({"stale": 1})");
  // found is preset to true, so the false result later proves Find cleared it.
  bool found = true;
  ASSERT_TRUE(Find("teams", J(R"({"id": 2})"), &dest, &found).ok());
  EXPECT_TRUE(found);
  dest.Erase("_id");
  EXPECT_EQ(dest, J(R"({"id": 2, "n": 3})"));
  ASSERT_TRUE(Find("teams", J(R"({"id": 9})"), &kept, &found).ok());
  EXPECT_FALSE(found);
  EXPECT_EQ(kept, J(R"({"keep": true})"));
  // Find, all: every match; none: an empty list.
  std::vector<Document> list{J(R"({"stale": 1})")};
  ASSERT_TRUE(Find("teams", J(R"({"id": 1})"), &list).ok());
  EXPECT_EQ(list.size(), 2u);
  ASSERT_TRUE(Find("teams", J(R"({"id": 9})"), &list).ok());
  EXPECT_THAT(list, IsEmpty());
  EXPECT_THAT(TakeLog(), IsEmpty());

  s = Find("teams", J(R"({"id": {"$bogus": 1}})"), &list);
  EXPECT_FALSE(s.ok());
  std::string line = TakeLog();
  EXPECT_THAT(line, HasSubstr(Msg("DB Find Failed " + s.message())));
  EXPECT_THAT(line, HasSubstr(Field("selector", R"({"id":{"$bogus":1}})")));
  EXPECT_THAT(line, HasSubstr(Field("collection", "teams")));
  // Unlike FindAndSort and First, Find logs no sorter field.
  EXPECT_THAT(line, ::testing::Not(HasSubstr("sorter=")));
}

TEST_F(AccessTest, FindAndSortAndFirst) {
  Seed("plays", {R"({"guid": "a", "play_number": 2, "t": 5, "n": 1})",
                 R"({"guid": "b", "play_number": 1, "t": 9, "n": 2})",
                 R"({"guid": "c", "play_number": 2, "t": 1, "n": 3})",
                 R"({"guid": "d", "play_number": 3, "t": 4, "n": 4, "deleted": true})"});
  std::vector<Document> docs;
  // Worked case: ascending play_number, then t, gives b (1), c (2, t 1), a (2, t 5), d (3).
  // FindAndSort filters nothing, so the deleted d is still listed.
  ASSERT_TRUE(FindAndSort("plays", {}, &docs, {"play_number", "t"}).ok());
  std::vector<std::string> order;
  for (const auto& d : docs) order.push_back(*d.Find("guid")->string_if());
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a", "d"}));
  ASSERT_TRUE(FindAndSort("plays", J(R"({"guid": "zz"})"), &docs, {"t"}).ok());
  EXPECT_THAT(docs, IsEmpty());

  Document latest;
  // d is excluded by $ne. Descending play_number then t puts a (2, 5) ahead of c (2, 1) and b (1).
  ASSERT_TRUE(
      First("plays", J(R"({"deleted": {"$ne": true}})"), &latest, {"-play_number", "-t"}).ok());
  EXPECT_EQ(*latest.Find("guid")->string_if(), "a");
  EXPECT_THAT(TakeLog(), IsEmpty());

  // No match: untouched, no error; a debug line only when debug is on.
  Document kept = J(R"({"keep": 1})");
  // At info level the no-match debug line is suppressed, so the log stays empty.
  ASSERT_TRUE(First("plays", J(R"({"guid": "zz"})"), &kept, {"-play_number"}).ok());
  EXPECT_EQ(kept, J(R"({"keep": 1})"));
  EXPECT_THAT(TakeLog(), IsEmpty());
  logging::SetLevel(logging::Level::kDebug);
  ASSERT_TRUE(First("plays", J(R"({"guid": "zz"})"), &kept, {"-play_number"}).ok());
  std::string line = TakeLog();
  EXPECT_THAT(line, HasSubstr("level=debug " + Msg("DB Find Failed")));
  EXPECT_THAT(line, HasSubstr(Field("sorter", R"(["-play_number"])")));
  EXPECT_THAT(line, HasSubstr(Field("selector", R"({"guid":"zz"})")));
  // The level is restored, so later empty-log checks are not filled with debug lines.
  logging::SetLevel(logging::Level::kInfo);

  // Both sorted reads share one failure line: "DB Find Failed" at error level, with the sorter
  // included.
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "FindAndSort" : "First");
    apperrors::Status s = which == 0
                              ? FindAndSort("plays", J(R"({"t": {"$bogus": 1}})"), &docs, {"t"})
                              : First("plays", J(R"({"t": {"$bogus": 1}})"), &kept, {"t"});
    EXPECT_FALSE(s.ok());
    line = TakeLog();
    EXPECT_THAT(line, HasSubstr("level=error " + Msg("DB Find Failed " + s.message())));
    EXPECT_THAT(line, HasSubstr(Field("sorter", R"(["t"])")));
    EXPECT_THAT(line, HasSubstr(Field("collection", "plays")));
  }
}

TEST_F(AccessTest, DeleteDeleteAllAndCount) {
  Seed("plays", {R"({"n": 1, "e": "x"})", R"({"n": 2, "e": "x"})", R"({"n": 3, "e": "y"})"});
  // value_or(-1) makes a failed count show as -1, which cannot be mistaken for a real count of 0.
  EXPECT_EQ(Count("plays", J(R"({"e": "x"})")).value_or(-1), 2);
  EXPECT_EQ(Count("plays", J(R"({"e": "q"})")).value_or(-1), 0);
  // Both n 1 and n 2 match, but only n 1, the first, is removed.
  ASSERT_TRUE(Delete("plays", J(R"({"e": "x"})")).ok());  // only the first
  EXPECT_EQ(All("plays"),
            (std::vector<Document>{J(R"({"n": 2, "e": "x"})"), J(R"({"n": 3, "e": "y"})")}));
  EXPECT_EQ(Delete("plays", J(R"({"e": "q"})")), apperrors::RecordNotFound());
  ASSERT_TRUE(DeleteAll("plays", J(R"({"e": "q"})")).ok());
  // An empty selector matches every document, so the collection is emptied.
  ASSERT_TRUE(DeleteAll("plays", {}).ok());
  EXPECT_THAT(All("plays"), IsEmpty());
  EXPECT_THAT(TakeLog(), IsEmpty());

  // The server looks at a selector only when it has documents to test.
  Seed("plays", {R"({"n": 4, "e": "z"})"});
  Document bad = J(R"({"e": {"$bogus": 1}})");
  // Each case names its expected message prefix and whether its line carries the selector.
  // DeleteAll's line has no selector, while Delete's and Count's do.
  struct Case {
    const char* message;
    std::function<apperrors::Status()> call;
    bool has_selector;
  };
  std::vector<Case> cases = {
      {"DB Delete Failed ", [&] { return Delete("plays", bad); }, true},
      {"DB DeleteAll Failed ", [&] { return DeleteAll("plays", bad); }, false},
      {"DB Count Failed ",
       [&] {
         auto n = Count("plays", bad);
         return n.status();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    apperrors::Status s = c.call();
    EXPECT_FALSE(s.ok());
    std::string line = TakeLog();
    EXPECT_THAT(line, HasSubstr("level=error " + Msg(c.message + s.message())));
    EXPECT_THAT(line, HasSubstr(Field("collection", "plays")));
    EXPECT_EQ(line.find("selector=") != std::string::npos, c.has_selector) << line;
  }
}

TEST_F(AccessTest, PipeAndCreateIndex) {
  Seed("plays", {R"({"n": 1, "e": "x"})", R"({"n": 2, "e": "x"})", R"({"n": 3, "e": "y"})"});
  std::vector<Document> out{J(R"({"stale": 1})")};
  // Worked case: grouping the three documents by e gives x twice and y once, and the sort on _id
  // lists x first.
  ASSERT_TRUE(
      Pipe("plays",
           {J(R"({"$group": {"_id": "$e", "total": {"$sum": 1}}})"), J(R"({"$sort": {"_id": 1}})")},
           &out)
          .ok());
  EXPECT_EQ(out, (std::vector<Document>{J(R"({"_id": "x", "total": 2})"),
                                        J(R"({"_id": "y", "total": 1})")}));
  // A pipeline that matches nothing replaces the list with an empty one.
  ASSERT_TRUE(Pipe("plays", {J(R"({"$match": {"e": "none"}})")}, &out).ok());
  EXPECT_THAT(out, IsEmpty());
  apperrors::Status s = Pipe("plays", {J(R"({"$bogusStage": {}})")}, &out);
  EXPECT_FALSE(s.ok());
  std::string line = TakeLog();
  EXPECT_THAT(line, HasSubstr(Msg("DB Pipe Failed " + s.message())));
  EXPECT_THAT(line, HasSubstr(Field("collection", "plays")));

  // A non-unique compound index over four fields. The repeated unique guid index below is equal to
  // the existing one, so it logs nothing.
  CreateIndex("indexed", {"team_id", "football_event_id", "synced", "deleted"}, false);
  CreateIndex("indexed", {"guid"}, true);
  CreateIndex("indexed", {"guid"}, true);  // the same again: quiet
  EXPECT_THAT(TakeLog(), IsEmpty());
  ASSERT_TRUE(Upsert("indexed", std::nullopt, J(R"({"guid": "g"})")).ok());
  // The unique index is in force: the second insert of guid "g" is a duplicate.
  EXPECT_TRUE(apperrors::IsDuplicate(Upsert("indexed", std::nullopt, J(R"({"guid": "g"})"))));
  // Discards the duplicate insert's failure line so the next check sees only CreateIndex's line.
  TakeLog();
  // A unique index over documents that already repeat a key: the server's
  // failure, only logged.
  CreateIndex("plays", {"e"}, true);
  line = TakeLog();
  EXPECT_THAT(line, HasSubstr("level=error msg=\"DB CreateIndex Failed "));
  EXPECT_THAT(line, HasSubstr(Field("collection", "plays")));
}

// Whether the server skips the actions after a failed one of an ordered
// bulk, as MongoDB does: a bulk of the client's own, a failing action and
// then one that would set n to 2.
bool ServerStopsAfterAFailedAction(const std::string& uri, const std::string& database) {
  // Uses a client of its own, outside the session, so the probe's bulk is not shaped by the code
  // under test.
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  mongoc_collection_t* c = mongoc_client_get_collection(client, database.c_str(), "ordered_probe");
  bson_t* doc = BCON_NEW("n", BCON_INT32(0));
  bson_t* opts = BCON_NEW("ordered", BCON_BOOL(true));
  bson_t* all = bson_new();
  bson_t* bogus = BCON_NEW("$bogus", "{", "n", BCON_INT32(1), "}");
  bson_t* set = BCON_NEW("$set", "{", "n", BCON_INT32(2), "}");
  bson_t* changed = BCON_NEW("n", BCON_INT32(2));
  bson_error_t error;
  EXPECT_TRUE(mongoc_collection_insert_one(c, doc, nullptr, nullptr, &error)) << error.message;
  mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(c, opts);
  // Both actions use the empty selector, so each targets the one document; the first is refused
  // for its operator.
  mongoc_bulk_operation_update_one_with_opts(bulk, all, bogus, nullptr, &error);
  mongoc_bulk_operation_update_one_with_opts(bulk, all, set, nullptr, &error);
  bson_t reply;
  // The outcome of the bulk is not examined. Only the count below decides the answer.
  mongoc_bulk_operation_execute(bulk, &reply, &error);
  bson_destroy(&reply);
  mongoc_bulk_operation_destroy(bulk);
  // Counts documents with n 2. Zero means the $set after the failed action was never applied.
  const int64_t went_on =
      mongoc_collection_count_documents(c, changed, nullptr, nullptr, nullptr, &error);
  // Dropping the probe collection keeps it from showing in later reads of the database.
  mongoc_collection_drop(c, &error);
  for (bson_t* b : {doc, opts, all, bogus, set, changed}) bson_destroy(b);
  mongoc_collection_destroy(c);
  mongoc_client_destroy(client);
  return went_on == 0;
}

TEST_F(AccessTest, BulkUpdateIsOneOrderedWriteReportingItsFirstFailure) {
  UniqueGuid("plays");
  Seed("plays",
       {R"({"guid": "a", "n": 1})", R"({"guid": "b", "n": 2})", R"({"guid": "c", "n": 3})"});
  // Drains the index and seed commands, so only this test's bulk writes are counted.
  TakeSentCommands();
  ASSERT_TRUE(BulkUpdate("plays", {}).ok());
  EXPECT_TRUE(TakeSentCommands().empty());  // nothing is sent for no actions
  // Worked case: a gets x, "zz" matches nothing (not a failure), and n >= 1 matches a, b and c,
  // but each action changes one document, so only a gets y.
  ASSERT_TRUE(BulkUpdate("plays", {{J(R"({"guid": "a"})"), J(R"({"$set": {"x": 1}})")},
                                   {J(R"({"guid": "zz"})"), J(R"({"$set": {"x": 1}})")},
                                   {J(R"({"n": {"$gte": 1}})"), J(R"({"$set": {"y": 1}})")}})
                  .ok());
  // All three actions left in one request.
  std::vector<SentCommand> sent = TakeSentCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "update");
  EXPECT_EQ(sent[0].collection, "plays");
  EXPECT_EQ(sent[0].statements, 3u);
  EXPECT_EQ(All("plays"),
            (std::vector<Document>{J(R"({"guid": "a", "n": 1, "x": 1, "y": 1})"),
                                   J(R"({"guid": "b", "n": 2})"), J(R"({"guid": "c", "n": 3})")}));
  EXPECT_THAT(TakeLog(), IsEmpty());

  // The second action fails on the unique index; the fourth would fail too
  // where a server goes on after a failure: only the first failure counts.
  std::vector<BulkUpdateOp> actions = {{J(R"({"guid": "b"})"), J(R"({"$set": {"x": 2}})")},
                                       {J(R"({"guid": "c"})"), J(R"({"$set": {"guid": "a"}})")},
                                       {J(R"({"guid": "c"})"), J(R"({"$set": {"x": 2}})")},
                                       {J(R"({"guid": "b"})"), J(R"({"$bogus": {"x": 3}})")}};
  TakeSentCommands();
  apperrors::Status s = BulkUpdate("plays", actions);
  sent = TakeSentCommands();
  EXPECT_TRUE(apperrors::IsDuplicate(s)) << s.message();
  // Only the first failure is returned: not action 4's operator error, and no combined message.
  EXPECT_THAT(s.message(), Not(HasSubstr("$bogus")));
  EXPECT_THAT(s.message(), Not(HasSubstr("Multiple")));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].statements, 4u);
  // The actions before the failure stay applied, the failed one is not; the
  // ones after it are skipped by a server that keeps the ordered rule.
  const bool skips_the_rest = ServerStopsAfterAFailedAction(uri_, database_);
  EXPECT_EQ(
      All("plays"),
      (std::vector<Document>{
          J(R"({"guid": "a", "n": 1, "x": 1, "y": 1})"), J(R"({"guid": "b", "n": 2, "x": 2})"),
          J(skips_the_rest ? R"({"guid": "c", "n": 3})" : R"({"guid": "c", "n": 3, "x": 2})")}))
      << (skips_the_rest ? "" : "(this server goes on after a failed action)");
  std::string line = TakeLog();
  EXPECT_THAT(line, HasSubstr(Msg("DB Bulk Update Failed " + s.message())));
  EXPECT_THAT(line, HasSubstr(Field("actions",
                                    R"([{"Selector":{"guid":"b"},"Updater":{"$set":{"x":2}}},)"
                                    R"({"Selector":{"guid":"c"},"Updater":{"$set":{"guid":"a"}}},)"
                                    R"({"Selector":{"guid":"c"},"Updater":{"$set":{"x":2}}},)"
                                    R"({"Selector":{"guid":"b"},"Updater":{"$bogus":{"x":3}}}])")));
  EXPECT_THAT(line, HasSubstr(Field("collection", "plays")));
}

TEST_F(AccessTest, FailedWriteLinesCarryAKilobyteOfEachDocumentAndItsLength) {
  UniqueGuid("plays");
  // 5000 bytes of note makes each logged document longer than the logged-text limit.
  const std::string note(5000, 'n');
  const Document big{{"guid", "g"}, {"note", note}};
  ASSERT_TRUE(Upsert("plays", std::nullopt, big).ok());
  // A second document "h" lets the bulk and find-and-modify cases collide by setting guid "g" on
  // it.
  ASSERT_TRUE(Upsert("plays", std::nullopt, Document{{"guid", "h"}}).ok());
  // Each write collides with the stored "g"; `whole` is its field's text
  // before the cut.
  const std::string big_json = R"({"guid":"g","note":")" + note + R"("})";
  const Document set_big{{"$set", big}};
  struct Case {
    const char* name;
    std::function<apperrors::Status()> write;
    const char* field;
    std::string whole;
  };
  const Case kCases[] = {
      {"insert", [&] { return Upsert("plays", std::nullopt, big); }, "obj", big_json},
      {"bulk update",
       [&] {
         return BulkUpdate("plays", {{Document{{"guid", "h"}}, set_big}});
       },
       "actions", R"([{"Selector":{"guid":"h"},"Updater":{"$set":)" + big_json + "}}]"},
      {"find and modify",
       [&] {
         Document obj;
         return Update("plays", Document{{"guid", "h"}},
                       Change{.update = set_big, .return_new = true}, &obj);
       },
       "change",
       R"({"Update":{"$set":)" + big_json + R"(},"Upsert":false,"Remove":false,"ReturnNew":true})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    apperrors::Status s = c.write();
    EXPECT_TRUE(apperrors::IsDuplicate(s)) << s.message();
    const std::string line = TakeLog();
    // The expected field holds the first kLoggedTextLimit bytes of the whole text, then "... ("
    // and the full length in bytes.
    const std::string excerpt = c.whole.substr(0, logging::kLoggedTextLimit) + "... (" +
                                std::to_string(c.whole.size()) + " bytes)";
    EXPECT_THAT(line, HasSubstr(Field(c.field, excerpt)));
    // The cut falls after the opening {"guid":"g","note":" prefix, so fewer than kLoggedTextLimit
    // n's can appear. A run of that length would mean the note was logged uncut.
    EXPECT_THAT(line, ::testing::Not(HasSubstr(std::string(logging::kLoggedTextLimit, 'n'))));
  }
}

// Every kind of write asks the server for journaled acknowledgement, so
// an answered write survives a crash of the server; reads ask nothing.
TEST_F(AccessTest, EveryWriteAsksForJournaledAcknowledgement) {
  UniqueGuid("plays");
  // Drains UniqueGuid's index command, so only the calls below are inspected.
  TakeSentCommands();
  ASSERT_TRUE(Upsert("plays", std::nullopt, J(R"({"guid": "a", "n": 1})")).ok());
  ASSERT_TRUE(Upsert("plays", J(R"({"guid": "a"})"), J(R"({"guid": "a", "n": 2})")).ok());
  ASSERT_TRUE(InsertUnique("plays", J(R"({"guid": "b"})"), J(R"({"guid": "b", "n": 3})")).ok());
  ASSERT_TRUE(UpdateAll("plays", {}, J(R"({"$set": {"x": 1}})")).ok());
  Document changed = J(R"({"guid": "a"})");
  ASSERT_TRUE(
      Update("plays", J(R"({"guid": "a"})"), Change{J(R"({"$set": {"y": 1}})")}, &changed).ok());
  ASSERT_TRUE(BulkUpdate("plays", {{J(R"({"guid": "b"})"), J(R"({"$set": {"y": 2}})")}}).ok());
  ASSERT_TRUE(Delete("plays", J(R"({"guid": "b"})")).ok());
  ASSERT_TRUE(DeleteAll("plays", {}).ok());
  Document found;
  // The collection was just emptied, so FindOne's RecordNotFound is expected and ignored.
  FindOne("plays", {}, &found).IgnoreError();
  ASSERT_TRUE(Count("plays", {}).ok());
  size_t writes = 0;
  for (const SentCommand& c : TakeSentCommands()) {
    SCOPED_TRACE(c.name);
    // The write commands are insert, update, delete and findAndModify; any other command, such as
    // a read, must not ask for j.
    const bool write =
        c.name == "insert" || c.name == "update" || c.name == "delete" || c.name == "findAndModify";
    if (write) ++writes;
    EXPECT_EQ(c.journaled, write);
  }
  // Each of the eight write calls above sends at least one write command. InsertUnique also sends
  // a read, which counts only as a non-write.
  EXPECT_GE(writes, 8u);
}

TEST_F(AccessTest, OperationsAfterCloseFailWithoutTouchingTheServer) {
  CloseSession();
  // An empty action list returns before any session check, so it succeeds after close.
  EXPECT_TRUE(BulkUpdate("plays", {}).ok());  // sends nothing
  Document d;
  // FindOne's failure is returned without logging, while Count's is logged, which the check below
  // relies on.
  EXPECT_EQ(FindOne("plays", {}, &d).code(), apperrors::Code::kFailedPrecondition);
  EXPECT_EQ(Count("plays", {}).status().code(), apperrors::Code::kFailedPrecondition);
  EXPECT_THAT(TakeLog(), HasSubstr(Msg("DB Count Failed db: the database session is not open")));
  // Reopens with the fixture's server and database. A second open while one is open is refused
  // with FailedPrecondition.
  ASSERT_TRUE(InitializeSession({uri_, database_}).ok());
  EXPECT_EQ(InitializeSession({uri_, database_}).code(), apperrors::Code::kFailedPrecondition);
}

}  // namespace
}  // namespace db
