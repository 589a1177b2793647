#include "agent/point/store/connection_pool.hpp"

#include <algorithm>
#include <utility>

namespace agent::point {

using platform::fail;
using platform::Result;
namespace sql = platform::sqlite;

PooledConnection::~PooledConnection() {
  if (pool_ && db_) {
    bool const wrote = db_->total_changes() != changes_at_loan_;
    pool_->give_back(std::move(db_), opened_at_, wrote);
  }
}

Result<sql::Database> ConnectionPool::open_connection(std::string const& path,
                                                      std::chrono::milliseconds busy_timeout) {
  sql::OpenOptions open_options;
  open_options.mode = sql::OpenMode::read_write_create;
  open_options.busy_timeout = busy_timeout;
  open_options.optimize_on_close = true;
  auto db = sql::Database::open(path, open_options);
  if (!db) return fail(std::move(db.error()));
  if (auto set = db->apply_pragmas(sql::ConnectionPragmas{}); !set) return fail(std::move(set.error()));
  return db;
}

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::open(PoolOptions options) {
  auto first = open_connection(options.path, options.busy_timeout);
  if (!first) return fail(std::move(first.error()));
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(options)));
  auto const now = pool->options_.now();
  pool->idle_.push_back(Idle{std::make_unique<sql::Database>(std::move(*first)), now, now});
  pool->open_ = 1;
  return pool;
}

ConnectionPool::~ConnectionPool() {
  // Every loan holds a reference to the pool, so nothing is on loan here.
  if (skip_optimize_) {
    for (auto& connection : idle_) connection.db->skip_optimize_on_close();
  }
  idle_.clear();
}

bool ConnectionPool::expired(std::chrono::steady_clock::time_point opened_at,
                             std::chrono::steady_clock::time_point idle_since,
                             std::chrono::steady_clock::time_point now) const {
  return now - opened_at >= options_.max_lifetime || now - idle_since >= options_.idle_timeout;
}

std::size_t ConnectionPool::pick_idle(ConnectionUse use) const {
  std::size_t const none = idle_.size();
  std::size_t writers = none;
  for (std::size_t i = idle_.size(); i-- > 0;) {
    bool const is_writers = idle_[i].db.get() == last_writer_;
    if (is_writers) writers = i;
    if (use == ConnectionUse::read && !is_writers) return i;
  }
  if (use == ConnectionUse::write) return writers != none ? writers : idle_.size() - 1;
  // Only the writers' connection is idle.
  return open_ < options_.max_connections ? none : writers;
}

Result<PooledConnection> ConnectionPool::acquire(ConnectionUse use) {
  std::unique_lock lock(mutex_);
  if (closed_) return fail(std::string(codes::kPoolClosed), 503);
  std::uint64_t const ticket = next_ticket_++;
  queue_.push_back(ticket);
  auto const deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  auto leave_queue = [&] {
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    changed_.notify_all();
  };

  for (;;) {
    if (closed_) {
      leave_queue();
      return fail(std::string(codes::kPoolClosed), 503);
    }
    if (queue_.front() == ticket) {
      while (!idle_.empty()) {
        std::size_t const pick = pick_idle(use);
        if (pick == idle_.size()) break;
        Idle idle = std::move(idle_[pick]);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(pick));
        auto const now = options_.now();
        if (!expired(idle.opened_at, idle.idle_since, now) && idle.db->exec("SELECT 1")) {
          leave_queue();
          return PooledConnection(shared_from_this(), std::move(idle.db), idle.opened_at);
        }
        // Too old, idle too long, or no longer answering: close it and look on.
        if (idle.db.get() == last_writer_) last_writer_ = nullptr;
        lock.unlock();
        idle.db.reset();
        lock.lock();
        --open_;
        if (closed_) break;
      }
      if (!closed_ && open_ < options_.max_connections) {
        ++open_;
        leave_queue();
        lock.unlock();
        auto db = open_connection(options_.path, options_.busy_timeout);
        auto const opened_at = options_.now();
        lock.lock();
        if (!db) {
          --open_;
          changed_.notify_all();
          return fail(std::move(db.error()));
        }
        return PooledConnection(shared_from_this(), std::make_unique<sql::Database>(std::move(*db)), opened_at);
      }
      if (closed_) continue;
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: the wake-up may have raced the deadline.
      bool const could_take = !closed_ && queue_.front() == ticket &&
                              (!idle_.empty() || open_ < options_.max_connections);
      if (!could_take) {
        leave_queue();
        return fail(std::string(codes::kPoolTimedOut), 503, "no store connection came free in time");
      }
    }
  }
}

void ConnectionPool::give_back(std::unique_ptr<sql::Database> db, std::chrono::steady_clock::time_point opened_at,
                               bool wrote) {
  std::unique_lock lock(mutex_);
  auto const now = options_.now();
  // A connection left inside a transaction by its borrower is not reusable as
  // it stands; closing it rolls the transaction back.
  if (closed_ || db->in_transaction() || now - opened_at >= options_.max_lifetime) {
    // Closing the writers' connection leaves no cache worth keeping for them.
    if (wrote || db.get() == last_writer_) last_writer_ = nullptr;
    if (skip_optimize_) db->skip_optimize_on_close();
    lock.unlock();
    db.reset();
    lock.lock();
    --open_;
  } else {
    if (wrote) last_writer_ = db.get();
    idle_.push_back(Idle{std::move(db), opened_at, now});
  }
  changed_.notify_all();
}

void ConnectionPool::skip_optimize_on_close() {
  std::lock_guard lock(mutex_);
  skip_optimize_ = true;
}

void ConnectionPool::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  last_writer_ = nullptr;
  std::vector<Idle> idle = std::move(idle_);
  idle_.clear();
  changed_.notify_all();
  if (skip_optimize_) {
    for (auto& connection : idle) connection.db->skip_optimize_on_close();
  }
  lock.unlock();
  std::size_t const closing = idle.size();
  idle.clear();  // each connection runs its optimize-on-close here (unless skipped)
  lock.lock();
  open_ -= closing;
  changed_.wait(lock, [&] { return open_ == 0; });
}

std::size_t ConnectionPool::open_count() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace agent::point
