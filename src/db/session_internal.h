// Internal to the db module: the process-wide pool and the lease of one
// pooled client for one operation (given back when the lease ends, on every
// path). Leases may be taken from any thread.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apperrors/status.h"

namespace db::internal {

struct Session;

class Lease {
 public:
  // Fails with FailedPrecondition while no session is open.
  static apperrors::Result<Lease> Take();

  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  mongoc_client_t* client() const { return client_; }
  // A handle on a collection of the session's database, owned by the lease.
  mongoc_collection_t* Collection(std::string_view name);
  mongoc_database_t* Database();

 private:
  Lease(std::shared_ptr<Session> session, mongoc_client_t* client);

  std::shared_ptr<Session> session_;
  mongoc_client_t* client_ = nullptr;
  mongoc_database_t* database_ = nullptr;
  std::vector<mongoc_collection_t*> collections_;
};

// A libmongoc failure as a Status: the client's text; a duplicate key is
// kAlreadyExists, an unreachable server kUnavailable, the rest kInternal.
apperrors::Status FromBsonError(const bson_error_t& error);

}  // namespace db::internal
