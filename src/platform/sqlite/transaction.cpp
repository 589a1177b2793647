#include "platform/sqlite/transaction.hpp"

namespace platform::sqlite {

Result<Transaction> Transaction::begin(Database& db, TransactionKind kind) {
  auto begun = db.exec(kind == TransactionKind::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!begun) return fail(std::move(begun.error()));
  return Transaction(db);
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    (void)rollback();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() { (void)rollback(); }

Result<void> Transaction::commit() {
  if (db_ == nullptr) return fail(layer_error(codes::kMisuse, "commit: no open transaction"));
  auto committed = db_->exec("COMMIT");
  if (committed || !db_->in_transaction()) db_ = nullptr;
  return committed;
}

Result<void> Transaction::rollback() {
  if (db_ == nullptr) return {};
  Database* db = std::exchange(db_, nullptr);
  // Some errors (a full disk, an interrupt) make SQLite roll back by itself;
  // then there is nothing left to undo.
  if (!db->is_open() || !db->in_transaction()) return {};
  return db->exec("ROLLBACK");
}

}  // namespace platform::sqlite
