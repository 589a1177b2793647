// A transaction held for the life of a scope: committed only by an explicit
// `commit()`, rolled back when it goes out of scope otherwise. It runs on its
// connection's thread; it keeps a pointer to its `Database`, which therefore
// must neither end nor be moved while the transaction is open.
#pragma once

#include <utility>

#include "platform/error.hpp"
#include "platform/sqlite/database.hpp"

namespace platform::sqlite {

enum class TransactionKind {
  //! BEGIN: locks are taken by the first read or write.
  deferred,
  //! BEGIN IMMEDIATE: the write lock is taken at once, so a writer waits (or
  //! fails busy) here rather than in the middle of its work.
  immediate,
};

class Transaction {
 public:
  static Result<Transaction> begin(Database& db, TransactionKind kind = TransactionKind::deferred);

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(Transaction const&) = delete;
  Transaction& operator=(Transaction const&) = delete;
  //! Rolls back unless committed or rolled back already.
  ~Transaction();

  //! Commits. On failure (for instance busy) the transaction stays open and
  //! is rolled back by `rollback()` or the destructor.
  Result<void> commit();
  Result<void> rollback();
  //! Whether this object still owns an open transaction.
  bool active() const { return db_ != nullptr; }

 private:
  explicit Transaction(Database& db) : db_(&db) {}

  //! Set while the transaction is ours to finish.
  Database* db_ = nullptr;
};

}  // namespace platform::sqlite
