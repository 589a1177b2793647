// The queue dispatcher against a real store and a fake run start: which item
// of which session one scan dispatches, how a run start's answer becomes the
// item's outcome, an item changed between the listing and its 'dispatching'
// update, a failed outcome write and the probe that clears it, the workspace
// check of live runs, the periodic clean-up re-check, and the loop's wakes on
// a hand-driven clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/host/queue/queue_dispatcher.hpp"
#include "agent/point/sessions/queue.hpp"
#include "platform/clock.hpp"
#include "support/run_task.hpp"
#include "support/text.hpp"
#include "unit/agent_point/support.hpp"

namespace agent::host {
namespace {

namespace asio = boost::asio;
using agent_point_test::exec;
using agent_point_test::insert_run;
using agent_point_test::insert_session;
using agent_point_test::open_db;
using agent_point_test::Recorder;
using agent_point_test::request_for;
using agent_point_test::TempDir;

//! What the fake run start answers per session, and what it was asked.
struct FakeStarts {
  std::map<std::string, std::expected<RunAccepted, HostApiError>> answers;
  std::vector<std::pair<std::string, Submission>> calls;
};

asio::awaitable<std::expected<RunAccepted, HostApiError>> fake_start(std::shared_ptr<FakeStarts> starts,
                                                                      std::string session_id, Submission submission) {
  starts->calls.emplace_back(session_id, submission);
  auto found = starts->answers.find(session_id);
  if (found == starts->answers.end()) co_return RunAccepted{"run-" + submission.request_id, session_id, false, 202};
  co_return found->second;
}

//! The registry's entry of a live run (without the run's own half).
LiveRunEntry live_entry(std::string run_id, std::string session_id, std::optional<std::string> workspace_id) {
  LiveRunEntry entry;
  entry.run_id = std::move(run_id);
  entry.session_id = std::move(session_id);
  entry.workspace_id = std::move(workspace_id);
  return entry;
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = point::open_agent_store(request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().details;
    state_->store = *opened;
    state_->clock = clock_;
    db_.emplace(open_db(state_->store->paths.database));
    for (int i = 1; i <= 4; ++i) insert_session(*db_, test_support::cat("s", std::to_string(i)), test_support::cat("w", std::to_string(i)), i);
  }
  void TearDown() override {
    db_.reset();
    state_->store.reset();
  }

  DispatcherHooks hooks() {
    DispatcherHooks hooks;
    hooks.start_run = [starts = starts_](RunServices, std::string session_id, Submission submission) {
      return fake_start(starts, std::move(session_id), std::move(submission));
    };
    hooks.cancel_run = [cancelled = cancelled_](RunServices, std::string run_id) -> asio::awaitable<void> {
      cancelled->push_back(std::move(run_id));
      co_return;
    };
    hooks.processes_gone = [](std::uint32_t pid) { return pid == 111; };
    return hooks;
  }
  void enqueue(std::string const& id, std::string const& session) {
    ASSERT_TRUE(point::enqueue_input(*state_->store, id, session, 0, "prompt " + id, {}).has_value());
  }
  //! One wake, then every dispatch task it started to its end.
  bool wake(QueueDispatcher& dispatcher) {
    bool const goes_on = test_support::run_stepped(io_, dispatcher.wake());
    test_support::run_until(io_, [&] { return dispatcher.dispatching()->ids.empty(); });
    EXPECT_TRUE(dispatcher.dispatching()->ids.empty());
    return goes_on;
  }
  std::string item(std::string const& id, std::string const& column = "status") {
    auto value = db_->query_value<std::string>("SELECT COALESCE(" + column + ",'<null>') FROM queued_inputs WHERE id=?",
                                               id);
    return value.value_or("<missing>");
  }

  TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<AgentHostState> state_ = std::make_shared<AgentHostState>();
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::optional<platform::sqlite::Database> db_;
  asio::io_context io_;
  platform::BlockingPool pool_{2, ""};
  std::shared_ptr<FakeStarts> starts_ = std::make_shared<FakeStarts>();
  std::shared_ptr<std::vector<std::string>> cancelled_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(DispatcherTest, ARunStartsAnswerBecomesTheItemsOutcome) {
  starts_->answers.emplace("s2", std::unexpected(HostApiError{409, "project_busy", {}}));
  starts_->answers.emplace("s3", std::unexpected(HostApiError{409, "workspace_stopping", {}}));
  starts_->answers.emplace("s4", std::unexpected(HostApiError{409, "session_changed", {}}));
  for (auto const* s : {"s1", "s2", "s3", "s4"}) enqueue(std::string("a-") + s, s);
  enqueue("b-s4", "s4");
  QueueDispatcher dispatcher(RunServices{state_, &pool_}, hooks());
  EXPECT_TRUE(wake(dispatcher));

  // One start per session, the oldest item, with the item's submission.
  ASSERT_EQ(starts_->calls.size(), 4u);
  auto const& [session, submission] = starts_->calls.front();
  EXPECT_EQ(session, "s1");
  EXPECT_EQ(submission.request_id, "a-s1");
  EXPECT_EQ(submission.prompt, "prompt a-s1");
  EXPECT_EQ(submission.expected_revision, std::optional<std::int64_t>(0));
  EXPECT_FALSE(submission.retry_of.has_value());

  struct Expect {
    char const* id;
    char const* status;
    char const* error;
    char const* run_id;
  };
  for (auto const& e : std::vector<Expect>{{"a-s1", "sent", "<null>", "run-a-s1"},
                                           {"a-s2", "queued", "<null>", "<null>"},
                                           {"a-s3", "queued", "<null>", "<null>"},
                                           {"a-s4", "paused", "session_changed", "<null>"},
                                           {"b-s4", "paused", "session_changed", "<null>"}}) {
    EXPECT_EQ(item(e.id), e.status) << e.id;
    EXPECT_EQ(item(e.id, "error"), e.error) << e.id;
    EXPECT_EQ(item(e.id, "run_id"), e.run_id) << e.id;
  }
  EXPECT_EQ(item("a-s1", "prompt"), "");
  // Every dispatch raised the notification.
  EXPECT_GE(state_->queue_wakes, 4u);
}

TEST_F(DispatcherTest, OnlyAnIdleSessionsOldestQueuedItemIsDispatched) {
  enqueue("a1", "s1");
  enqueue("a2", "s1");
  enqueue("b1", "s2");
  enqueue("b2", "s2");
  enqueue("c1", "s3");
  enqueue("d1", "s4");
  exec(*db_, "UPDATE queued_inputs SET status='paused',error='editing' WHERE id='b1'");
  // s3's session has an unconfirmed clean-up; s4's workspace is held by a gate.
  record_unconfirmed_cleanup(state_->gate_state.unconfirmed_cleanups, UnconfirmedCleanup{"w3", "s3", "r-old"});
  state_->gate_state.workspace_gates["g1"] = {"w4"};
  QueueDispatcher dispatcher(RunServices{state_, &pool_}, hooks());
  EXPECT_TRUE(wake(dispatcher));
  ASSERT_EQ(starts_->calls.size(), 1u);
  EXPECT_EQ(starts_->calls[0].second.request_id, "a1");
  for (auto const* id : {"a2", "b2", "c1", "d1"}) EXPECT_EQ(item(id), "queued") << id;

  // A live run (no managed workspaces: any run) keeps every session waiting.
  state_->gate_state.unconfirmed_cleanups.clear();
  state_->gate_state.workspace_gates.clear();
  state_->gate_state.live_runs.push_back(live_entry("r-live", "s1", std::nullopt));
  state_->gate_state.unfinished_runs.insert("r-live");
  EXPECT_TRUE(wake(dispatcher));
  EXPECT_EQ(starts_->calls.size(), 1u);
  state_->gate_state.live_runs.clear();
  state_->gate_state.unfinished_runs.clear();
  EXPECT_TRUE(wake(dispatcher));
  ASSERT_EQ(starts_->calls.size(), 4u);
  EXPECT_EQ(starts_->calls[1].second.request_id, "a2");
  EXPECT_EQ(starts_->calls[2].second.request_id, "c1");
  EXPECT_EQ(starts_->calls[3].second.request_id, "d1");
  EXPECT_EQ(item("b2"), "queued");

  // The stopping flag ends the loop before a scan.
  enqueue("a3", "s1");
  state_->gate_state.stopping = true;
  EXPECT_FALSE(wake(dispatcher));
  EXPECT_EQ(item("a3"), "queued");
}

TEST_F(DispatcherTest, AnItemChangedBeforeItsDispatchingUpdateStaysForALaterScan) {
  enqueue("a1", "s1");
  auto changing = hooks();
  bool edited = false;
  changing.before_dispatching = [&](std::string const& id) -> asio::awaitable<void> {
    if (!edited) {
      edited = true;
      auto changed = point::edit_or_remove_queued_input(*state_->store, "s1", id, 0, std::string_view("edited"));
      EXPECT_TRUE(changed.has_value()) << (changed ? "" : changed.error().code + " " + changed.error().details);
    }
    co_return;
  };
  QueueDispatcher dispatcher(RunServices{state_, &pool_}, changing);
  EXPECT_TRUE(wake(dispatcher));
  EXPECT_TRUE(starts_->calls.empty());
  EXPECT_EQ(item("a1"), "queued");
  EXPECT_EQ(item("a1", "revision"), "1");
  EXPECT_TRUE(wake(dispatcher));
  ASSERT_EQ(starts_->calls.size(), 1u);
  EXPECT_EQ(starts_->calls[0].second.prompt, "edited");
}

TEST_F(DispatcherTest, AFailedOutcomeWriteHoldsDispatchUntilTheProbeRequeuesTheItem) {
  enqueue("a1", "s1");
  exec(*db_,
       "CREATE TRIGGER refuse_sent BEFORE UPDATE OF status ON queued_inputs WHEN NEW.status='sent' "
       "BEGIN SELECT RAISE(ABORT,'refused'); END");
  QueueDispatcher dispatcher(RunServices{state_, &pool_}, hooks());
  EXPECT_TRUE(wake(dispatcher));
  ASSERT_EQ(starts_->calls.size(), 1u);
  EXPECT_TRUE(state_->gate_state.dispatch_failed);
  EXPECT_EQ(item("a1"), "dispatching");

  // The store answers again: the flag clears, the item is queued again and
  // dispatched once more under the same request id (the run start finds its
  // run), and it ends sent.
  exec(*db_, "DROP TRIGGER refuse_sent");
  EXPECT_TRUE(wake(dispatcher));
  EXPECT_FALSE(state_->gate_state.dispatch_failed);
  EXPECT_FALSE(state_->gate_state.storage_failed);
  ASSERT_EQ(starts_->calls.size(), 2u);
  EXPECT_EQ(starts_->calls[1].second.request_id, "a1");
  EXPECT_EQ(item("a1"), "sent");
  EXPECT_TRUE(wake(dispatcher));
  EXPECT_EQ(starts_->calls.size(), 2u);
}

TEST_F(DispatcherTest, RetiredRunsStayOpenWhileWritesFailAndCloseAsInterruptedOnceTheyGoThrough) {
  auto lines = std::make_shared<std::vector<std::string>>();
  state_->notice = [lines](std::string_view line) { lines->emplace_back(line); };
  auto probe_failures = [&] {
    return std::count_if(lines->begin(), lines->end(),
                         [](std::string const& l) { return l.starts_with("agent_store_probe_failed"); });
  };
  auto run = [&](char const* id, char const* column) {
    return db_->query_value<std::string>(std::string("SELECT ") + column + " FROM runs WHERE id=?", id)
        .value_or("<missing>");
  };
  // One whose end saw its process group gone, one whose end did not.
  insert_run(*db_, "r-confirmed", "s1", "w1", "running", "pending");
  insert_run(*db_, "r-unconfirmed", "s2", "w2", "running", "pending");
  state_->gate_state.storage_failed = true;
  state_->gate_state.retired_runs = {RetiredRun{"r-confirmed", "s1", "w1", true},
                                     RetiredRun{"r-unconfirmed", "s2", "w2", false}};
  // Reads answer and writes are refused.
  exec(*db_, "CREATE TRIGGER refuse_writes BEFORE UPDATE ON history_state BEGIN SELECT RAISE(ABORT,'refused'); END");
  QueueDispatcher dispatcher(RunServices{state_, &pool_}, hooks());
  EXPECT_TRUE(wake(dispatcher));
  EXPECT_TRUE(wake(dispatcher));
  EXPECT_TRUE(state_->gate_state.storage_failed);
  EXPECT_EQ(state_->gate_state.retired_runs.size(), 2u);
  EXPECT_EQ(run("r-confirmed", "status"), "running");
  EXPECT_EQ(probe_failures(), 1);

  exec(*db_, "DROP TRIGGER refuse_writes");
  EXPECT_TRUE(wake(dispatcher));
  EXPECT_FALSE(state_->gate_state.storage_failed);
  EXPECT_TRUE(state_->gate_state.retired_runs.empty());
  for (auto const* id : {"r-confirmed", "r-unconfirmed"}) {
    EXPECT_EQ(run(id, "status"), "interrupted") << id;
    EXPECT_EQ(run(id, "json_extract(error_json,'$.code')"), "host_interrupted") << id;
  }
  EXPECT_EQ(run("r-confirmed", "cleanup_status"), "cleaned");
  EXPECT_NE(run("r-unconfirmed", "cleanup_status"), "cleaned");
  // Only the run whose processes were not seen gone keeps its key busy.
  ASSERT_EQ(state_->gate_state.unconfirmed_cleanups.size(), 1u);
  EXPECT_EQ(state_->gate_state.unconfirmed_cleanups.begin()->second.run_id, "r-unconfirmed");

  // A later failure is said again.
  state_->gate_state.storage_failed = true;
  exec(*db_, "CREATE TRIGGER refuse_writes BEFORE UPDATE ON history_state BEGIN SELECT RAISE(ABORT,'refused'); END");
  EXPECT_TRUE(wake(dispatcher));
  EXPECT_EQ(probe_failures(), 2);
  exec(*db_, "DROP TRIGGER refuse_writes");
}

TEST_F(DispatcherTest, AStoreWhosePathsNoLongerNameItsFilesIsReportedOnceAndKeepsTheStorageError) {
  auto lines = std::make_shared<std::vector<std::string>>();
  state_->notice = [lines](std::string_view line) { lines->emplace_back(line); };
  auto const& paths = state_->store->paths;
  std::filesystem::rename(paths.database, paths.database.string() + ".moved");
  QueueDispatcher dispatcher(RunServices{state_, &pool_}, hooks());
  EXPECT_TRUE(wake(dispatcher));
  EXPECT_TRUE(wake(dispatcher));
  EXPECT_TRUE(state_->gate_state.storage_failed);
  auto const gone = std::count_if(lines->begin(), lines->end(),
                                  [](std::string const& l) { return l.starts_with("agent_store_files_gone: "); });
  EXPECT_EQ(gone, 1);
  // Nothing was made in its place.
  EXPECT_FALSE(std::filesystem::exists(paths.database));
  std::filesystem::rename(paths.database.string() + ".moved", paths.database);
}

TEST_F(DispatcherTest, ALiveRunWhoseFolderIsGoneIsCancelledAndItsQueuePaused) {
  insert_run(*db_, "r-ws", "s1", "w1", "running", "pending");
  exec(*db_, "UPDATE runs SET cwd='/nonexistent/folder' WHERE id='r-ws'");
  insert_run(*db_, "r-here", "s2", "w2", "running", "pending");
  exec(*db_, "UPDATE runs SET cwd='" + dir_.path().string() + "' WHERE id='r-here'");
  enqueue("a1", "s1");
  enqueue("b1", "s2");
  for (auto const* run : {"r-ws", "r-here"}) {
    state_->gate_state.live_runs.push_back(live_entry(run, run == std::string("r-ws") ? "s1" : "s2",
                                                      std::string(run == std::string("r-ws") ? "w1" : "w2")));
    state_->gate_state.unfinished_runs.insert(run);
  }
  QueueDispatcher dispatcher(RunServices{state_, &pool_}, hooks());
  EXPECT_TRUE(wake(dispatcher));
  EXPECT_EQ(*cancelled_, std::vector<std::string>{"r-ws"});
  EXPECT_EQ(item("a1"), "paused");
  EXPECT_EQ(item("a1", "error"), "workspace_path_unavailable");
  EXPECT_EQ(item("b1"), "queued");
}

TEST_F(DispatcherTest, TheFortiethWakeSettlesCleanupsWhoseProgramsAreGone) {
  insert_run(*db_, "r-gone", "s1", "w1", "failed", "unknown");
  exec(*db_, "UPDATE runs SET process_ownership_json='{\"pid\":111}' WHERE id='r-gone'");
  insert_run(*db_, "r-alive", "s2", "w2", "failed", "unknown");
  exec(*db_, "UPDATE runs SET process_ownership_json='{\"pid\":222}' WHERE id='r-alive'");
  insert_run(*db_, "r-nopid", "s3", "w3", "failed", "unknown");
  // A live run's clean-up is its own: neither read nor marked nor dropped.
  insert_run(*db_, "r-live", "s4", "w4", "running", "pending");
  exec(*db_, "UPDATE runs SET process_ownership_json='{\"pid\":111}' WHERE id='r-live'");
  auto& registry = state_->gate_state.unconfirmed_cleanups;
  for (auto const* run : {"r-gone", "r-alive", "r-nopid"}) {
    std::string const n(1, run[2] == 'g' ? '1' : run[2] == 'a' ? '2' : '3');
    record_unconfirmed_cleanup(registry, UnconfirmedCleanup{"w" + n, "s" + n, run});
  }
  record_unconfirmed_cleanup(registry, UnconfirmedCleanup{"w4", "s4", "r-live"});
  state_->gate_state.unfinished_runs.insert("r-live");
  enqueue("a1", "s1");
  state_->gate_state.live_runs.push_back(live_entry("r-live", "s4", std::nullopt));

  QueueDispatcher dispatcher(RunServices{state_, &pool_}, hooks());
  for (int i = 1; i < 40; ++i) ASSERT_TRUE(wake(dispatcher));
  EXPECT_EQ(registry.size(), 4u);
  auto const before = state_->queue_wakes;
  ASSERT_TRUE(wake(dispatcher));
  EXPECT_EQ(dispatcher.wake_count(), 40u);
  auto status = [&](std::string const& id) {
    return db_->query_value<std::string>("SELECT cleanup_status FROM runs WHERE id=?", id).value_or("");
  };
  EXPECT_EQ(status("r-gone"), "cleaned");
  EXPECT_EQ(status("r-alive"), "unknown");
  EXPECT_EQ(status("r-nopid"), "unknown");
  EXPECT_EQ(status("r-live"), "pending");
  EXPECT_EQ(registry.size(), 3u);
  EXPECT_FALSE(registry.contains("w1"));
  EXPECT_TRUE(registry.contains("w4"));
  EXPECT_GT(state_->queue_wakes, before);
}

TEST_F(DispatcherTest, TheLoopWakesOnTheNotificationOrTheTickAndEndsAtShutdown) {
  auto shutdown = std::make_shared<platform::Latch>();
  QueueDispatcher dispatcher(RunServices{state_, &pool_}, hooks());
  bool ended = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await dispatcher.run(platform::StopReceiver(shutdown));
        ended = true;
      },
      asio::detached);
  auto settle = [&] {
    test_support::run_until(io_, [&] { return clock_->waiting() > 0 && dispatcher.dispatching()->ids.empty(); });
  };
  settle();
  EXPECT_EQ(dispatcher.wake_count(), 0u);
  // The notification wakes it without the clock moving.
  enqueue("a1", "s1");
  state_->raise_queue_notification();
  settle();
  // The dispatch's own raise when it ended is one more wake.
  test_support::run_until(io_, [&] { return dispatcher.wake_count() >= 2; });
  settle();
  EXPECT_EQ(starts_->calls.size(), 1u);
  auto const woken = dispatcher.wake_count();
  // The tick wakes it after 250 ms and not before.
  clock_->advance(std::chrono::milliseconds(249));
  settle();
  EXPECT_EQ(dispatcher.wake_count(), woken);
  clock_->advance(std::chrono::milliseconds(1));
  test_support::run_until(io_, [&] { return dispatcher.wake_count() > woken; });
  EXPECT_EQ(dispatcher.wake_count(), woken + 1);
  // The shutdown signal ends it.
  settle();
  shutdown->set();
  test_support::run_until(io_, [&] { return ended; });
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace agent::host
