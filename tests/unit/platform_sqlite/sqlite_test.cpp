#include "platform/sqlite/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::sqlite {
namespace {

namespace fs = std::filesystem;

//! A fresh folder below the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "sqlite_test.XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;

  fs::path const& path() const { return path_; }
  std::string file(std::string const& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

//! Unwraps a result, failing the test with the error's code and details.
template <class T>
T must(Result<T> result) {
  if (!result) {
    ADD_FAILURE() << result.error().code << ": " << result.error().details;
    throw std::runtime_error("unexpected error");
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

Database open_memory() { return must(Database::open(":memory:")); }

std::int64_t count_rows(Database& db, std::string const& table) {
  return must(db.query_value<std::int64_t>("SELECT count(*) FROM " + table));
}

Blob bytes(std::initializer_list<unsigned> values) {
  Blob out;
  for (unsigned v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// ---------------------------------------------------------------------------
// Library

TEST(SqliteLibrary, LinkedLibraryIs350OrNewerAndReportedAsSuch) {
  EXPECT_GE(sqlite3_libversion_number(), 3050000);
  EXPECT_EQ(library_version_number(), sqlite3_libversion_number());
  EXPECT_EQ(library_version(), std::string_view(sqlite3_libversion()));
  EXPECT_TRUE(check_library_version().has_value());
}

TEST(SqliteLibrary, VersionThresholdIs343) {
  struct Case {
    int number;
    bool supported;
  };
  for (auto [number, supported] : {Case{3042999, false}, Case{3043000, true}, Case{3050004, true},
                                   Case{3040001, false}, Case{4000000, true}}) {
    EXPECT_EQ(version_supported(number), supported) << number;
  }
}

// ---------------------------------------------------------------------------
// Contentless FTS5 with trigram tokens and row deletion

std::vector<std::int64_t> fts_match(Database& db, std::string const& phrase) {
  std::vector<std::int64_t> ids;
  auto rows = must(db.query_all("SELECT rowid FROM t WHERE t MATCH ? ORDER BY rowid", '"' + phrase + '"'));
  for (auto const& row : rows) ids.push_back(std::get<std::int64_t>(row.at(0)));
  return ids;
}

TEST(SqliteFts, ContentlessTrigramIndexSearchesSubstringsAndForgetsDeletedRows) {
  Database db = open_memory();
  must(db.exec("CREATE VIRTUAL TABLE t USING fts5(text, content='', contentless_delete=1, tokenize='trigram')"));
  struct Doc {
    std::int64_t id;
    char const* text;
  };
  for (auto [id, text] : {Doc{10, "The quick brown fox"}, Doc{20, "lazy dog sleeps"},
                          Doc{30, "quicksilver \u5feb\u901f\u7684\u72d0\u72f8"}}) {
    must(db.run("INSERT INTO t(rowid, text) VALUES(?, ?)", id, text));
  }
  // Contentless: the text itself cannot be read back.
  EXPECT_EQ(must(db.query_one("SELECT text FROM t WHERE rowid = 10")), Row{nullptr});

  struct Search {
    char const* phrase;
    std::vector<std::int64_t> before_delete;
    std::vector<std::int64_t> after_delete;
  };
  std::vector<Search> const searches{
      {"quick", {10, 30}, {30}},
      {"uick b", {10}, {}},  // substring across a word boundary
      {"QUICK", {10, 30}, {30}},  // trigram folds case by default
      {"azy", {20}, {20}},
      {"\u5feb\u901f\u7684", {30}, {30}},
      {"qu", {}, {}},  // fewer than three characters never match
      {"zebra", {}, {}},
  };
  for (auto const& search : searches) EXPECT_EQ(fts_match(db, search.phrase), search.before_delete) << search.phrase;

  must(db.run("DELETE FROM t WHERE rowid = ?", 10));
  EXPECT_EQ(db.changes(), 1);
  for (auto const& search : searches) EXPECT_EQ(fts_match(db, search.phrase), search.after_delete) << search.phrase;
}

// ---------------------------------------------------------------------------
// Files, pragmas, transactions

class SqliteFile : public ::testing::Test {
 protected:
  Database open_file(std::string const& name = "db.sqlite", OpenOptions options = {}) {
    return must(Database::open(dir.file(name), options));
  }
  TempDir dir;
};

TEST_F(SqliteFile, PragmasAreAppliedAndReadBack) {
  struct Case {
    ConnectionPragmas pragmas;
    char const* journal;
    std::int64_t foreign_keys;
    std::int64_t synchronous;
  };
  std::vector<Case> const cases{
      {{JournalMode::wal, true, Synchronous::normal}, "wal", 1, 1},
      {{JournalMode::rollback, false, Synchronous::full}, "delete", 0, 2},
      {{JournalMode::wal, false, Synchronous::extra}, "wal", 0, 3},
      {{JournalMode::rollback, true, Synchronous::off}, "delete", 1, 0},
  };
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(n);
    Database db = open_file("db" + std::to_string(n++) + ".sqlite");
    EXPECT_EQ(must(db.apply_pragmas(c.pragmas)), c.journal);
    EXPECT_EQ(must(db.journal_mode()), c.journal);
    EXPECT_EQ(must(db.query_value<std::int64_t>("PRAGMA foreign_keys")), c.foreign_keys);
    EXPECT_EQ(must(db.query_value<std::int64_t>("PRAGMA synchronous")), c.synchronous);
  }
}

TEST_F(SqliteFile, WalModeStaysWithTheFileAndMemoryReportsItsOwnMode) {
  {
    Database db = open_file();
    EXPECT_EQ(must(db.apply_pragmas()), "wal");
  }
  Database again = open_file();
  EXPECT_EQ(must(again.journal_mode()), "wal");

  // An in-memory database cannot use a write-ahead log; the helper says so
  // instead of echoing what it asked for.
  Database memory = open_memory();
  EXPECT_EQ(must(memory.apply_pragmas()), "memory");
}

TEST_F(SqliteFile, UserVersionIsStoredInTheFile) {
  for (std::int32_t version : {14, -3, INT32_MAX, 0}) {
    {
      Database db = open_file();
      must(db.set_user_version(version));
    }
    Database db = open_file();
    EXPECT_EQ(must(db.user_version()), version);
  }
}

TEST_F(SqliteFile, TransactionNotCommittedIsRolledBackAtScopeEnd) {
  Database db = open_file();
  must(db.apply_pragmas());
  must(db.exec("CREATE TABLE t(x INTEGER)"));
  {
    Transaction tx = must(Transaction::begin(db));
    must(db.run("INSERT INTO t VALUES(?)", 1));
    must(db.run("INSERT INTO t VALUES(?)", 2));
    EXPECT_TRUE(db.in_transaction());
    EXPECT_EQ(count_rows(db, "t"), 2);
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count_rows(db, "t"), 0);

  Transaction tx = must(Transaction::begin(db, TransactionKind::immediate));
  must(db.run("INSERT INTO t VALUES(3)"));
  must(tx.rollback());
  EXPECT_FALSE(tx.active());
  EXPECT_EQ(count_rows(db, "t"), 0);
}

TEST_F(SqliteFile, CommittedDataIsVisibleFromASecondConnection) {
  Database writer = open_file();
  must(writer.apply_pragmas());
  must(writer.exec("CREATE TABLE t(x TEXT)"));
  Database reader = open_file();
  must(reader.apply_pragmas());

  Transaction tx = must(Transaction::begin(writer, TransactionKind::immediate));
  must(writer.run("INSERT INTO t VALUES(?)", "kept"));
  EXPECT_EQ(count_rows(reader, "t"), 0);  // not yet committed
  must(tx.commit());
  EXPECT_FALSE(tx.active());
  EXPECT_FALSE(writer.in_transaction());

  EXPECT_EQ(must(reader.query_value<std::string>("SELECT x FROM t")), "kept");
  // The transaction is finished: a second commit is a misuse.
  EXPECT_EQ(tx.commit().error().code, codes::kMisuse);
}

TEST_F(SqliteFile, MovedTransactionStaysOpenUntilItsNewOwnerEnds) {
  Database db = open_file();
  must(db.exec("CREATE TABLE t(x INTEGER)"));
  std::optional<Transaction> outer;
  {
    Transaction inner = must(Transaction::begin(db));
    must(db.run("INSERT INTO t VALUES(1)"));
    outer.emplace(std::move(inner));
  }
  EXPECT_TRUE(db.in_transaction());
  must(outer->commit());
  outer.reset();
  EXPECT_EQ(count_rows(db, "t"), 1);
}

TEST_F(SqliteFile, SecondWriterFailsBusyWithoutATimeout) {
  Database first = open_file();
  must(first.apply_pragmas());
  must(first.exec("CREATE TABLE t(x INTEGER)"));
  Database second = open_file();

  auto first_tx = must(Transaction::begin(first, TransactionKind::immediate));
  auto blocked = Transaction::begin(second, TransactionKind::immediate);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(is_busy(blocked.error()));
  EXPECT_EQ(blocked.error().status, 500u);
  EXPECT_FALSE(second.in_transaction());

  must(first_tx.commit());
  auto second_tx = must(Transaction::begin(second, TransactionKind::immediate));
  must(second.run("INSERT INTO t VALUES(1)"));
  must(second_tx.commit());
  EXPECT_EQ(count_rows(first, "t"), 1);
}

// A statement lent by the cache goes back rewound: one left mid-rows would
// keep its read lock and, in rollback-journal mode, lock writers out.
TEST_F(SqliteFile, CachedStatementsGoBackRewoundAndUnbound) {
  ConnectionPragmas rollback;
  rollback.journal_mode = JournalMode::rollback;
  Database reader = open_file();
  must(reader.apply_pragmas(rollback));
  must(reader.exec("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES(1),(2);"));
  Database writer = open_file();

  std::string_view const text = "SELECT x FROM t WHERE x > ? ORDER BY x";
  char const* first_handle = nullptr;
  {
    Statement lent = must(reader.prepare_cached(text));
    first_handle = lent.sql().data();
    must(lent.bind(1, 0));
    ASSERT_EQ(must(lent.step()), Step::row);
  }
  must(writer.run("INSERT INTO t VALUES(3)"));
  // The helpers lend too; this one stops after the first row.
  EXPECT_EQ(must(reader.query_optional("SELECT x FROM t ORDER BY x")), Row{std::int64_t{1}});
  must(writer.run("INSERT INTO t VALUES(4)"));

  Statement again = must(reader.prepare_cached(text));
  EXPECT_EQ(again.sql().data(), first_handle) << "the idle statement is reused";
  // Bindings were cleared: x > NULL matches nothing.
  EXPECT_EQ(must(again.step()), Step::done);
  Statement other = must(reader.prepare_cached(text));
  EXPECT_NE(other.sql().data(), first_handle) << "a statement still lent out is not handed out twice";
  must(other.bind(1, 2));
  ASSERT_EQ(must(other.step()), Step::row);
  EXPECT_EQ(other.column_int64(0), 3);
}

TEST(SqliteValues, LentStatementsOutliveMovesAndCloseOfTheirConnection) {
  Database db = open_memory();
  std::optional<Statement> lent(must(db.prepare_cached("SELECT 1")));
  char const* const handle = lent->sql().data();
  Database moved = std::move(db);
  lent.reset();
  Statement back = must(moved.prepare_cached("SELECT 1"));
  EXPECT_EQ(back.sql().data(), handle);
  EXPECT_EQ(must(back.step()), Step::row);

  must(moved.close());
  auto closed = moved.prepare_cached("SELECT 1");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code, codes::kMisuse);
  // `back` is finalized when it ends, after its connection closed.
}

TEST_F(SqliteFile, FailedCommitKeepsTheTransactionForTheRollback) {
  Database db = open_file();
  must(db.apply_pragmas());
  must(db.exec(
      "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
      "CREATE TABLE child(id INTEGER PRIMARY KEY,"
      " parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"));
  {
    Transaction tx = must(Transaction::begin(db));
    must(db.run("INSERT INTO child VALUES(1, 99)"));  // checked only at commit
    auto committed = tx.commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_TRUE(is_constraint(committed.error()));
    EXPECT_TRUE(tx.active());
    EXPECT_TRUE(db.in_transaction());
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count_rows(db, "child"), 0);
}

TEST_F(SqliteFile, OpenFailuresAreErrorValues) {
  std::ofstream(dir.file("garbage.sqlite")) << std::string(4096, 'x');
  struct Case {
    std::string path;
    OpenMode mode;
    std::string_view code;
  };
  std::vector<Case> const cases{
      {dir.file("missing.sqlite"), OpenMode::read_only, codes::kCantOpen},
      {dir.file("missing.sqlite"), OpenMode::read_write, codes::kCantOpen},
      {dir.file("no/such/folder/db.sqlite"), OpenMode::read_write_create, codes::kCantOpen},
      // URI file names are off: this is a relative path under a folder named
      // "file:", not a request for an in-memory database.
      {"file:" + dir.file("u.sqlite") + "?mode=memory", OpenMode::read_write_create, codes::kCantOpen},
  };
  for (auto const& c : cases) {
    auto opened = Database::open(c.path, {.mode = c.mode});
    // SQLite opens lazily; the first statement reaches the file.
    Result<void> used = opened ? opened->exec("SELECT * FROM sqlite_schema") : fail(opened.error());
    ASSERT_FALSE(used.has_value()) << c.path;
    EXPECT_EQ(used.error().code, c.code) << c.path << ": " << used.error().details;
  }
  EXPECT_FALSE(fs::exists(dir.file("missing.sqlite")));

  Database garbage = must(Database::open(dir.file("garbage.sqlite")));
  auto read = garbage.apply_pragmas();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(is_corrupt(read.error())) << read.error().code;
  EXPECT_NE(read.error().details.find("file is not a database"), std::string::npos) << read.error().details;
}

TEST_F(SqliteFile, ReadOnlyConnectionRefusesWrites) {
  {
    Database db = open_file();
    must(db.exec("CREATE TABLE t(x INTEGER)"));
  }
  Database db = open_file("db.sqlite", {.mode = OpenMode::read_only});
  EXPECT_EQ(count_rows(db, "t"), 0);
  auto written = db.run("INSERT INTO t VALUES(1)");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, codes::kReadOnly);
}

TEST_F(SqliteFile, OptimizeOnCloseGathersPlannerStatistics) {
  struct Case {
    OpenOptions options;
    std::int64_t stat_tables;
  };
  std::vector<Case> const cases{
      {{}, 0},
      {{.optimize_on_close = true}, 1},
      {{.optimize_on_close = true, .analysis_limit = 400}, 1},
  };
  int n = 0;
  for (auto const& c : cases) {
    std::string const name = "opt" + std::to_string(n++) + ".sqlite";
    {
      Database db = open_file(name, c.options);
      must(db.exec(
          "CREATE TABLE t(a INTEGER, b TEXT); CREATE INDEX t_a ON t(a);"
          "WITH RECURSIVE c(x) AS (VALUES(1) UNION ALL SELECT x + 1 FROM c WHERE x < 200)"
          " INSERT INTO t SELECT x % 10, 'v' FROM c;"));
      // A query that uses the index is what makes the table worth analysing.
      EXPECT_EQ(must(db.query_all("SELECT b FROM t WHERE a = ?", 3)).size(), 20u);
      must(db.close());
      EXPECT_FALSE(db.is_open());
      must(db.close());  // closing twice is harmless
      EXPECT_EQ(db.exec("SELECT 1").error().code, codes::kMisuse);
    }
    Database db = open_file(name);
    EXPECT_EQ(must(db.query_value<std::int64_t>("SELECT count(*) FROM sqlite_schema WHERE name = 'sqlite_stat1'")),
              c.stat_tables)
        << name;
  }
}

// ---------------------------------------------------------------------------
// Backups and the integrity check

class SqliteBackup : public SqliteFile {
 protected:
  void SetUp() override {
    source = open_file("source.sqlite");
    must(source->apply_pragmas());
    must(source->exec("CREATE TABLE t(x TEXT); INSERT INTO t VALUES('a'), ('b'), ('c');"));
  }
  //! Rows of `t` in the copy at `path`, read through a fresh connection.
  std::int64_t rows_in(std::string const& path) {
    Database copy = must(Database::open(path, {.mode = OpenMode::read_only}));
    EXPECT_EQ(must(integrity_check(copy)), "ok");
    return count_rows(copy, "t");
  }
  std::optional<Database> source;
};

// Folder names that would break or rewrite the statement if the path were
// spliced into the SQL text.
std::vector<std::string> const kAwkwardFolders{"plain", "it's here", "a'; DROP TABLE t; --", "''"};

TEST_F(SqliteBackup, VacuumIntoBindsThePath) {
  for (auto const& folder : kAwkwardFolders) {
    fs::create_directory(dir.path() / folder);
    std::string const target = (dir.path() / folder / "copy.sqlite").string();
    must(backup_into(*source, target));
    EXPECT_EQ(rows_in(target), 3) << folder;
    EXPECT_EQ(count_rows(*source, "t"), 3) << folder;

    // The target must be new: a second copy over it is refused, not merged.
    auto again = backup_into(*source, target);
    ASSERT_FALSE(again.has_value()) << folder;
    EXPECT_EQ(again.error().code, codes::kError);
    EXPECT_NE(again.error().details.find("output file already exists"), std::string::npos) << again.error().details;
  }
}

TEST_F(SqliteBackup, OnlineBackupCopiesAndReplaces) {
  for (auto const& folder : kAwkwardFolders) {
    fs::create_directory(dir.path() / folder);
    std::string const target = (dir.path() / folder / "copy.sqlite").string();
    must(online_backup(*source, target));
    EXPECT_EQ(rows_in(target), count_rows(*source, "t")) << folder;
    must(source->run("INSERT INTO t VALUES(?)", folder));
    must(online_backup(*source, target));
    EXPECT_EQ(rows_in(target), count_rows(*source, "t")) << folder;
  }
}

TEST_F(SqliteBackup, IntegrityCheckReportsADamagedIndex) {
  must(source->exec("CREATE INDEX t_x ON t(x)"));
  EXPECT_EQ(must(integrity_check(*source)), "ok");
  source.reset();

  // Point the index's definition at another expression, so its stored
  // entries no longer match the rows.
  {
    Database db = open_file("source.sqlite");
    must(db.exec(
        "PRAGMA writable_schema=ON;"
        "UPDATE sqlite_schema SET sql='CREATE INDEX t_x ON t(x || ''!'')' WHERE name='t_x';"));
  }
  Database db = open_file("source.sqlite");
  // One line for each of the three rows, none for the table itself.
  EXPECT_EQ(must(integrity_check(db)),
            "row 1 missing from index t_x\n"
            "row 2 missing from index t_x\n"
            "row 3 missing from index t_x");
}

// ---------------------------------------------------------------------------
// Binding and reading values

TEST(SqliteValues, EveryStorageClassRoundTrips) {
  struct Case {
    Value value;
    char const* type;
  };
  std::vector<Case> const cases{
      {nullptr, "null"},
      {std::int64_t{0}, "integer"},
      {std::int64_t{INT64_MIN}, "integer"},
      {std::int64_t{INT64_MAX}, "integer"},
      {1.5, "real"},
      {-1e300, "real"},
      {std::string("a\0b", 3), "text"},  // NUL inside text
      {std::string(), "text"},           // empty text is not NULL
      {std::string("h\u00e9llo \u2713"), "text"},
      {bytes({0x00, 0xff, 0x10}), "blob"},
      {Blob{}, "blob"},  // empty blob is not NULL
  };
  Database db = open_memory();
  must(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v)"));
  Statement insert = must(db.prepare("INSERT INTO t(id, v) VALUES(?, ?)"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    must(insert.bind(1, static_cast<std::int64_t>(i)));
    must(insert.bind(2, cases[i].value));
    must(insert.run());
    must(insert.reset());
  }
  Statement select = must(db.prepare("SELECT v, typeof(v) FROM t ORDER BY id"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(must(select.step()), Step::row);
    EXPECT_EQ(select.column_value(0), cases[i].value);
    EXPECT_EQ(select.column<std::string>(1), cases[i].type);
  }
  EXPECT_EQ(must(select.step()), Step::done);
}

TEST(SqliteValues, TypedBindingsAndReaders) {
  Database db = open_memory();
  Statement s = must(db.prepare(
      "SELECT ?1, typeof(?1), ?2, ?3, typeof(?3), ?4, ?5, typeof(?5), ?6, typeof(?6), ?7, ?8, typeof(?8)"));
  std::string_view const empty_view;  // null data pointer
  must(s.bind_all(std::optional<std::int64_t>{}, std::optional<std::string>{"x"}, true, 7u, empty_view,
                  std::string_view("a\0b", 3), BlobView{}, 2.25f));
  ASSERT_EQ(must(s.step()), Step::row);
  EXPECT_EQ(s.column<std::optional<std::int64_t>>(0), std::nullopt);
  EXPECT_EQ(s.column<std::string>(1), "null");
  EXPECT_EQ(s.column<std::optional<std::string>>(2), "x");
  EXPECT_EQ(s.column<bool>(3), true);
  EXPECT_EQ(s.column<std::string>(4), "integer");
  EXPECT_EQ(s.column<std::int64_t>(5), 7);
  EXPECT_EQ(s.column_text(6), "");
  EXPECT_EQ(s.column<std::string>(7), "text");
  EXPECT_EQ(s.column_text(8).size(), 3u);
  EXPECT_EQ(s.column<std::string>(9), "text");
  EXPECT_EQ(s.column_type(10), ColumnType::blob);
  EXPECT_EQ(s.column<double>(11), 2.25);
  EXPECT_EQ(s.column<std::string>(12), "real");
  EXPECT_EQ(s.column_count(), 13);

  // An unsigned value past the signed 64-bit range is refused, not wrapped.
  auto too_big = s.bind(1, UINT64_MAX);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().code, codes::kMisuse);
}

// Borrowed text is stored exactly as copied text is (an empty view with no
// data pointer stays an empty text, not NULL), and the helpers are done with
// the caller's bytes when they return: changing or freeing them afterwards
// leaves the row and the next use of the cached statement alone.
TEST(SqliteValues, BorrowedTextIsStoredAsCopiedText) {
  Database db = open_memory();
  must(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v)"));
  // The first case binds a view with no data pointer.
  std::vector<std::string> const cases{"", std::string("a\0b", 3), "h\u00e9llo", std::string(1 << 20, 'x')};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A buffer of its own, overwritten and freed once the insert returned.
    auto held = std::make_unique<std::string>(cases[i]);
    std::string_view const view = i == 0 ? std::string_view() : std::string_view(*held);
    must(db.run("INSERT INTO t(id, v) VALUES(?, ?)", static_cast<std::int64_t>(i), BorrowedText{view}));
    std::fill(held->begin(), held->end(), '#');
    held.reset();
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto const row = must(db.query_one("SELECT v, typeof(v) FROM t WHERE id = ?", static_cast<std::int64_t>(i)));
    EXPECT_EQ(std::get<std::string>(row[1]), "text");
    EXPECT_TRUE(std::get<std::string>(row[0]) == cases[i]);
  }
}

TEST(SqliteValues, NamedParametersAndTheirMisuse) {
  Database db = open_memory();
  Statement s = must(db.prepare("SELECT :a AS first, @b AS second, $c AS third"));
  EXPECT_EQ(s.parameter_count(), 3);
  must(s.bind("$c", "three"));
  must(s.bind(":a", 1));
  must(s.bind("@b", std::optional<double>{}));
  ASSERT_EQ(must(s.step()), Step::row);
  EXPECT_EQ(s.row(), (Row{std::int64_t{1}, nullptr, std::string("three")}));
  EXPECT_EQ(s.column_name(0), "first");
  EXPECT_EQ(s.column_name(2), "third");

  // A stepped statement takes no bindings until it is rewound.
  auto busy = s.bind(":a", 2);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code, codes::kMisuse);
  must(s.reset());
  must(s.bind(":a", 2));

  struct Case {
    Result<void> outcome;
    char const* what;
  };
  for (auto const& c : {Case{s.bind(":missing", 1), "unknown name"}, Case{s.bind("a", 1), "name without prefix"},
                        Case{s.bind(0, 1), "index 0"}, Case{s.bind(4, 1), "index past the end"}}) {
    ASSERT_FALSE(c.outcome.has_value()) << c.what;
    EXPECT_EQ(c.outcome.error().code, codes::kRange) << c.what;
  }
}

TEST(SqliteValues, QueryHelpers) {
  Database db = open_memory();
  must(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t VALUES(1,'a'),(2,NULL),(3,'c');"));

  auto rows = must(db.query_all("SELECT id, name FROM t WHERE id >= ? ORDER BY id DESC", 2));
  EXPECT_EQ(rows, (std::vector<Row>{{std::int64_t{3}, std::string("c")}, {std::int64_t{2}, nullptr}}));
  EXPECT_EQ(must(db.query_optional("SELECT name FROM t WHERE id = ?", 9)), std::nullopt);
  EXPECT_EQ(must(db.query_one("SELECT name FROM t WHERE id = ?", 1)), Row{std::string("a")});
  EXPECT_EQ(must(db.query_value<std::optional<std::string>>("SELECT name FROM t WHERE id = 2")), std::nullopt);

  auto none = db.query_one("SELECT name FROM t WHERE id = ?", 9);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(is_no_row(none.error()));
  auto no_value = db.query_value<std::int64_t>("SELECT id FROM t WHERE name = ?", "zzz");
  ASSERT_FALSE(no_value.has_value());
  EXPECT_TRUE(is_no_row(no_value.error()));

  must(db.run("UPDATE t SET name = 'x' WHERE id <> ?", 2));
  EXPECT_EQ(db.changes(), 2);
  must(db.run("INSERT INTO t(id, name) VALUES(?, ?)", 42, "n"));
  EXPECT_EQ(db.last_insert_rowid(), 42);
}

TEST(SqliteValues, StatementIsReusableAfterAFailedStepAndAfterReset) {
  Database db = open_memory();
  must(db.exec("CREATE TABLE t(name TEXT UNIQUE)"));
  Statement insert = must(db.prepare("INSERT INTO t VALUES(?)"));
  must(insert.bind(1, "a"));
  must(insert.run());
  auto duplicate = insert.run();
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_TRUE(is_constraint(duplicate.error()));
  must(insert.bind(1, "b"));
  must(insert.run());

  Statement select = must(db.prepare("SELECT name FROM t ORDER BY name"));
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> names;
    while (must(select.step()) == Step::row) names.emplace_back(select.column_text(0));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"})) << pass;
    must(select.reset());
  }
}

// ---------------------------------------------------------------------------
// Errors

TEST(SqliteErrors, ConstraintViolationsCarryTheConstraintCode) {
  Database db = open_memory();
  must(db.apply_pragmas());
  must(db.exec(
      "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
      "CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES parent(id),"
      " name TEXT UNIQUE, qty INTEGER CHECK(qty >= 0));"
      "INSERT INTO parent VALUES(1);"
      "INSERT INTO child VALUES(1, 1, 'a', 0);"));
  struct Case {
    char const* sql;
    char const* message;
    char const* extended;
  };
  std::vector<Case> const cases{
      {"INSERT INTO child VALUES(2, 1, 'a', 0)", "UNIQUE constraint failed: child.name", "SQLITE_CONSTRAINT_UNIQUE"},
      {"INSERT INTO child VALUES(1, 1, 'b', 0)", "UNIQUE constraint failed: child.id", "SQLITE_CONSTRAINT_PRIMARYKEY"},
      {"INSERT INTO child VALUES(2, 9, 'b', 0)", "FOREIGN KEY constraint failed", "SQLITE_CONSTRAINT_FOREIGNKEY"},
      {"INSERT INTO child VALUES(2, NULL, 'b', 0)", "NOT NULL constraint failed: child.parent_id",
       "SQLITE_CONSTRAINT_NOTNULL"},
      {"INSERT INTO child VALUES(2, 1, 'b', -1)", "CHECK constraint failed", "SQLITE_CONSTRAINT_CHECK"},
      {"DELETE FROM parent", "FOREIGN KEY constraint failed", "SQLITE_CONSTRAINT_FOREIGNKEY"},
  };
  for (auto const& c : cases) {
    for (bool through_exec : {false, true}) {
      auto outcome = through_exec ? db.exec(c.sql) : db.run(c.sql);
      ASSERT_FALSE(outcome.has_value()) << c.sql;
      Error const& error = outcome.error();
      EXPECT_EQ(error.code, codes::kConstraint) << c.sql;
      EXPECT_TRUE(is_constraint(error));
      EXPECT_EQ(error.status, 500u);
      EXPECT_NE(error.details.find(c.message), std::string::npos) << error.details;
      EXPECT_NE(error.details.find(c.extended), std::string::npos) << error.details;
    }
  }
  EXPECT_EQ(count_rows(db, "child"), 1);
  EXPECT_EQ(count_rows(db, "parent"), 1);
}

TEST(SqliteErrors, BadSqlNamesTheProblem) {
  Database db = open_memory();
  must(db.exec("CREATE TABLE parent(id INTEGER PRIMARY KEY)"));
  struct Case {
    char const* sql;
    std::string_view code;
    char const* message;
  };
  std::vector<Case> const cases{
      {"SELEC 1", codes::kError, "near \"SELEC\": syntax error"},
      {"SELECT * FROM missing", codes::kError, "no such table: missing"},
      {"SELECT nope FROM parent", codes::kError, "no such column: nope"},
      // Double quotes name identifiers only; they are never string literals.
      {"SELECT \"text\"", codes::kError, "no such column: \"text\""},
      {"", codes::kMisuse, "no statement"},
      {"  -- only a comment", codes::kMisuse, "no statement"},
      {"SELECT 1; SELECT 2", codes::kMisuse, "more than one statement"},
      {"SELECT 1; DELETE FROM parent", codes::kMisuse, "more than one statement"},
      {"SELECT 1; ; DELETE FROM parent", codes::kMisuse, "more than one statement"},
  };
  for (auto const& c : cases) {
    auto prepared = db.prepare(c.sql);
    ASSERT_FALSE(prepared.has_value()) << c.sql;
    EXPECT_EQ(prepared.error().code, c.code) << c.sql;
    EXPECT_NE(prepared.error().details.find(c.message), std::string::npos) << prepared.error().details;
  }
  auto script = db.exec("CREATE TABLE a(x); INSERT INTO nowhere VALUES(1);");
  ASSERT_FALSE(script.has_value());
  EXPECT_NE(script.error().details.find("no such table: nowhere"), std::string::npos) << script.error().details;

  // Text after the one statement that holds nothing to run is accepted.
  for (char const* sql : {"SELECT 1;", "SELECT 1; -- note", "  SELECT 1  \n", "SELECT 1; /* c */ ;"}) {
    auto prepared = db.prepare(sql);
    EXPECT_TRUE(prepared.has_value()) << sql << ": " << prepared.error().details;
  }
}

TEST(SqliteErrors, ResultCodesMapToCodesAndNames) {
  struct Case {
    int result_code;
    std::string_view code;
    char const* name;
  };
  for (auto const& c : {Case{SQLITE_BUSY_SNAPSHOT, codes::kBusy, "SQLITE_BUSY_SNAPSHOT"},
                        Case{SQLITE_BUSY, codes::kBusy, "SQLITE_BUSY"},
                        Case{SQLITE_LOCKED, codes::kLocked, "SQLITE_LOCKED"},
                        Case{SQLITE_CORRUPT_INDEX, codes::kCorrupt, "SQLITE_CORRUPT_INDEX"},
                        Case{SQLITE_NOTADB, codes::kCorrupt, "SQLITE_NOTADB"},
                        Case{SQLITE_FULL, codes::kFull, "SQLITE_FULL"},
                        Case{SQLITE_IOERR_FSYNC, codes::kIoErr, "SQLITE_IOERR/4"},
                        Case{SQLITE_READONLY, codes::kReadOnly, "SQLITE_READONLY"},
                        Case{SQLITE_SCHEMA, codes::kError, "SQLITE_SCHEMA"}}) {
    Error const error = result_code_error(c.result_code, "boom", "step");
    EXPECT_EQ(error.code, c.code) << c.name;
    EXPECT_EQ(error.details, std::string("step: boom (") + c.name + ")");
  }
}

TEST(SqliteErrors, MovedFromConnectionIsClosed) {
  Database first = open_memory();
  must(first.exec("CREATE TABLE t(x)"));
  Database second = std::move(first);
  EXPECT_FALSE(first.is_open());
  EXPECT_EQ(first.prepare("SELECT 1").error().code, codes::kMisuse);
  EXPECT_EQ(count_rows(second, "t"), 0);
}

}  // namespace
}  // namespace platform::sqlite
