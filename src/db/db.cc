// The fourteen access functions. Each takes a pooled client for its one
// operation (released by the lease on every path) and sorts the outcome out
// as the store's conventions say.
#include "db/db.h"

#include <memory>
#include <optional>
#include <string>

#include "db/bson_codec.h"
#include "db/log_text.h"
#include "db/session_internal.h"
#include "logging/log.h"

namespace db {
namespace {

using apperrors::Result;
using apperrors::Status;
using internal::Lease;
using internal::LogText;
using internal::OwnedBson;

// A reply document that libmongoc always initialises.
struct Reply {
  // Initialised in the constructor, so the destructor can always call bson_destroy, whether or not
  // the call that fills it succeeded.
  bson_t b;
  Reply() { bson_init(&b); }
  ~Reply() { bson_destroy(&b); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
};

// Lets CursorPtr destroy the cursor on every return from RunFind and RunPipe.
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

struct FamOptsDeleter {
  void operator()(mongoc_find_and_modify_opts_t* o) const {
    mongoc_find_and_modify_opts_destroy(o);
  }
};

// Sets "collection" after the given fields, overwriting any value a caller put under that key.
logging::Fields WithCollection(std::string_view collection, logging::Fields fields) {
  fields["collection"] = std::string(collection);
  return fields;
}

// Writes one error-level line carrying the failure and the fields.
void LogFailure(const char* message, const Status& failure, logging::Fields fields) {
  logging::WithFields(std::move(fields)).Error(message, failure);
}

// "-name" sorts descending, "+name" and a bare "name" sort ascending, and empty keys are skipped.
// For example, {"-play_number", "t"} becomes {play_number: -1, t: 1}.
Document SortDocument(const Sorter& sorter) {
  Document sort;
  for (const auto& key : sorter) {
    if (key.empty()) continue;
    if (key[0] == '-') {
      sort.Append(key.substr(1), int32_t{-1});
    } else if (key[0] == '+') {
      sort.Append(key.substr(1), int32_t{1});
    } else {
      sort.Append(key, int32_t{1});
    }
  }
  return sort;
}

// Hands every document of the cursor to `visit`, in place. A failure of
// `visit` ends the drain; it is kept in *visit_failure (the read itself
// succeeded), so that callers log only the database's failures.
Status DrainCursor(mongoc_cursor_t* cursor, const DocumentVisitor& visit, Status* visit_failure) {
  const bson_t* doc;
  while (mongoc_cursor_next(cursor, &doc)) {
    // A document that fails the codec's checks ends the drain as a read failure, so callers log
    // it.
    ASSIGN_OR_RETURN(bsondoc::DocumentView view, internal::ViewDocument(doc));
    *visit_failure = visit(view);
    // The drain stops early and returns ok. The rest of the cursor is left unread until the caller
    // destroys it.
    if (!visit_failure->ok()) return Status::Ok();
  }
  bson_error_t error;
  // The cursor's error is reported only once mongoc_cursor_next returns false.
  if (mongoc_cursor_error(cursor, &error)) return internal::FromBsonError(error);
  return Status::Ok();
}

// One find on a lease of its own: `limit` 0 reads every match; a
// projection (when given) narrows what the server sends of each.
Status RunFind(std::string_view collection, const Document& selector, const Sorter* sorter,
               int64_t limit, const DocumentVisitor& visit, Status* visit_failure,
               const Document* projection = nullptr) {
  ASSIGN_OR_RETURN(Lease lease, Lease::Take());
  OwnedBson filter(selector);
  RETURN_IF_ERROR(filter.status());
  Document opts;
  // A sort is sent only when at least one key is given.
  if (sorter && !sorter->empty()) opts.Append("sort", SortDocument(*sorter));
  if (limit > 0) opts.Append("limit", limit);
  if (projection != nullptr) opts.Append("projection", *projection);
  OwnedBson opts_bson(opts);
  // Sort keys or projection keys from the caller can fail to encode, so this status is checked
  // too.
  RETURN_IF_ERROR(opts_bson.status());
  CursorPtr cursor(mongoc_collection_find_with_opts(lease.Collection(collection), filter.get(),
                                                    opts_bson.get(), nullptr));
  return DrainCursor(cursor.get(), visit, visit_failure);
}

// A visitor that copies each document into *docs.
DocumentVisitor CollectInto(std::vector<Document>* docs) {
  // The view is copied into values, because it stays valid only while the cursor holds its current
  // document.
  return [docs](const bsondoc::DocumentView& view) {
    docs->push_back(view.ToDocument());
    return Status::Ok();
  };
}

// A visitor that keeps the one document it is given in *doc.
DocumentVisitor KeepIn(std::optional<Document>* doc) {
  // Each call overwrites *doc, so with several documents the last one stays.
  return [doc](const bsondoc::DocumentView& view) {
    *doc = view.ToDocument();
    return Status::Ok();
  };
}

// Used only for the log line; the keys are capitalised there.
Document ChangeDocument(const Change& change) {
  return Document{{"Update", change.update},
                  {"Upsert", change.upsert},
                  {"Remove", change.remove},
                  {"ReturnNew", change.return_new}};
}

// The find-and-modify itself; the document handed back replaces *obj.
Status RunFindAndModify(std::string_view collection, const Document& selector, const Change& change,
                        Document* obj) {
  ASSIGN_OR_RETURN(Lease lease, Lease::Take());
  OwnedBson filter(selector);
  RETURN_IF_ERROR(filter.status());
  // The update is encoded even for a remove, so an unencodable update fails either way.
  OwnedBson update(change.update);
  RETURN_IF_ERROR(update.status());
  std::unique_ptr<mongoc_find_and_modify_opts_t, FamOptsDeleter> opts(
      mongoc_find_and_modify_opts_new());
  // The update is passed only when not removing.
  if (!change.remove) mongoc_find_and_modify_opts_set_update(opts.get(), update.get());
  int flags = MONGOC_FIND_AND_MODIFY_NONE;
  if (change.upsert) flags |= MONGOC_FIND_AND_MODIFY_UPSERT;
  if (change.remove) flags |= MONGOC_FIND_AND_MODIFY_REMOVE;
  if (change.return_new) flags |= MONGOC_FIND_AND_MODIFY_RETURN_NEW;
  mongoc_find_and_modify_opts_set_flags(opts.get(),
                                        static_cast<mongoc_find_and_modify_flags_t>(flags));
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_find_and_modify_with_opts(lease.Collection(collection), filter.get(),
                                                   opts.get(), &reply.b, &error)) {
    return internal::FromBsonError(error);
  }
  bson_iter_t it;
  bson_iter_t top;
  bson_iter_t n;
  // When true, it leaves positioned on the "value" field for the copy below.
  bool value_is_document =
      bson_iter_init_find(&it, &reply.b, "value") && BSON_ITER_HOLDS_DOCUMENT(&it);
  bool matched;
  // When the reply carries lastErrorObject.n, a count above zero means a match; an upsert that
  // inserted reports 1.
  if (bson_iter_init(&top, &reply.b) && bson_iter_find_descendant(&top, "lastErrorObject.n", &n)) {
    matched = bson_iter_as_int64(&n) > 0;
  } else {
    // The embedded server sends no lastErrorObject: a null value means
    // nothing matched, unless an upsert inserted without handing it back.
    matched = value_is_document || change.upsert;
  }
  // Nothing matched: ClientNotFound is returned, and *obj is left unchanged.
  if (!matched) return apperrors::ClientNotFound();
  // A null value, as with an upsert that inserts while returning the old document, leaves *obj
  // unchanged.
  if (value_is_document) {
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    bson_t value;
    // Views the bytes inside reply without copying them, so the view is valid only while reply
    // lives, which covers the read below.
    if (!bson_init_static(&value, data, len)) return Status::Internal("db: a reply is corrupt");
    // A reply document the codec refuses is returned as a failure.
    ASSIGN_OR_RETURN(*obj, internal::ReadDocument(&value));
  }
  return Status::Ok();
}

Status RunInsert(std::string_view collection, const Document& obj) {
  ASSIGN_OR_RETURN(Lease lease, Lease::Take());
  OwnedBson doc(obj);
  RETURN_IF_ERROR(doc.status());
  bson_error_t error;
  if (!mongoc_collection_insert_one(lease.Collection(collection), doc.get(), nullptr, nullptr,
                                    &error)) {
    return internal::FromBsonError(error);
  }
  return Status::Ok();
}

// Replaces the whole matching document, or inserts obj when nothing matches, through the "upsert"
// option.
Status RunReplaceUpsert(std::string_view collection, const Document& selector,
                        const Document& obj) {
  ASSIGN_OR_RETURN(Lease lease, Lease::Take());
  OwnedBson filter(selector);
  RETURN_IF_ERROR(filter.status());
  OwnedBson doc(obj);
  RETURN_IF_ERROR(doc.status());
  OwnedBson opts(Document{{"upsert", true}});
  bson_error_t error;
  if (!mongoc_collection_replace_one(lease.Collection(collection), filter.get(), doc.get(),
                                     opts.get(), nullptr, &error)) {
    return internal::FromBsonError(error);
  }
  return Status::Ok();
}

// Applies change to every match.
Status RunUpdateMany(std::string_view collection, const Document& selector,
                     const Document& change) {
  ASSIGN_OR_RETURN(Lease lease, Lease::Take());
  OwnedBson filter(selector);
  RETURN_IF_ERROR(filter.status());
  OwnedBson update(change);
  RETURN_IF_ERROR(update.status());
  bson_error_t error;
  if (!mongoc_collection_update_many(lease.Collection(collection), filter.get(), update.get(),
                                     nullptr, nullptr, &error)) {
    return internal::FromBsonError(error);
  }
  return Status::Ok();
}

// Deletes one or every match; returns how many went.
Result<int64_t> RunDelete(std::string_view collection, const Document& selector, bool all) {
  ASSIGN_OR_RETURN(Lease lease, Lease::Take());
  OwnedBson filter(selector);
  RETURN_IF_ERROR(filter.status());
  Reply reply;
  bson_error_t error;
  mongoc_collection_t* c = lease.Collection(collection);
  bool ok = all ? mongoc_collection_delete_many(c, filter.get(), nullptr, &reply.b, &error)
                : mongoc_collection_delete_one(c, filter.get(), nullptr, &reply.b, &error);
  if (!ok) return internal::FromBsonError(error);
  bson_iter_t it;
  // A reply without deletedCount counts as zero deletions.
  if (bson_iter_init_find(&it, &reply.b, "deletedCount")) return bson_iter_as_int64(&it);
  return int64_t{0};
}

Result<int64_t> RunCount(std::string_view collection, const Document& selector) {
  ASSIGN_OR_RETURN(Lease lease, Lease::Take());
  OwnedBson filter(selector);
  RETURN_IF_ERROR(filter.status());
  bson_error_t error;
  int64_t n = mongoc_collection_count_documents(lease.Collection(collection), filter.get(), nullptr,
                                                nullptr, nullptr, &error);
  // A negative count is how libmongoc signals failure; error then holds the reason.
  if (n < 0) return internal::FromBsonError(error);
  return n;
}

Status RunPipe(std::string_view collection, const std::vector<Document>& pipeline,
               const DocumentVisitor& visit, Status* visit_failure) {
  ASSIGN_OR_RETURN(Lease lease, Lease::Take());
  bsondoc::Array stages;
  for (const auto& stage : pipeline) stages.Append(stage);
  // The stages are wrapped as {"pipeline": [...]}, a form mongoc_collection_aggregate accepts.
  OwnedBson cmd(Document{{"pipeline", std::move(stages)}});
  RETURN_IF_ERROR(cmd.status());
  CursorPtr cursor(mongoc_collection_aggregate(lease.Collection(collection), MONGOC_QUERY_NONE,
                                               cmd.get(), nullptr, nullptr));
  return DrainCursor(cursor.get(), visit, visit_failure);
}

Status RunCreateIndex(std::string_view collection, const std::vector<std::string>& fields,
                      bool unique) {
  ASSIGN_OR_RETURN(Lease lease, Lease::Take());
  Document key;
  std::string name;
  // Builds both the key and the name. For example, {"-play_number", "guid"} gives key
  // {play_number: -1, guid: 1} and name "play_number_-1_guid_1".
  for (const auto& f : fields) {
    bool descending = !f.empty() && f[0] == '-';
    std::string field = descending ? f.substr(1) : f;
    key.Append(field, int32_t{descending ? -1 : 1});
    if (!name.empty()) name += "_";
    name += field + (descending ? "_-1" : "_1");
  }
  Document index{{"key", std::move(key)}, {"name", name}, {"unique", unique}, {"background", true}};
  OwnedBson cmd(Document{{"createIndexes", std::string(collection)},
                         {"indexes", bsondoc::Array{std::move(index)}}});
  RETURN_IF_ERROR(cmd.status());
  Reply reply;
  bson_error_t error;
  // Sent as a createIndexes command on the lease's database.
  if (!mongoc_database_write_command_with_opts(lease.Database(), cmd.get(), nullptr, &reply.b,
                                               &error)) {
    return internal::FromBsonError(error);
  }
  return Status::Ok();
}

struct BulkDeleter {
  void operator()(mongoc_bulk_operation_t* b) const { mongoc_bulk_operation_destroy(b); }
};

// The failure of the first failed action of a bulk's reply: a server that
// goes on after a failed action lists later failures too (and the client
// then joins all their texts into one), but only the first one counts.
std::optional<Status> FirstWriteError(const bson_t& reply, uint32_t domain) {
  bson_iter_t it, errors;
  if (!bson_iter_init_find(&it, &reply, "writeErrors") || !BSON_ITER_HOLDS_ARRAY(&it) ||
      !bson_iter_recurse(&it, &errors)) {
    return std::nullopt;
  }
  std::optional<int64_t> first_index;
  bson_error_t first{};
  while (bson_iter_next(&errors)) {
    bson_iter_t field;
    // Entries that are not documents are skipped.
    if (!BSON_ITER_HOLDS_DOCUMENT(&errors) || !bson_iter_recurse(&errors, &field)) continue;
    int64_t index = -1;
    int32_t code = 0;
    std::string message;
    while (bson_iter_next(&field)) {
      const std::string_view key = bson_iter_key(&field);
      if (key == "index" && BSON_ITER_HOLDS_NUMBER(&field)) index = bson_iter_as_int64(&field);
      if (key == "code" && BSON_ITER_HOLDS_NUMBER(&field)) {
        code = static_cast<int32_t>(bson_iter_as_int64(&field));
      }
      if (key == "errmsg" && BSON_ITER_HOLDS_UTF8(&field))
        message = bson_iter_utf8(&field, nullptr);
    }
    // Entries without an index, or at or after the index already kept, are skipped, so the lowest
    // index wins whatever order the entries come in.
    if (index < 0 || (first_index && *first_index <= index)) continue;
    first_index = index;
    // Uses the client's error domain, so FromBsonError classifies this failure the same way it
    // would classify the client's error.
    bson_set_error(&first, domain, static_cast<uint32_t>(code), "%s", message.c_str());
  }
  if (!first_index) return std::nullopt;
  return internal::FromBsonError(first);
}

Status RunBulkUpdate(std::string_view collection, const std::vector<BulkUpdateOp>& actions) {
  ASSIGN_OR_RETURN(Lease lease, Lease::Take());
  // An ordered bulk, so the actions run in list order.
  OwnedBson opts(Document{{"ordered", true}});
  RETURN_IF_ERROR(opts.status());
  std::unique_ptr<mongoc_bulk_operation_t, BulkDeleter> bulk(
      mongoc_collection_create_bulk_operation_with_opts(lease.Collection(collection), opts.get()));
  for (const auto& action : actions) {
    OwnedBson filter(action.selector);
    RETURN_IF_ERROR(filter.status());
    OwnedBson update(action.updater);
    RETURN_IF_ERROR(update.status());
    bson_error_t error;
    // An action that cannot be added ends the call before anything is executed.
    if (!mongoc_bulk_operation_update_one_with_opts(bulk.get(), filter.get(), update.get(), nullptr,
                                                    &error)) {
      return internal::FromBsonError(error);
    }
  }
  Reply reply;
  bson_error_t error;
  // A nonzero return means every action succeeded.
  if (mongoc_bulk_operation_execute(bulk.get(), &reply.b, &error) != 0) return Status::Ok();
  // Falls back to the client's joined error when the reply lists no write errors.
  return FirstWriteError(reply.b, error.domain).value_or(internal::FromBsonError(error));
}

}  // namespace

// On failure the log shows *obj as it stood then, which may be the caller's own value.
Status Update(std::string_view collection, const Document& selector, const Change& change,
              Document* obj) {
  Status s = RunFindAndModify(collection, selector, change, obj);
  if (!s.ok()) {
    LogFailure("DB Update Failed ", s,
               WithCollection(collection, {{"obj", LogText(*obj)},
                                           {"selector", LogText(selector)},
                                           {"change", LogText(ChangeDocument(change))}}));
  }
  return s;
}

Status UpdateAll(std::string_view collection, const Document& selector, const Document& change) {
  Status s = RunUpdateMany(collection, selector, change);
  if (!s.ok()) {
    LogFailure(
        "DB Update All Failed ", s,
        WithCollection(collection, {{"selector", LogText(selector)}, {"change", LogText(change)}}));
  }
  return s;
}

Status InsertUnique(std::string_view collection, const std::optional<Document>& selector,
                    const Document& obj) {
  // A missing selector is refused outright rather than treated as matching everything.
  if (!selector)
    return Status::InvalidArgument("db.InsertUnique: An invalid selector was provided.");
  bool found = false;
  Status ignored;
  // The lookup's visit failure is ignored, since the visit cannot fail. This function logs nothing
  // itself.
  Status read = RunFind(
      collection, *selector, nullptr, 1,
      [&found](const bsondoc::DocumentView&) {
        found = true;
        return Status::Ok();
      },
      &ignored);
  // A failed lookup is that failure: inserting then could store a second copy.
  if (!read.ok()) return read;
  if (found) return apperrors::AlreadyExists();
  return RunInsert(collection, obj);
}

Status Upsert(std::string_view collection, const std::optional<Document>& selector,
              const Document& obj) {
  // Without a selector this is a plain insert; with one, the matching document is replaced or obj
  // is inserted.
  Status s = selector ? RunReplaceUpsert(collection, *selector, obj) : RunInsert(collection, obj);
  if (!s.ok()) {
    LogFailure(
        "DB Upsert Failed ", s,
        WithCollection(collection, {{"obj", LogText(obj)}, {"selector", LogText(selector)}}));
  }
  return s;
}

Status VisitFindOne(std::string_view collection, const Document& selector,
                    const DocumentVisitor& visit) {
  // An empty projection here means none is sent.
  return VisitFindOne(collection, selector, Document{}, visit);
}

// Logs nothing. Returns RecordNotFound when no document matched, otherwise the visit's status.
Status VisitFindOne(std::string_view collection, const Document& selector,
                    const Document& projection, const DocumentVisitor& visit) {
  bool found = false;
  Status visited;
  Status read = RunFind(
      collection, selector, nullptr, 1,
      [&](const bsondoc::DocumentView& view) {
        found = true;
        return visit(view);
      },
      &visited, projection.empty() ? nullptr : &projection);
  if (!read.ok()) return read;
  if (!found) return apperrors::RecordNotFound();
  return visited;
}

Status VisitFind(std::string_view collection, const Document& selector, bool one,
                 const DocumentVisitor& visit) {
  Status visited;
  // With one set, at most a single document is read.
  Status read = RunFind(collection, selector, nullptr, one ? 1 : 0, visit, &visited);
  if (!read.ok()) {
    LogFailure("DB Find Failed ", read,
               WithCollection(collection, {{"selector", LogText(selector)}}));
    return read;
  }
  return visited;
}

Status VisitFindAndSort(std::string_view collection, const Document& selector, const Sorter& sorter,
                        const DocumentVisitor& visit) {
  Status visited;
  // A sorted read of every match. Only read failures are logged; a visit failure is returned
  // unlogged.
  Status read = RunFind(collection, selector, &sorter, 0, visit, &visited);
  if (!read.ok()) {
    LogFailure(
        "DB Find Failed ", read,
        WithCollection(collection, {{"selector", LogText(selector)}, {"sorter", LogText(sorter)}}));
    return read;
  }
  return visited;
}

Status VisitFirst(std::string_view collection, const Document& selector, const Sorter& sorter,
                  const DocumentVisitor& visit) {
  bool found = false;
  Status visited;
  Status read = RunFind(
      collection, selector, &sorter, 1,
      [&](const bsondoc::DocumentView& view) {
        found = true;
        return visit(view);
      },
      &visited);
  if (!read.ok()) {
    LogFailure(
        "DB Find Failed ", read,
        WithCollection(collection, {{"selector", LogText(selector)}, {"sorter", LogText(sorter)}}));
    return read;
  }
  // No match is ok. The debug line is built only when debug output is on, so the LogText calls
  // cost nothing otherwise.
  if (!found && logging::Enabled(logging::Level::kDebug)) {
    logging::WithFields(
        WithCollection(collection, {{"selector", LogText(selector)}, {"sorter", LogText(sorter)}}))
        .Debug("DB Find Failed");
  }
  return visited;
}

Status VisitPipe(std::string_view collection, const std::vector<Document>& pipeline,
                 const DocumentVisitor& visit) {
  Status visited;
  Status read = RunPipe(collection, pipeline, visit, &visited);
  if (!read.ok()) {
    // The log line carries only the collection, not the pipeline.
    LogFailure("DB Pipe Failed ", read, WithCollection(collection, {}));
    return read;
  }
  return visited;
}

Status FindOne(std::string_view collection, const Document& selector, Document* result) {
  std::optional<Document> found;
  // RecordNotFound returns early, so found always holds a document when the line below runs.
  RETURN_IF_ERROR(VisitFindOne(collection, selector, KeepIn(&found)));
  *result = std::move(*found);
  return Status::Ok();
}

Status Find(std::string_view collection, const Document& selector, Document* result,
            bool* found_one) {
  // found_one is cleared first, so it reads false on every failure.
  if (found_one) *found_one = false;
  std::optional<Document> found;
  RETURN_IF_ERROR(VisitFind(collection, selector, true, KeepIn(&found)));
  if (found) {
    *result = std::move(*found);
    if (found_one) *found_one = true;
  }
  return Status::Ok();
}

// result is replaced only on success; on a failure it keeps its previous contents.
Status Find(std::string_view collection, const Document& selector, std::vector<Document>* result) {
  std::vector<Document> docs;
  RETURN_IF_ERROR(VisitFind(collection, selector, false, CollectInto(&docs)));
  *result = std::move(docs);
  return Status::Ok();
}

Status FindAndSort(std::string_view collection, const Document& selector,
                   std::vector<Document>* result, const Sorter& sorter) {
  std::vector<Document> docs;
  RETURN_IF_ERROR(VisitFindAndSort(collection, selector, sorter, CollectInto(&docs)));
  *result = std::move(docs);
  return Status::Ok();
}

// Nothing matching is ok: result is left unchanged and *found_one reads false.
Status First(std::string_view collection, const Document& selector, Document* result,
             const Sorter& sorter, bool* found_one) {
  if (found_one) *found_one = false;
  std::optional<Document> found;
  RETURN_IF_ERROR(VisitFirst(collection, selector, sorter, KeepIn(&found)));
  if (found) {
    *result = std::move(*found);
    if (found_one) *found_one = true;
  }
  return Status::Ok();
}

Status Delete(std::string_view collection, const Document& selector) {
  auto deleted = RunDelete(collection, selector, false);
  if (!deleted.ok()) {
    LogFailure("DB Delete Failed ", deleted.status(),
               WithCollection(collection, {{"selector", LogText(selector)}}));
    return deleted.status();
  }
  // No deletion gives RecordNotFound, which is not logged.
  if (*deleted == 0) return apperrors::RecordNotFound();
  return Status::Ok();
}

// Deleting nothing is ok.
Status DeleteAll(std::string_view collection, const Document& selector) {
  auto deleted = RunDelete(collection, selector, true);
  if (!deleted.ok()) {
    LogFailure("DB DeleteAll Failed ", deleted.status(), WithCollection(collection, {}));
    return deleted.status();
  }
  return Status::Ok();
}

Result<int64_t> Count(std::string_view collection, const Document& selector) {
  auto n = RunCount(collection, selector);
  if (!n.ok()) {
    LogFailure("DB Count Failed ", n.status(),
               WithCollection(collection, {{"selector", LogText(selector)}}));
  }
  return n;
}

Status Pipe(std::string_view collection, const std::vector<Document>& pipeline,
            std::vector<Document>* result) {
  std::vector<Document> docs;
  RETURN_IF_ERROR(VisitPipe(collection, pipeline, CollectInto(&docs)));
  *result = std::move(docs);
  return Status::Ok();
}

// Returns nothing: a failure is only logged.
void CreateIndex(std::string_view collection, const std::vector<std::string>& fields, bool unique) {
  Status s = RunCreateIndex(collection, fields, unique);
  if (!s.ok()) LogFailure("DB CreateIndex Failed ", s, WithCollection(collection, {}));
}

Status BulkUpdate(std::string_view collection, const std::vector<BulkUpdateOp>& actions) {
  // An empty list returns ok without taking a lease or contacting the server.
  if (actions.empty()) return Status::Ok();
  Status s = RunBulkUpdate(collection, actions);
  if (!s.ok()) {
    std::vector<Document> listed;
    for (const auto& a : actions) {
      // The actions are logged with capitalised keys, one document for each action.
      listed.push_back(Document{{"Selector", a.selector}, {"Updater", a.updater}});
    }
    LogFailure("DB Bulk Update Failed ", s,
               WithCollection(collection, {{"actions", LogText(listed)}}));
  }
  return s;
}

}  // namespace db
