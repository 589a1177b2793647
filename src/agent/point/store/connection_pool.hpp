// A small pool of SQLite connections to the store database. Blocking: callers
// are store or blocking-work threads, never a daemon's state thread. Each
// connection is handed to one caller at a time; waiters are served first come,
// first served. Idle and over-age connections are closed when the pool next
// looks at them (at hand-out and give-back), not by a timer of their own.
//
// Which idle connection a caller gets: in WAL mode each connection keeps its
// own page cache, and a commit on one connection empties the caches of all
// the others. So the connection whose loan changed the database last is
// kept for writers (it alone still holds the pages they are about to change),
// and readers get the others, or a new one while fewer than the most are
// open; a reader takes the writers' connection only when it is the one idle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/sqlite/database.hpp"

namespace agent::point {

namespace codes {
//! No connection came free within the acquire timeout.
inline constexpr std::string_view kPoolTimedOut = "pool_timed_out";
//! The pool is closed (or closing): nothing is handed out any more.
inline constexpr std::string_view kPoolClosed = "pool_closed";
}  // namespace codes

struct PoolOptions {
  //! The database file; created when missing.
  std::string path;
  std::size_t max_connections = 4;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(10);
  std::chrono::steady_clock::duration max_lifetime = std::chrono::minutes(30);
  std::chrono::milliseconds busy_timeout{3'000};
  //! The clock that idle time and age are measured with; a test can drive it.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class ConnectionPool;

//! What the caller means to do on the connection (see the top of this file).
enum class ConnectionUse { read, write };

//! One connection on loan; given back when this goes away.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept = default;
  PooledConnection(PooledConnection const&) = delete;
  PooledConnection& operator=(PooledConnection const&) = delete;
  ~PooledConnection();

  platform::sqlite::Database& operator*() { return *db_; }
  platform::sqlite::Database* operator->() { return db_.get(); }

 private:
  friend class ConnectionPool;
  PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<platform::sqlite::Database> db,
                   std::chrono::steady_clock::time_point opened_at)
      : pool_(std::move(pool)), db_(std::move(db)), opened_at_(opened_at), changes_at_loan_(db_->total_changes()) {}

  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<platform::sqlite::Database> db_;
  std::chrono::steady_clock::time_point opened_at_;
  //! The connection's change count when it was handed out: a loan that
  //! moved it wrote.
  std::int64_t changes_at_loan_ = 0;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  //! Opens the pool and, eagerly, its first connection, so that a database
  //! that cannot be opened fails here.
  static platform::Result<std::shared_ptr<ConnectionPool>> open(PoolOptions options);

  ConnectionPool(ConnectionPool const&) = delete;
  ConnectionPool& operator=(ConnectionPool const&) = delete;
  ~ConnectionPool();

  //! A tested connection: an idle one that still answers, or a new one while
  //! fewer than `max_connections` are open. Waits up to the acquire timeout.
  //! `use` picks among the idle ones (see the top of this file).
  platform::Result<PooledConnection> acquire(ConnectionUse use = ConnectionUse::read);

  //! Stops handing out, closes idle connections at once and waits until every
  //! loaned connection has come back and closed. Each connection runs
  //! "PRAGMA optimize;" as it closes. Must not be called by a thread that
  //! still holds a connection of this pool (it would wait for itself).
  void close();
  //! From now on no connection runs "PRAGMA optimize;" as it closes (its
  //! statistics would be written into the file): for an open that is refused,
  //! which leaves the database as it found it. Closes nothing by itself, so a
  //! thread that holds a connection may call it.
  void skip_optimize_on_close();

  //! Connections open now, idle or on loan.
  std::size_t open_count() const;
  //! Connections open and idle now.
  std::size_t idle_count() const;

  //! Opens one connection with the store's settings: busy timeout, optimize
  //! on close, then journal_mode=WAL, foreign_keys=ON, synchronous=NORMAL.
  static platform::Result<platform::sqlite::Database> open_connection(std::string const& path,
                                                                      std::chrono::milliseconds busy_timeout);

  struct Idle {
    std::unique_ptr<platform::sqlite::Database> db;
    std::chrono::steady_clock::time_point opened_at;
    std::chrono::steady_clock::time_point idle_since;
  };

 private:
  explicit ConnectionPool(PoolOptions options) : options_(std::move(options)) {}
  friend class PooledConnection;
  void give_back(std::unique_ptr<platform::sqlite::Database> db, std::chrono::steady_clock::time_point opened_at,
                 bool wrote);
  //! The index in `idle_` of the connection `use` takes, or `idle_.size()`
  //! when a reader should have a new connection instead.
  std::size_t pick_idle(ConnectionUse use) const;
  bool expired(std::chrono::steady_clock::time_point opened_at, std::chrono::steady_clock::time_point idle_since,
               std::chrono::steady_clock::time_point now) const;

  PoolOptions const options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  //! Most recently returned last.
  std::vector<Idle> idle_;
  //! The open connection whose loan changed the database last, idle or on
  //! loan; compared, never dereferenced.
  platform::sqlite::Database const* last_writer_ = nullptr;
  std::size_t open_ = 0;
  bool closed_ = false;
  //! Set by `skip_optimize_on_close`.
  bool skip_optimize_ = false;
  //! Tickets of waiting callers, oldest first; only the front may take.
  std::deque<std::uint64_t> queue_;
  std::uint64_t next_ticket_ = 0;
};

}  // namespace agent::point
