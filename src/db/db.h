// The store's one connection to its MongoDB server and the fourteen access
// functions through which every repository reads and writes it. Each call
// takes its own connection from the process-wide pool for one operation and
// gives it back on every path; a failure is logged in one uniform line
// ("DB Find Failed " and the failure's text, with the collection and the
// documents as fields, secrets redacted) and returned. Documents are
// bsondoc values, or read in place through a visitor; typed forms for
// records are in db/typed.h.
// Safe for concurrent use once InitializeSession has returned; the module
// holds no lock during an operation (calls share the client's pool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperrors/status.h"
#include "apperrors/store_errors.h"
#include "bsondoc/value.h"
#include "bsondoc/view.h"

namespace db {

using bsondoc::Document;

// One command as it left for the server: its name ("update", "find", ...),
// the collection it names (empty for database commands), for a write how
// many statements it carries, and whether it asks for journaled
// acknowledgement (write concern j: true).
struct SentCommand {
  std::string name;
  std::string collection;
  size_t statements = 0;
  bool journaled = false;
};

// Where the store's database is. The service always uses the defaults (the
// local server, database "lorvanta"); tests name their own server and a
// database of their own. URI options such as maxPoolSize=1 are honoured.
// Unless the URI sets them, socketTimeoutMS is the longest wait the client
// allows (a slow server is waited for) and serverSelectionTimeoutMS is 30 s:
// an operation fails when no server could be reached for that long. Unless
// the URI sets `journal`, every write asks for journaled acknowledgement
// (j: true): a write is answered only once it would survive a crash of the
// server, which therefore must run with its journal on.
struct SessionOptions {
  std::string uri = "mongodb://localhost:27017";
  std::string database = "lorvanta";
};

// Opens the process-wide session: waits, without a time-out, until the
// server answers a ping (a dial that cannot reach it is tried again). The
// first time it cannot reach the server it logs, once, "Waiting for the
// database server at " and the URI's host:port list (never its
// credentials). Returns the failure when the URI is invalid or the server
// answers with an error (start-up prints it and exits with status 2),
// FailedPrecondition when a session is open already.
apperrors::Status InitializeSession(const SessionOptions& options = {});

// Test seam: InitializeSession, and `on_command_sent` is told of every
// command the client sends to the server, on the thread that sends it.
apperrors::Status InitializeSessionForTesting(
    const SessionOptions& options, std::function<void(const SentCommand&)> on_command_sent);

// Closes the session (tear-down). Connections still lent out stay valid
// until given back; access functions called afterwards fail.
void CloseSession();

// The database every access function works in (the session's), or empty.
std::string DatabaseName();

// Update's four-part find-and-modify request. Every caller of the service
// passes return_new on, upsert and remove off.
struct Change {
  Document update;
  bool upsert = false;
  bool remove = false;
  bool return_new = false;
};

// One action of BulkUpdate: the first document matching `selector` is
// changed by `updater`.
struct BulkUpdateOp {
  Document selector;
  Document updater;
};

// Find-and-modify of the first document matching `selector`; the document
// the server hands back (the new one with return_new, else the old one)
// replaces *obj. Nothing matched (upsert off): the client's "not found"
// (apperrors::ClientNotFound), logged like any failure; *obj untouched.
// *obj as passed is the line's `obj` field.
apperrors::Status Update(std::string_view collection, const Document& selector,
                         const Change& change, Document* obj);

// Applies `change` (an update document) to every matching document; none
// matching is no failure.
apperrors::Status UpdateAll(std::string_view collection, const Document& selector,
                            const Document& change);

// Inserts `obj` unless a document matches `selector`: AlreadyExists() when
// one does; a failed lookup is returned as that failure (nothing inserted);
// otherwise the insert's outcome (a duplicate key included). An absent
// selector fails with "db.InsertUnique: An invalid selector was provided."
// without touching the database. Logs nothing.
apperrors::Status InsertUnique(std::string_view collection, const std::optional<Document>& selector,
                               const Document& obj);

// With a selector: replaces the first matching document by `obj` (keeping
// its _id), or inserts `obj` when none matches. Absent selector: a plain
// insert.
apperrors::Status Upsert(std::string_view collection, const std::optional<Document>& selector,
                         const Document& obj);

// The first matching document replaces *result; none: RecordNotFound() and
// *result untouched. Logs nothing.
apperrors::Status FindOne(std::string_view collection, const Document& selector, Document* result);

// Find with `one` true: the first matching document replaces *result; none:
// no error, *result untouched. *found (when given) tells which.
apperrors::Status Find(std::string_view collection, const Document& selector, Document* result,
                       bool* found = nullptr);
// Find with `one` false: *result becomes every matching document (an empty
// list when none).
apperrors::Status Find(std::string_view collection, const Document& selector,
                       std::vector<Document>* result);

// Sort keys: a name sorts ascending, "-name" descending; earlier keys first.
using Sorter = std::vector<std::string>;

// *result becomes every matching document in the order of `sorter`.
apperrors::Status FindAndSort(std::string_view collection, const Document& selector,
                              std::vector<Document>* result, const Sorter& sorter);

// The first matching document in the order of `sorter` replaces *result;
// none: no error, *result untouched, a debug line "DB Find Failed". *found
// (when given) tells which.
apperrors::Status First(std::string_view collection, const Document& selector, Document* result,
                        const Sorter& sorter, bool* found = nullptr);

// Removes the first matching document; none: RecordNotFound(), not logged.
apperrors::Status Delete(std::string_view collection, const Document& selector);

// Removes every matching document; none is no failure.
apperrors::Status DeleteAll(std::string_view collection, const Document& selector);

// The number of matching documents; on failure the failure (callers that
// count a failure as 0 use value_or(0)).
apperrors::Result<int64_t> Count(std::string_view collection, const Document& selector);

// Runs the aggregation pipeline; *result becomes every resulting document.
apperrors::Status Pipe(std::string_view collection, const std::vector<Document>& pipeline,
                       std::vector<Document>* result);

// Ensures an index on `fields` in order (ascending; "-name" descending),
// unique as asked, built in the background, with the server's default name
// ("a_1_b_1"). An equal existing index is no failure. A failure is only
// logged.
void CreateIndex(std::string_view collection, const std::vector<std::string>& fields, bool unique);

// --- Reading in place ------------------------------------------------------
// Forms of the reads above for decoders that read a stored document where
// it lies (bsondoc/view.h), without building a Document: `visit` is called
// with each document found, in the read's order, and its view is valid only
// during the call. Each form logs its failures and sorts out "nothing
// matched" as its Document form does; a failure that `visit` returns ends
// the read and is returned unlogged.
using DocumentVisitor = std::function<apperrors::Status(const bsondoc::DocumentView&)>;

// FindOne: nothing matched is RecordNotFound(), `visit` never called.
apperrors::Status VisitFindOne(std::string_view collection, const Document& selector,
                               const DocumentVisitor& visit);
// The same, the server sending only what `projection` keeps of the
// document (a MongoDB projection: {"name": 1}, {"list": {"$elemMatch":
// ...}}); an empty projection keeps it whole.
apperrors::Status VisitFindOne(std::string_view collection, const Document& selector,
                               const Document& projection, const DocumentVisitor& visit);
// Find: with `one`, at most the first match (none: no error); else every
// match.
apperrors::Status VisitFind(std::string_view collection, const Document& selector, bool one,
                            const DocumentVisitor& visit);
apperrors::Status VisitFindAndSort(std::string_view collection, const Document& selector,
                                   const Sorter& sorter, const DocumentVisitor& visit);
// First: at most the first match in the order of `sorter`; none: no error
// and the debug line "DB Find Failed".
apperrors::Status VisitFirst(std::string_view collection, const Document& selector,
                             const Sorter& sorter, const DocumentVisitor& visit);
apperrors::Status VisitPipe(std::string_view collection, const std::vector<Document>& pipeline,
                            const DocumentVisitor& visit);

// Sends the actions as one ordered bulk write: applied in list order, each
// to at most one document, no upsert; the server stops at the first failing
// action (those before it stay applied) and its failure is returned, also
// from a server that lists failures of later actions too. An action
// matching nothing is no failure; an empty list sends nothing.
apperrors::Status BulkUpdate(std::string_view collection, const std::vector<BulkUpdateOp>& actions);

}  // namespace db
