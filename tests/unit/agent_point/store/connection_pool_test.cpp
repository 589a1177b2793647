#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "agent/point/store/connection_pool.hpp"
#include "unit/agent_point/support.hpp"

namespace {

using namespace agent::point;
using namespace agent_point_test;
using std::chrono::minutes;

class PointPool : public testing::Test {
 protected:
  std::shared_ptr<ConnectionPool> make(std::chrono::milliseconds acquire_timeout = std::chrono::milliseconds(0)) {
    PoolOptions options;
    options.path = (dir_.path() / "pool.sqlite").string();
    options.acquire_timeout = acquire_timeout;
    options.now = [now = now_] { return *now; };
    auto pool = ConnectionPool::open(std::move(options));
    EXPECT_TRUE(pool.has_value());
    return pool ? *pool : nullptr;
  }
  // A temp table lives on one connection only, so it tells connections apart.
  static void mark(platform::sqlite::Database& db) { exec(db, "CREATE TEMP TABLE mark(x)"); }
  static bool marked(platform::sqlite::Database& db) {
    return value(db, "SELECT count(*) FROM temp.sqlite_master WHERE name='mark'") == 1;
  }

  TempDir dir_;
  std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
      std::make_shared<std::chrono::steady_clock::time_point>();
};

TEST_F(PointPool, ConnectionsCarryTheStoreSettings) {
  auto pool = make();
  EXPECT_EQ(pool->open_count(), 1u);  // opened eagerly
  auto conn = pool->acquire();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(value<std::string>(**conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(value(**conn, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(value(**conn, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(value(**conn, "PRAGMA busy_timeout"), 3000);
}

TEST_F(PointPool, UnopenableDatabaseFailsTheOpen) {
  PoolOptions options;
  options.path = (dir_.path() / "missing" / "pool.sqlite").string();
  auto pool = ConnectionPool::open(std::move(options));
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().code, "sqlite_cantopen");
}

TEST_F(PointPool, AtMostFourOnLoan) {
  auto pool = make();
  std::vector<PooledConnection> held;
  for (int i = 0; i < 4; ++i) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.has_value());
    held.push_back(std::move(*conn));
  }
  auto fifth = pool->acquire();
  ASSERT_FALSE(fifth.has_value());
  EXPECT_EQ(fifth.error().code, "pool_timed_out");
  held.pop_back();
  EXPECT_TRUE(pool->acquire().has_value());
  EXPECT_EQ(pool->open_count(), 4u);
}

TEST_F(PointPool, IdleConnectionIsReusedUntilItExpires) {
  struct Case {
    char const* name;
    std::chrono::steady_clock::duration idle_for;
    bool reused;
  };
  for (Case c : {Case{"just_returned", minutes(0), true}, Case{"idle_nine_minutes", minutes(9), true},
                 Case{"idle_ten_minutes", minutes(10), false}}) {
    SCOPED_TRACE(c.name);
    auto pool = make();
    {
      auto conn = pool->acquire();
      ASSERT_TRUE(conn.has_value());
      mark(**conn);
    }
    *now_ += c.idle_for;
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(marked(**conn), c.reused);
  }
}

TEST_F(PointPool, ConnectionIsRetiredAfterItsLifetime) {
  auto pool = make();
  // Never idle for long, but after 30 minutes of life it is replaced: the
  // loan that ends at minute 35 closes it.
  for (int i = 0; i < 6; ++i) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.has_value());
    if (i == 0) mark(**conn);
    EXPECT_EQ(marked(**conn), i < 5) << "round " << i;
    *now_ += minutes(7);
  }
}

TEST_F(PointPool, ConnectionLeftInATransactionIsNotHandedOutAgain) {
  auto pool = make();
  {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.has_value());
    mark(**conn);
    exec(**conn, "BEGIN");
  }
  auto conn = pool->acquire();
  ASSERT_TRUE(conn.has_value());
  EXPECT_FALSE(marked(**conn));
  EXPECT_FALSE((*conn)->in_transaction());
}

// A commit on one connection empties every other connection's page cache, so
// writers keep the connection that changed the database last and readers are
// steered off it while the pool can give them another.
TEST_F(PointPool, WritersKeepTheConnectionThatWroteLast) {
  auto pool = make();
  auto write_on = [](platform::sqlite::Database& db) { exec(db, "INSERT INTO t VALUES(1)"); };
  {
    auto w = pool->acquire(ConnectionUse::write);
    ASSERT_TRUE(w.has_value());
    mark(**w);
    exec(**w, "CREATE TABLE t(x)");
    write_on(**w);
  }
  {
    // The writers' connection is the only idle one and was returned last:
    // a reader still gets a connection of its own.
    auto r = pool->acquire();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(marked(**r));
    EXPECT_EQ(pool->open_count(), 2u);
  }
  {
    // The reader's connection came back last; the writer is handed its own.
    auto w = pool->acquire(ConnectionUse::write);
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(marked(**w));
    // A read on the writers' loan leaves it theirs.
    EXPECT_EQ(value(**w, "SELECT count(*) FROM t"), 1);
  }
  {
    auto r = pool->acquire();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(marked(**r));
    // With every other connection on loan, a reader takes the writers'
    // connection rather than wait.
    std::vector<PooledConnection> held;
    for (int i = 0; i < 2; ++i) {
      auto more = pool->acquire();
      ASSERT_TRUE(more.has_value());
      EXPECT_FALSE(marked(**more));
      held.push_back(std::move(*more));
    }
    auto last = pool->acquire();
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(marked(**last));
    // A write on a reader's loan makes that connection the writers' one.
    write_on(**r);
    exec(**r, "CREATE TEMP TABLE moved(x)");
  }
  auto w = pool->acquire(ConnectionUse::write);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(value(**w, "SELECT count(*) FROM temp.sqlite_master WHERE name='moved'"), 1);
}

TEST_F(PointPool, CloseWaitsForLoansAndRefusesNewOnes) {
  auto pool = make();
  auto loan = pool->acquire();
  ASSERT_TRUE(loan.has_value());
  std::thread closer([&] { pool->close(); });
  // The closer cannot finish while the loan is out; giving it back lets it.
  loan = platform::fail("returned");
  closer.join();
  EXPECT_EQ(pool->open_count(), 0u);
  auto late = pool->acquire();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code, "pool_closed");
}

}  // namespace
