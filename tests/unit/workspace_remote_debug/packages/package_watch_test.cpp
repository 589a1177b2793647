// The package watch and its auto-update loop: which changes count, one
// change per burst 500 ms after the last event (hand-driven clock, real
// folders), a folder that appears or comes back later, the walk and the
// filter off the task's thread, one watcher and one loop per session; and
// the loop's rules with a fake probe, fingerprint and reload: no reload
// unless loaded, unclaimed, free of test automation and changed, a dropped
// change when the slot is busy, the fingerprint kept only when the sources
// held still through the reload.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/clock.hpp"
#include "platform/dir_watch.hpp"
#include "platform/task.hpp"
#include "platform/thread_start.hpp"
#include "support/run_task.hpp"
#include "workspace/host/remote_debug/packages/auto_update.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"
#include "workspace/host/remote_debug/packages/watch.hpp"

namespace workspace::host::remote_debug {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PackageChangeFilter, OnlyTheCodeFolderAndFunctionalCountAndMapsDoNot) {
  struct Case {
    char const* path;
    char const* code_folder;
    bool overflow;
    bool counts;
  };
  Case const cases[] = {
      {"/w/dev/miniprogram/pages/a.js", "miniprogram", false, true},
      {"/w/dev/functional/x.json", "miniprogram", false, true},
      {"/w/dev/miniprogram", "miniprogram", false, true},
      {"/w/dev/miniprogram/a.js.map", "miniprogram", false, false},
      {"/w/dev/functional/b.js.map", "miniprogram", false, false},
      {"/w/dev/other/a.js", "miniprogram", false, false},
      {"/w/dev/widget/a.js", "miniprogram", false, false},
      {"/w/dev/widget/a.js", "widget", false, true},
      {"/w/dev/miniprogram/a.js", "widget", false, false},
      {"/w/dev", "miniprogram", false, false},
      {"/w/devx/miniprogram/a.js", "miniprogram", false, false},
      {"/w/dev/miniprogramx/a.js", "miniprogram", false, false},
      {"/elsewhere/miniprogram/a.js", "miniprogram", false, false},
      {"/w/dev", "miniprogram", true, true},
  };
  for (auto const& c : cases) {
    platform::DirectoryChange change{c.path, c.overflow, false};
    EXPECT_EQ(filter_package_change("/w/dev", c.code_folder, change), c.counts) << c.path << " " << c.code_folder;
  }
  EXPECT_TRUE(filter_package_change("/w/dev/", "miniprogram", platform::DirectoryChange{"/w/dev/miniprogram/a"}))
      << "a trailing separator of the watched folder changes nothing";
}

TEST(AutoUpdateAllowed, LoadedNotCancelledAndAKnownFalseProbeOnly) {
  struct Case {
    char const* status;
    bool cancelled;
    std::expected<bool, std::string> automation;
    bool allowed;
  };
  Case const cases[] = {
      {"Loaded", false, false, true},
      {"Connected", false, false, false},
      {"waiting", false, false, false},
      {"Loaded", true, false, false},
      {"Loaded", false, true, false},
      {"Loaded", false, std::unexpected(std::string("RUNTIME_STATUS_UNAVAILABLE")), false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(auto_update_allowed(c.status, c.cancelled, c.automation), c.allowed) << c.status;
  }
}

// ---- the loop over fakes ----

ProjectFingerprint watch_fp(std::string content, std::string metadata = "m") {
  return ProjectFingerprint{std::move(content), std::move(metadata)};
}

RuntimeIdentity watch_identity() {
  return RuntimeIdentity{"p1", "c1", protocol::ResourceKind::compiler, 1, "/root/p1"};
}

struct AutoUpdateFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  RemoteDebugControl control;
  std::shared_ptr<RuntimeRecord> record;
  std::shared_ptr<DebugSession> session = std::make_shared<DebugSession>();
  std::shared_ptr<ResourceLease> lease = std::make_shared<ResourceLease>();
  std::shared_ptr<ChangeSignal> changes = std::make_shared<ChangeSignal>();
  std::stop_source token;
  platform::TaskHandle<void> loop;

  // What the fakes answer.
  std::expected<bool, std::string> automation = false;
  std::optional<ProjectFingerprint> sources = watch_fp("c1");
  DebugOutcome reload_answer = json::value(nullptr);
  std::function<void()> during_reload;
  //! When set, a reload waits for it.
  std::shared_ptr<platform::Latch> reload_gate;
  // What they saw.
  int reloads_started = 0;
  int reloads_done = 0;
  std::vector<std::string> reload_methods;
  std::vector<std::string> fence_operations;
  int probes = 0;

  void SetUp() override {
    control.clock = clock;
    auto found = control.debug_entry(watch_identity());
    ASSERT_TRUE(found.has_value());
    record = *found;
    session->project.stage = "Loaded";
    session->project.transport = "mqtt";
    session->run_method = [this](std::string method, json::array, std::optional<WriteContext> context) {
      return fake_reload(this, std::move(method), std::move(context));
    };
    record->session = session;
    auto project = std::make_shared<DebugProjectRecord>();
    project->identity = watch_identity();
    lease->project = project;
  }
  void TearDown() override {
    token.request_stop();
    settle();
  }

  static asio::awaitable<DebugOutcome> fake_reload(AutoUpdateFixture* self, std::string method,
                                                   std::optional<WriteContext> context) {
    ++self->reloads_started;
    self->reload_methods.push_back(method);
    if (context && context->fence) {
      auto view = context->fence->view();
      if (auto const* op = view.if_contains("operation")) self->fence_operations.emplace_back(op->as_string());
    }
    if (self->reload_gate) {
      auto gate = self->reload_gate;
      co_await gate->wait();
    }
    if (self->during_reload) self->during_reload();
    ++self->reloads_done;
    co_return self->reload_answer;
  }
  static asio::awaitable<std::expected<bool, std::string>> fake_probe(AutoUpdateFixture* self) {
    ++self->probes;
    co_return self->automation;
  }
  static asio::awaitable<std::optional<ProjectFingerprint>> fake_fingerprint(AutoUpdateFixture* self) {
    co_return self->sources;
  }

  AutoUpdateEnv env() {
    AutoUpdateEnv out;
    out.control = [this]() -> RemoteDebugControl* { return &control; };
    out.automation_active = [this](RuntimeIdentity) { return fake_probe(this); };
    out.fingerprint = [this](std::shared_ptr<DebugProjectRecord const>, std::stop_token) {
      return fake_fingerprint(this);
    };
    return out;
  }

  void start_loop() {
    loop = platform::TaskHandle<void>::spawn(io.get_executor(),
                                             run_auto_update(changes, token.get_token(), session, lease, env()));
    settle();
  }
  //! Runs every handler that is ready; the fakes never wait on real time.
  void settle() {
    io.restart();
    while (io.poll() > 0) io.restart();
  }
  void change() {
    changes->send();
    settle();
  }
};

TEST_F(AutoUpdateFixture, AChangedSourceReloadsInAnAutoReloadWriteAndKeepsTheFingerprint) {
  lease->package_fingerprint = watch_fp("c0");
  start_loop();
  change();
  EXPECT_EQ(reloads_done, 1);
  EXPECT_EQ(reload_methods, std::vector<std::string>{"reload"});
  EXPECT_EQ(fence_operations, std::vector<std::string>{"auto.reload"});
  EXPECT_FALSE(record->fence->holds_write()) << "the write is settled";
  ASSERT_TRUE(lease->package_fingerprint.has_value());
  EXPECT_EQ(*lease->package_fingerprint, watch_fp("c1"));
  EXPECT_FALSE(record->permit.try_acquire() == std::nullopt) << "the slot's gate is given back";
  // The same sources again: nothing to do.
  change();
  EXPECT_EQ(reloads_started, 1);
}

TEST_F(AutoUpdateFixture, NoReloadWhileAGateIsShut) {
  struct Case {
    char const* name;
    std::function<void(AutoUpdateFixture&)> shut;
  };
  std::optional<WriteFenceGuard> held_write;
  std::shared_ptr<DebugSession> other = std::make_shared<DebugSession>();
  Case const cases[] = {
      {"the phone has not loaded", [](AutoUpdateFixture& f) { f.session->project.stage = "waiting"; }},
      {"an IDE automation runs", [](AutoUpdateFixture& f) { f.automation = true; }},
      {"the probe cannot tell",
       [](AutoUpdateFixture& f) { f.automation = std::unexpected(std::string("RUNTIME_STATUS_UNAVAILABLE")); }},
      {"a test lease holds the runtime",
       [](AutoUpdateFixture& f) {
         f.record->lane.active = ControlLane::Lease{"lease-1", f.clock->now() + kTestLeaseLife};
       }},
      {"another write is in flight",
       [&held_write](AutoUpdateFixture& f) {
         auto taken = acquire_write_fence(f.record->fence, "tap", identity_json(watch_identity()));
         ASSERT_TRUE(taken.has_value());
         held_write.emplace(std::move(*taken));
       }},
      {"unchanged content, touched metadata",
       [](AutoUpdateFixture& f) {
         f.lease->package_fingerprint = watch_fp("c1", "before");
         f.sources = watch_fp("c1", "after");
       }},
      {"another session is registered", [&other](AutoUpdateFixture& f) { f.record->session = other; }},
      {"the session is closing", [](AutoUpdateFixture& f) { f.session->token.request_stop(); }},
  };
  for (auto const& c : cases) {
    // A fresh fixture state per case.
    session->project.stage = "Loaded";
    automation = false;
    record->lane.active.reset();
    held_write.reset();
    lease->package_fingerprint.reset();
    sources = watch_fp("c1");
    record->session = session;
    reloads_started = 0;
    c.shut(*this);
    if (!loop) start_loop();
    change();
    EXPECT_EQ(reloads_started, 0) << c.name;
    EXPECT_FALSE(lease->package_fingerprint && lease->package_fingerprint->metadata != "before") << c.name;
    if (session->token.stop_requested()) break;  // the last case: the session is closed for good
  }
  held_write.reset();
}

TEST_F(AutoUpdateFixture, ABusySlotDropsTheChangeAndTheNextOneRetries) {
  start_loop();
  auto permit = record->permit.try_acquire();
  ASSERT_TRUE(permit.has_value());
  change();
  EXPECT_EQ(reloads_started, 0);
  EXPECT_EQ(probes, 0) << "the slot is tried before the probe asks anything";
  permit.reset();
  settle();
  EXPECT_EQ(reloads_started, 0) << "dropped, not queued";
  change();
  EXPECT_EQ(reloads_done, 1);
}

TEST_F(AutoUpdateFixture, WithoutAFingerprintEveryPassingChangeReloads) {
  sources.reset();
  start_loop();
  change();
  change();
  EXPECT_EQ(reloads_done, 2);
  EXPECT_FALSE(lease->package_fingerprint.has_value());
}

TEST_F(AutoUpdateFixture, SourcesThatMoveDuringTheReloadOrAFailedReloadLeaveTheSlotAlone) {
  struct Case {
    char const* name;
    std::function<void(AutoUpdateFixture&)> during;
    DebugOutcome answer;
  };
  Case const cases[] = {
      {"a file changed during the reload", [](AutoUpdateFixture& f) { f.sources = watch_fp("c2"); },
       json::value(nullptr)},
      {"only metadata moved during the reload", [](AutoUpdateFixture& f) { f.sources = watch_fp("c1", "m2"); },
       json::value(nullptr)},
      {"the reload failed", nullptr, std::unexpected(std::string("REMOTE_DEBUG_NOT_READY"))},
  };
  start_loop();
  for (auto const& c : cases) {
    lease->package_fingerprint = watch_fp("c0");
    sources = watch_fp("c1");
    reloads_done = 0;
    during_reload = c.during ? std::function<void()>([this, during = c.during] { during(*this); }) : nullptr;
    reload_answer = c.answer;
    change();
    EXPECT_EQ(reloads_done, 1) << c.name;
    EXPECT_EQ(*lease->package_fingerprint, watch_fp("c0")) << c.name;
    // The next change tries again.
    during_reload = nullptr;
    reload_answer = json::value(nullptr);
    change();
    EXPECT_EQ(reloads_done, 2) << c.name;
    EXPECT_EQ(*lease->package_fingerprint, *sources) << c.name;
  }
}

TEST_F(AutoUpdateFixture, TheLoopEndsWhenTheSessionIsGone) {
  start_loop();
  record->session.reset();
  session.reset();
  change();
  EXPECT_TRUE(loop.finished());
  EXPECT_EQ(reloads_started, 0);
}

TEST_F(AutoUpdateFixture, StoppingTheLoopAbandonsAReloadAndFreesTheFence) {
  reload_gate = std::make_shared<platform::Latch>();
  start_loop();
  change();
  EXPECT_EQ(reloads_started, 1);
  EXPECT_TRUE(record->fence->holds_write());
  token.request_stop();
  settle();
  EXPECT_TRUE(loop.finished());
  EXPECT_EQ(reloads_done, 0);
  EXPECT_FALSE(lease->package_fingerprint.has_value());
  EXPECT_FALSE(record->fence->holds_write()) << "an abandoned write with nothing sent leaves the fence";
}

// ---- the watcher over real folders ----

//! Steps `io` until `done` holds (the kernel's events arrive in real time);
//! false after a generous bound.
bool watch_run_until(asio::io_context& io, std::function<bool()> const& done) {
  test_support::run_until(io, done);
  return done();
}

//! Writes `text` beside the watched tree and renames it to `path` (making
//! its folders): as a compiler saves, and one event for the file however
//! the kernel's reads fall.
void watch_write(fs::path const& path, std::string const& text) {
  fs::create_directories(path.parent_path());
  std::string pattern = (fs::temp_directory_path() / "package_write_XXXXXX").string();
  int const fd = ::mkstemp(pattern.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream out(pattern, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(pattern, path);
}

//! What the watch told its probe, from whichever thread did the work.
struct WatchCounts {
  std::atomic<int> walks{0};
  std::atomic<std::size_t> changes{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::set<fs::path> paths;
  bool gone = false;

  PackageWatchProbe probe() {
    PackageWatchProbe out;
    out.walked = [this](bool) {
      note_thread();
      ++walks;
    };
    out.filtered = [this](std::vector<platform::DirectoryChange> const& read) {
      note_thread();
      std::lock_guard lock(mutex);
      for (auto const& change : read) {
        paths.insert(change.path);
        if (change.root_gone) gone = true;
      }
      changes += read.size();
    };
    return out;
  }
  void note_thread() {
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
  }
  bool only_off(std::thread::id thread) {
    std::lock_guard lock(mutex);
    return !threads.empty() && !threads.contains(thread);
  }
  bool seen(fs::path const& path) {
    std::lock_guard lock(mutex);
    return paths.contains(path);
  }
  void unsee(fs::path const& path) {
    std::lock_guard lock(mutex);
    paths.erase(path);
  }
  bool root_gone() {
    std::lock_guard lock(mutex);
    return gone;
  }
};

//! `watch_write` under a running watch: each missing folder made and seen
//! first, then the file; returns once the watch has read the file's event,
//! with what it posted applied (the probe hears of a read after its post).
template <class Fixture>
bool write_seen(Fixture& fixture, fs::path const& path, std::string const& text) {
  std::vector<fs::path> missing;
  for (auto folder = path.parent_path(); !fs::exists(folder); folder = folder.parent_path()) missing.push_back(folder);
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    fixture.counts.unsee(*folder);
    fs::create_directory(*folder);
    if (!fixture.run_until([&] { return fixture.counts.seen(*folder); })) return false;
  }
  fixture.counts.unsee(path);
  watch_write(path, text);
  if (!fixture.run_until([&] { return fixture.counts.seen(path); })) return false;
  fixture.settle();
  return true;
}

struct WatcherFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  fs::path root;
  fs::path dev;
  std::stop_source token;
  int reported = 0;
  WatchCounts counts;
  platform::TaskHandle<void> watcher;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "package_watch_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    dev = root / "dev";
  }
  void TearDown() override {
    token.request_stop();
    (void)run_until([&] { return !watcher || watcher.finished(); });
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  //! Starts the watcher; once the folder is there, waits until its walk
  //! has ended (the watch holds from then on).
  void start(std::string code_folder = "miniprogram") {
    int const walked = counts.walks;
    watcher = platform::TaskHandle<void>::spawn(
        io.get_executor(), run_package_watcher(dev, std::move(code_folder), clock, token.get_token(),
                                               [this] { ++reported; }, counts.probe()));
    settle();
    if (fs::is_directory(dev)) {
      ASSERT_TRUE(run_until([&] { return counts.walks > walked; }));
    }
  }
  void settle() {
    io.restart();
    while (io.poll() > 0) io.restart();
  }
  //! Runs the loop until `done` holds; false after a generous bound.
  bool run_until(std::function<bool()> const& done) { return watch_run_until(io, done); }
  //! The quiet period ends 500 ms from now.
  bool armed_now() {
    auto const wanted = clock->now() + kPackageQuietPeriod;
    return run_until([&] { return clock->next_deadline() == wanted; });
  }
  void advance(platform::Clock::duration length) {
    clock->advance(length);
    settle();
  }
};

TEST_F(WatcherFixture, ABurstOfSavesGivesOneChange500MsAfterTheLast) {
  fs::create_directories(dev / "miniprogram");
  start();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) advance(200ms);
    ASSERT_TRUE(write_seen(*this, dev / "miniprogram" / "app.js", "v" + std::to_string(i)));
    ASSERT_TRUE(armed_now()) << "save " << i;
  }
  advance(499ms);
  EXPECT_EQ(reported, 0);
  advance(1ms);
  EXPECT_TRUE(run_until([&] { return reported == 1; }));
  settle();
  EXPECT_EQ(reported, 1);
  EXPECT_FALSE(clock->next_deadline().has_value()) << "idle again";
}

TEST_F(WatcherFixture, MapsAndOtherFoldersGiveNoChange) {
  fs::create_directories(dev / "miniprogram");
  fs::create_directories(dev / "other");
  start();
  // The probe tells when the watch has filtered the events; what the filter
  // found has been posted to the task by then.
  ASSERT_TRUE(write_seen(*this, dev / "miniprogram" / "app.js.map", "{}"));
  ASSERT_TRUE(write_seen(*this, dev / "other" / "x.js", "x"));
  ASSERT_TRUE(write_seen(*this, dev / "top.js", "x"));
  EXPECT_FALSE(clock->next_deadline().has_value());
  advance(1s);
  EXPECT_EQ(reported, 0);
  // The watcher is alive: a real change still counts.
  ASSERT_TRUE(write_seen(*this, dev / "functional" / "f.json", "{}"));
  ASSERT_TRUE(armed_now());
  advance(kPackageQuietPeriod);
  EXPECT_TRUE(run_until([&] { return reported == 1; }));
}

// A folder of files renamed into place, as a compiler publishes its output:
// the walk of the tree, the listing of what the folder holds and the filter
// all run on a thread other than the one that runs the watcher task (the
// daemon's state thread), and their outcome still reaches the task.
TEST_F(WatcherFixture, TheWalkTheListingAndTheFilterRunOffTheTasksThread) {
  fs::create_directories(dev / "miniprogram");
  watch_write(dev / "miniprogram" / "app.js", "1");
  start();
  auto const outside = root / "made";
  for (int folder = 0; folder < 5; ++folder) {
    for (int file = 0; file < 20; ++file) {
      watch_write(outside / ("d" + std::to_string(folder)) / ("f" + std::to_string(file) + ".js"), "x");
    }
  }
  fs::rename(outside, dev / "miniprogram" / "made");
  // Each file and folder of the moved tree, and the tree itself.
  ASSERT_TRUE(run_until([&] { return counts.changes >= 5 * 21 + 1; }));
  EXPECT_TRUE(counts.only_off(std::this_thread::get_id()));
  ASSERT_TRUE(armed_now());
  advance(kPackageQuietPeriod);
  EXPECT_TRUE(run_until([&] { return reported == 1; }));
}

TEST_F(WatcherFixture, AFolderCreatedAfterTheStartIsPickedUpWithin500Ms) {
  start();
  EXPECT_EQ(clock->waiting(), 1u) << "looking again in 500 ms";
  watch_write(dev / "miniprogram" / "app.js", "1");
  advance(kWatchFolderPoll);
  // What was written before the watch took hold counts as one change.
  ASSERT_TRUE(armed_now());
  ASSERT_TRUE(run_until([&] { return counts.walks == 1; })) << "the watch holds";
  advance(kPackageQuietPeriod);
  EXPECT_TRUE(run_until([&] { return reported == 1; }));
  ASSERT_TRUE(write_seen(*this, dev / "miniprogram" / "pages" / "index.js", "2"));
  ASSERT_TRUE(armed_now());
  advance(kPackageQuietPeriod);
  EXPECT_TRUE(run_until([&] { return reported == 2; }));
}

TEST_F(WatcherFixture, AWatchedFolderRemovedAndMadeAgainIsWatchedAgain) {
  watch_write(dev / "miniprogram" / "app.js", "1");
  start();
  fs::remove_all(dev);
  // Back to looking for the folder, once the watch has seen it go.
  ASSERT_TRUE(run_until([&] { return counts.root_gone(); }));
  settle();
  ASSERT_TRUE(run_until([&] { return watcher.finished() || clock->waiting() == 1u; }));
  ASSERT_FALSE(watcher.finished());
  watch_write(dev / "miniprogram" / "app.js", "2");
  advance(kWatchFolderPoll);
  ASSERT_TRUE(armed_now());
  ASSERT_TRUE(run_until([&] { return counts.walks == 2; })) << "the watch holds again";
  advance(kPackageQuietPeriod);
  EXPECT_TRUE(run_until([&] { return reported == 1; }));
  ASSERT_TRUE(write_seen(*this, dev / "miniprogram" / "app.js", "3"));
  ASSERT_TRUE(armed_now());
  advance(kPackageQuietPeriod);
  EXPECT_TRUE(run_until([&] { return reported == 2; }));
}

TEST_F(WatcherFixture, TheTokenEndsTheWatcherWhileWaitingOrWatching) {
  start();
  token.request_stop();
  EXPECT_TRUE(run_until([&] { return watcher.finished(); })) << "while waiting for the folder";
  token = std::stop_source();
  fs::create_directories(dev);
  start();
  EXPECT_FALSE(watcher.finished());
  token.request_stop();
  EXPECT_TRUE(run_until([&] { return watcher.finished(); })) << "while watching";
}

//! The process's descriptors of the kinds a watch holds (its inotify
//! descriptor and its thread's event loop): anonymous inodes. Others, such
//! as a log writer's, do not count.
std::size_t watch_descriptors() {
  std::size_t count = 0;
  for (auto const& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string().starts_with("anon_inode:")) ++count;
  }
  return count;
}

//! What the process's descriptors are open on, for a failure's message.
std::string watch_descriptor_targets() {
  std::string out;
  for (auto const& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += entry.path().filename().string() + "=" + fs::read_symlink(entry.path(), ec).string() + " ";
  }
  return out;
}

//! Waits until the process holds no more than `count` such descriptors (a
//! watch thread closes its watcher by itself, and one of an earlier test
//! may close meanwhile); false after a generous bound.
bool descriptors_back_to(std::size_t count) {
  auto const give_up = std::chrono::steady_clock::now() + 120s;
  while (watch_descriptors() > count) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A failure on the watch's own thread (here in what it reports of its
// walk), or a thread the system refuses, ends the watch: the watcher task
// learns of it and ends by itself instead of waiting for changes nobody
// reads any more, and the watcher's descriptor is closed.
TEST_F(WatcherFixture, AFailedWatchThreadEndsTheWatcher) {
  fs::create_directories(dev / "miniprogram");
  struct Case {
    char const* name;
    std::function<void(bool)> walked;
    int refused_threads;
  };
  Case const cases[] = {
      {"the walk fails", [](bool) { throw std::runtime_error("the walk failed"); }, 0},
      {"no thread", nullptr, 1},
  };
  for (auto const& c : cases) {
    PackageWatchProbe probe;
    probe.walked = c.walked;
    std::size_t const before = watch_descriptors();
    std::string const before_targets = watch_descriptor_targets();
    platform::testing::refuse_thread_starts(c.refused_threads);
    watcher = platform::TaskHandle<void>::spawn(
        io.get_executor(), run_package_watcher(dev, "miniprogram", clock, token.get_token(), [this] { ++reported; },
                                               std::move(probe)));
    EXPECT_TRUE(run_until([&] { return watcher.finished(); })) << c.name;
    EXPECT_EQ(reported, 0) << c.name;
    watcher = {};
    settle();
    EXPECT_TRUE(descriptors_back_to(before)) << c.name << ": the watcher's descriptor is closed; open: "
                                             << watch_descriptor_targets() << "; before: " << before_targets;
  }
}

// ---- the pair on a session ----

struct WatchPairFixture : AutoUpdateFixture {
  fs::path root;
  WatchCounts counts;

  void SetUp() override {
    AutoUpdateFixture::SetUp();
    std::string pattern = (fs::temp_directory_path() / "package_pair_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    auto project = std::make_shared<DebugProjectRecord>();
    project->identity = watch_identity();
    project->data_directory = root;
    lease->project = project;
    sources.reset();
  }
  void TearDown() override {
    session->token.request_stop();
    AutoUpdateFixture::TearDown();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  //! Starts the pair and waits until its watch holds.
  void start_pair() {
    int const walked = counts.walks;
    PackageWatchInputs inputs;
    inputs.session = session;
    inputs.lease = lease;
    inputs.clock = clock;
    inputs.env = env();
    inputs.probe = counts.probe();
    start_package_watch(io.get_executor(), std::move(inputs));
    settle();
    ASSERT_TRUE(run_until([&] { return counts.walks > walked; }));
  }
  bool run_until(std::function<bool()> const& done) { return watch_run_until(io, done); }
};

TEST_F(WatchPairFixture, StartingTwiceLeavesOneWatcherAndOneLoop) {
  fs::create_directories(root / "dev" / "miniprogram");
  start_pair();
  ASSERT_TRUE(session->watcher_task.has_value());
  auto first = session->watcher_task->second;
  start_pair();
  EXPECT_TRUE(run_until([&] { return first.finished(); })) << "the first pair ended";
  ASSERT_TRUE(write_seen(*this, root / "dev" / "miniprogram" / "app.js", "1"));
  auto const wanted = clock->now() + kPackageQuietPeriod;
  ASSERT_TRUE(run_until([&] { return clock->next_deadline() == wanted; }));
  clock->advance(kPackageQuietPeriod);
  EXPECT_TRUE(run_until([&] { return reloads_done >= 1; }));
  settle();
  EXPECT_EQ(reloads_done, 1) << "one loop reloads once (no fingerprint: a second loop would too)";
  // The session's token ends the pair.
  session->token.request_stop();
  EXPECT_TRUE(run_until([&] { return session->watcher_task->second.finished(); }));
}

TEST_F(WatchPairFixture, AWidgetProjectWatchesTheWidgetFolder) {
  auto project = std::make_shared<DebugProjectRecord>(*lease->project);
  project->is_widget = true;
  lease->project = project;
  fs::create_directories(root / "dev" / "miniprogram");
  fs::create_directories(root / "dev" / "widget");
  start_pair();
  ASSERT_TRUE(write_seen(*this, root / "dev" / "miniprogram" / "app.js", "1"));
  ASSERT_TRUE(write_seen(*this, root / "dev" / "widget" / "index.js", "1"));
  auto const wanted = clock->now() + kPackageQuietPeriod;
  ASSERT_TRUE(run_until([&] { return clock->next_deadline() == wanted; }));
  clock->advance(kPackageQuietPeriod);
  EXPECT_TRUE(run_until([&] { return reloads_done == 1; }));
}

}  // namespace
}  // namespace workspace::host::remote_debug
