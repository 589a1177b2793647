// The recursive folder watch: inotify's records decoded from a read buffer,
// changes of a real temporary tree reported by path, folders created later
// watched from their creation on (with what they already hold), a queue
// overflow and the watched folder's removal reported as such.
#include "platform/dir_watch.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/run_task.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string dirwatch_record(int wd, std::uint32_t mask, std::string name, std::size_t padded_len) {
  inotify_event header{};
  header.wd = wd;
  header.mask = mask;
  header.cookie = 7;
  header.len = static_cast<std::uint32_t>(padded_len);
  std::string out(reinterpret_cast<char const*>(&header), sizeof header);
  name.resize(padded_len, '\0');
  return out + name;
}

TEST(InotifyRecords, DecodesCompleteRecordsAndStopsAtACutOne) {
  auto const first = dirwatch_record(3, IN_CREATE, "a.js", 16);
  auto const second = dirwatch_record(4, IN_DELETE | IN_ISDIR, "", 0);
  auto const third = dirwatch_record(5, IN_MODIFY, "long-name.json", 16);
  struct Case {
    char const* name;
    std::string bytes;
    std::vector<std::string> names;
  };
  Case const cases[] = {
      {"empty", "", {}},
      {"three whole records", first + second + third, {"a.js", "", "long-name.json"}},
      {"a header cut short", first + second.substr(0, sizeof(inotify_event) - 1), {"a.js"}},
      {"a name running past the end", first + third.substr(0, third.size() - 1), {"a.js"}},
      {"a length beyond the buffer", first + dirwatch_record(9, IN_MODIFY, "x", 4).substr(0, sizeof(inotify_event)),
       {"a.js"}},
  };
  for (auto const& c : cases) {
    auto const records = platform::decode_inotify_records(c.bytes);
    std::vector<std::string> names;
    for (auto const& r : records) names.push_back(r.name);
    EXPECT_EQ(names, c.names) << c.name;
  }
  auto const all = platform::decode_inotify_records(first + second + third);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].wd, 4);
  EXPECT_EQ(all[1].mask, static_cast<std::uint32_t>(IN_DELETE | IN_ISDIR));
  EXPECT_EQ(all[2].cookie, 7u);
}

struct DirWatchFixture : ::testing::Test {
  asio::io_context io;
  fs::path root;
  std::unique_ptr<platform::DirectoryWatcher> watcher;
  std::vector<platform::DirectoryChange> seen;
  bool reading = false;
  bool ended = false;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dir_watch_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    auto opened = platform::DirectoryWatcher::open(io.get_executor());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    watcher = std::move(*opened);
  }
  void TearDown() override {
    // The closed watcher ends the reader's pending read.
    if (watcher) watcher->close();
    (void)run_until([&] { return !reading || ended; });
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void start_reading() {
    reading = true;
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            auto next = watcher->next();
            auto changes = co_await std::move(next);
            if (!changes) break;
            for (auto& change : *changes) seen.push_back(std::move(change));
          }
          ended = true;
        },
        asio::detached);
  }

  //! Runs the loop until `done` holds; false after a generous bound.
  bool run_until(std::function<bool()> const& done) {
    test_support::run_until(io, done);
    return done();
  }

  bool saw(fs::path const& path) const {
    for (auto const& change : seen) {
      if (change.path == path) return true;
    }
    return false;
  }
};

void dirwatch_write(fs::path const& path, std::string const& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST_F(DirWatchFixture, ReportsChangesByPathAcrossTheTree) {
  fs::create_directories(root / "a" / "b");
  ASSERT_TRUE(watcher->watch_tree(root).has_value());
  EXPECT_EQ(watcher->watched(), 3u);
  start_reading();
  dirwatch_write(root / "top.txt", "1");
  dirwatch_write(root / "a" / "b" / "deep.txt", "2");
  EXPECT_TRUE(run_until([&] { return saw(root / "top.txt") && saw(root / "a" / "b" / "deep.txt"); }));
  fs::remove(root / "a" / "b" / "deep.txt");
  seen.clear();
  EXPECT_TRUE(run_until([&] { return saw(root / "a" / "b" / "deep.txt"); })) << "a removal is a change";
  for (auto const& change : seen) {
    EXPECT_FALSE(change.overflow);
    EXPECT_FALSE(change.root_gone);
  }
}

TEST_F(DirWatchFixture, AFolderCreatedLaterIsWatchedWithWhatItAlreadyHolds) {
  ASSERT_TRUE(watcher->watch_tree(root).has_value());
  start_reading();
  // Made whole before the watcher reads its creation: the items below are
  // listed when its watch is added.
  fs::create_directories(root / "new" / "inner");
  dirwatch_write(root / "new" / "inner" / "early.js", "x");
  EXPECT_TRUE(run_until([&] { return saw(root / "new") && saw(root / "new" / "inner" / "early.js"); }));
  EXPECT_TRUE(run_until([&] { return watcher->watched() == 3u; }));
  seen.clear();
  dirwatch_write(root / "new" / "inner" / "late.js", "y");
  EXPECT_TRUE(run_until([&] { return saw(root / "new" / "inner" / "late.js"); }));
  // A folder moved in from outside is watched too.
  fs::path const outside = root.string() + "-outside";
  fs::create_directories(outside / "moved");
  fs::rename(outside / "moved", root / "moved");
  EXPECT_TRUE(run_until([&] { return saw(root / "moved") && watcher->watched() == 4u; }));
  dirwatch_write(root / "moved" / "after.js", "z");
  EXPECT_TRUE(run_until([&] { return saw(root / "moved" / "after.js"); }));
  fs::remove_all(outside);
}

TEST_F(DirWatchFixture, SymbolicLinksAreNotFollowed) {
  fs::path const elsewhere = root.string() + "-target";
  fs::create_directories(elsewhere);
  fs::create_directories(root / "real");
  fs::create_directory_symlink(elsewhere, root / "link");
  ASSERT_TRUE(watcher->watch_tree(root).has_value());
  EXPECT_EQ(watcher->watched(), 2u) << "the root and the real folder, not the link's target";
  start_reading();
  dirwatch_write(elsewhere / "outside.js", "x");
  dirwatch_write(root / "real" / "inside.js", "y");
  EXPECT_TRUE(run_until([&] { return saw(root / "real" / "inside.js"); }));
  EXPECT_FALSE(saw(root / "link" / "outside.js"));
  fs::remove_all(elsewhere);
}

TEST_F(DirWatchFixture, AQueueOverflowIsReported) {
  ASSERT_TRUE(watcher->watch_tree(root).has_value());
  auto const limit = [] {
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    long value = 0;
    in >> value;
    return value;
  }();
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit unknown or too large: " << limit;
  // Nothing is read while the queue fills: alternating names keep the kernel
  // from merging the events; a mode change is the cheapest event there is.
  auto const odd = (root / "odd").string();
  auto const even = (root / "even").string();
  dirwatch_write(odd, "x");
  dirwatch_write(even, "x");
  for (long i = 0; i <= limit; ++i) {
    ASSERT_EQ(::chmod(i % 2 ? odd.c_str() : even.c_str(), i % 4 < 2 ? 0600 : 0644), 0);
  }
  start_reading();
  EXPECT_TRUE(run_until([&] {
    for (auto const& change : seen) {
      if (change.overflow) return true;
    }
    return false;
  }));
}

TEST_F(DirWatchFixture, TheRootGoingAwayEndsTheEventsAndCloseEndsARead) {
  fs::create_directories(root / "w");
  ASSERT_TRUE(watcher->watch_tree(root / "w").has_value());
  start_reading();
  fs::remove_all(root / "w");
  EXPECT_TRUE(run_until([&] {
    for (auto const& change : seen) {
      if (change.root_gone) return true;
    }
    return false;
  }));
  EXPECT_FALSE(ended) << "the instance stays open until closed";
  watcher->close();
  EXPECT_TRUE(run_until([&] { return ended; }));
}

TEST_F(DirWatchFixture, AMissingOrPlainFileRootIsRefused) {
  EXPECT_FALSE(watcher->watch_tree(root / "absent").has_value());
  dirwatch_write(root / "file", "x");
  EXPECT_FALSE(watcher->watch_tree(root / "file").has_value());
}

}  // namespace
