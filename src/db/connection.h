// A copy of the store's connection held by its caller for a span of work
// (loading the current profile, running migrations, the export's query):
// one pooled connection, given back when the Connection is destroyed. Its
// operations write no log lines; their failures are returned.
// A Connection is used by one thread at a time; copies may be taken from
// any thread once db::InitializeSession has returned.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "apperrors/status.h"
#include "bsondoc/value.h"

namespace db {

class Connection;

// CopySession: a new copy sharing the session's pool and database.
// FailedPrecondition while no session is open.
apperrors::Result<Connection> CopySession();

class Connection {
 public:
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // The first document matching `selector` in natural order, or nullopt.
  apperrors::Result<std::optional<bsondoc::Document>> FindFirst(std::string_view collection,
                                                                const bsondoc::Document& selector);
  // Every matching document, in the order the server returns them.
  apperrors::Result<std::vector<bsondoc::Document>> FindAll(std::string_view collection,
                                                            const bsondoc::Document& selector);
  // Inserts `doc`; a duplicate key is the server's failure (see
  // apperrors::IsDuplicate).
  apperrors::Status Insert(std::string_view collection, const bsondoc::Document& doc);

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  friend apperrors::Result<Connection> CopySession();
  std::unique_ptr<Impl> impl_;
};

}  // namespace db
