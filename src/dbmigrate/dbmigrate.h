// The migration manager: runs each schema migration of a list once per
// database, in ascending order, and records every one that ran in
// `mgo_migrations` ({order, name}); a migration counts as applied when a
// record with its name exists. Progress and halts go to the plain log.
// A Manager is used by one thread (start-up's main thread).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apperrors/status.h"
#include "db/connection.h"

namespace dbmigrate {

inline constexpr char kMigrationsTable[] = "mgo_migrations";

// A migration's body: ok on success.
using MigrationFunc = std::function<apperrors::Status()>;

struct Migration {
  int64_t order = 0;  // stored as "order"
  std::string name;   // stored as "name"
  MigrationFunc forward;
};
using Migrations = std::vector<Migration>;

class Manager {
 public:
  // Keeps the migrations sorted by order, one per order number (a later
  // one of an equal order replaces the earlier). `storage_db` is the
  // connection copy to work in; it must outlive the Manager.
  Manager(db::Connection& storage_db, Migrations migrations);

  // Runs the migrations not yet applied, in ascending order. At the first
  // failure writes "Migrations halted due to the following error: " and
  // its text to the plain log and returns it; the later ones wait for the
  // next start. Ok when all ran or were applied before.
  apperrors::Status RollForward();

 private:
  // Runs `mig` unless applied: writes "Now running migration: " and its
  // name, runs it and records it. A failed lookup or body is returned and
  // nothing is recorded.
  apperrors::Status RunMigration(const Migration& mig);

  db::Connection& db_;
  std::map<int64_t, Migration> migrations_;
};

// NewManager, as start-up names it.
Manager NewManager(db::Connection& storage_db, Migrations migrations);

}  // namespace dbmigrate
