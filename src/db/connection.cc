/*
 * Implements Connection over one internal::Lease held for the object's whole life. The constructor
 * is private, so a Connection comes only from CopySession, which takes the lease and moves it into
 * Impl. FindFirst and FindAll share Query: it encodes the selector, adds a limit option only when
 * the limit is positive, and reads each cursor document into values. Insert encodes one document
 * and inserts it. All failures are returned and none is logged.
 */
#include "db/connection.h"

#include "db/bson_codec.h"
#include "db/session_internal.h"

namespace db {

using apperrors::Result;
using apperrors::Status;

// Holds the lease. After a move, impl_ is null, so a moved-from Connection must not be used.
struct Connection::Impl {
  internal::Lease lease;
};

Result<Connection> CopySession() {
  // If no lease can be taken, that failure is returned as it stands.
  ASSIGN_OR_RETURN(internal::Lease lease, internal::Lease::Take());
  return Connection(std::make_unique<Connection::Impl>(Connection::Impl{std::move(lease)}));
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() = default;

namespace {

// A limit of 0 sends no limit option, so every match is read.
Result<std::vector<bsondoc::Document>> Query(internal::Lease& lease, std::string_view collection,
                                             const bsondoc::Document& selector, int64_t limit) {
  internal::OwnedBson filter(selector);
  RETURN_IF_ERROR(filter.status());
  bsondoc::Document opts;
  if (limit > 0) opts.Append("limit", limit);
  internal::OwnedBson opts_bson(opts);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(
      lease.Collection(collection), filter.get(), opts_bson.get(), nullptr);
  std::vector<bsondoc::Document> out;
  Status status;
  const bson_t* doc;
  // The loop stops at the first document that fails to read, with that failure kept in status.
  while (status.ok() && mongoc_cursor_next(cursor, &doc)) {
    auto d = internal::ReadDocument(doc);
    if (d.ok()) {
      out.push_back(std::move(*d));
    } else {
      status = d.status();
    }
  }
  bson_error_t error;
  // The cursor's own error is checked only when reading succeeded, so a decoding failure takes
  // precedence over it.
  if (status.ok() && mongoc_cursor_error(cursor, &error)) status = internal::FromBsonError(error);
  // The cursor is destroyed on every path before returning, including on failure.
  mongoc_cursor_destroy(cursor);
  if (!status.ok()) return status;
  return out;
}

}  // namespace

Result<std::optional<bsondoc::Document>> Connection::FindFirst(std::string_view collection,
                                                               const bsondoc::Document& selector) {
  // A limit of 1 means the vector holds at most one document.
  ASSIGN_OR_RETURN(auto docs, Query(impl_->lease, collection, selector, 1));
  if (docs.empty()) return std::optional<bsondoc::Document>();
  return std::optional<bsondoc::Document>(std::move(docs.front()));
}

Result<std::vector<bsondoc::Document>> Connection::FindAll(std::string_view collection,
                                                           const bsondoc::Document& selector) {
  // A limit of 0 reads every match.
  return Query(impl_->lease, collection, selector, 0);
}

Status Connection::Insert(std::string_view collection, const bsondoc::Document& doc) {
  // An unencodable document, such as one with a NUL in a key, fails here before the server is
  // contacted.
  internal::OwnedBson b(doc);
  RETURN_IF_ERROR(b.status());
  bson_error_t error;
  if (!mongoc_collection_insert_one(impl_->lease.Collection(collection), b.get(), nullptr, nullptr,
                                    &error)) {
    return internal::FromBsonError(error);
  }
  return Status::Ok();
}

}  // namespace db
