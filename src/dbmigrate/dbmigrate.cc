/*
 * Builds the Manager's ordered table of migrations and runs it. RollForward walks the table in
 * ascending order and stops at the first failure. RunMigration first looks for a record with the
 * migration's name in the migrations table, then runs the body and inserts its {order, name}
 * record.
 */
#include "dbmigrate/dbmigrate.h"

#include <algorithm>
#include <utility>

#include "bsondoc/value.h"
#include "logging/plain_log.h"

namespace dbmigrate {

Manager::Manager(db::Connection& storage_db, Migrations migrations) : db_(storage_db) {
  // Stable sort, then insert_or_assign: of migrations that share an order, the one latest in the
  // input list is kept. For example, two with order 5 leave the second.
  std::stable_sort(migrations.begin(), migrations.end(),
                   [](const Migration& a, const Migration& b) { return a.order < b.order; });
  for (Migration& m : migrations) migrations_.insert_or_assign(m.order, std::move(m));
}

apperrors::Status Manager::RollForward() {
  for (const auto& [order, mig] : migrations_) {
    apperrors::Status s = RunMigration(mig);
    if (!s.ok()) {
      logging::PlainLog("Migrations halted due to the following error: " + s.message());
      return s;
    }
  }
  return apperrors::Status::Ok();
}

apperrors::Status Manager::RunMigration(const Migration& mig) {
  auto applied = db_.FindFirst(kMigrationsTable, bsondoc::Document{{"name", mig.name}});
  if (!applied.ok()) return applied.status();
  // Applied is judged by the name alone, so a record with this name but another order still counts
  // as applied.
  if (applied->has_value()) return apperrors::Status::Ok();
  logging::PlainLog("Now running migration: " + mig.name);
  // A migration with an empty forward function is recorded without anything being run.
  if (mig.forward) RETURN_IF_ERROR(mig.forward());
  return db_.Insert(kMigrationsTable, bsondoc::Document{{"order", mig.order}, {"name", mig.name}});
}

Manager NewManager(db::Connection& storage_db, Migrations migrations) {
  return Manager(storage_db, std::move(migrations));
}

}  // namespace dbmigrate
