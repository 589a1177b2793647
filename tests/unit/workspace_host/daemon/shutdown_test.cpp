// The ordered shutdown over steps that record their calls: the order of the
// twenty steps, the forced step after the operations deadline, which of the
// four error slots wins, the early ends on an abnormal node service or
// listener task, and the listener deadline.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/clock.hpp"
#include "support/text.hpp"
#include "workspace/host/daemon/shutdown.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
using platform::Result;
using Log = std::shared_ptr<std::vector<std::string>>;
using Failure = std::optional<std::string>;

//! How the recorded steps behave.
struct Script {
  bool operations_hang = false;
  //! Results of the engine's runtimes' clean-ups (steps 5-7), one per runtime.
  std::vector<Failure> engine_cleanups;
  //! Results of the clean-ups still registered (step 8).
  std::vector<Failure> registered;
  bool terminals_fail = false;
  //! The node service task's outcome; nothing when there is no node service.
  std::optional<TaskOutcome<Result<void>>> node;
  TaskOutcome<Result<void>> listener = Result<void>{};
  bool listener_hangs = false;
};

asio::awaitable<void> record_async(Log log, std::string entry) {
  log->push_back(std::move(entry));
  co_return;
}

//! Never ends by itself; only losing a race ends it.
asio::awaitable<void> hang(Log log, std::string entry) {
  log->push_back(std::move(entry));
  platform::WakeAllNotifier never;
  for (;;) co_await never.wait();
}

asio::awaitable<std::vector<protocol::RuntimeIdentity>> identities(Log log, std::size_t count) {
  log->push_back("copy_runtime_identities");
  std::vector<protocol::RuntimeIdentity> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(protocol::RuntimeIdentity{test_support::cat("p", std::to_string(i)), "c", {}, 1, "/r"});
  co_return out;
}

//! The name each planted cleanup result goes by in the log.
using CleanupNames = std::shared_ptr<std::map<core::CleanupResultCell const*, std::string>>;

//! A cleanup result that is already there, logged under `name`.
RuntimeCleanupReceiver settled_cleanup(CleanupNames const& names, std::string name, Failure result) {
  auto cell = std::make_shared<core::CleanupResultCell>();
  cell->value = std::move(result);
  (*names)[cell.get()] = std::move(name);
  return cell;
}

asio::awaitable<RuntimeCleanupReceiver> begin_cleanup(Log log, CleanupNames names, Failure result,
                                                      protocol::RuntimeIdentity identity) {
  log->push_back("run_runtime_cleanup:" + identity.project_id);
  co_return settled_cleanup(names, identity.project_id, std::move(result));
}

asio::awaitable<Failure> wait_cleanup(Log log, CleanupNames names, RuntimeCleanupReceiver receiver) {
  log->push_back("wait_runtime_cleanup_result:" + names->at(receiver.get()));
  co_return *receiver->value;
}

asio::awaitable<Result<void>> terminals(Log log, bool fail) {
  log->push_back("stop_terminals");
  if (fail) co_return platform::fail("terminal_stop_failed");
  co_return Result<void>{};
}

asio::awaitable<std::optional<TaskOutcome<Result<void>>>> node_service(Log log,
                                                                       std::optional<TaskOutcome<Result<void>>> node) {
  log->push_back("stop_node_service");
  co_return node;
}

//! Set by `abort_listener`; a hanging listener waits for it.
struct Abort {
  bool aborted = false;
  platform::WakeAllNotifier notifier;
};

asio::awaitable<TaskOutcome<Result<void>>> listener(Log log, std::shared_ptr<Abort> abort, bool hangs,
                                                    TaskOutcome<Result<void>> outcome) {
  log->push_back("join_listener");
  while (hangs && !abort->aborted) co_await abort->notifier.wait();
  co_return outcome;
}

ShutdownSteps recording_steps(Log log, Script const& script) {
  ShutdownSteps steps;
  auto note = [log](std::string entry) { return [log, entry] { log->push_back(entry); }; };
  steps.begin_operations_shutdown = note("begin_operations_shutdown");
  steps.wait_operations_idle = [log, hangs = script.operations_hang] {
    return hangs ? hang(log, "wait_operations_idle") : record_async(log, "wait_operations_idle");
  };
  steps.declare_runtimes_lost = [log] { return record_async(log, "declare_runtimes_lost"); };
  steps.cancel_shutdown = note("cancel_shutdown");
  steps.stop_node_events = [log] { return record_async(log, "stop_node_events"); };
  steps.copy_runtime_identities = [log, n = script.engine_cleanups.size()] { return identities(log, n); };
  auto results = std::make_shared<std::vector<Failure>>(script.engine_cleanups);
  auto names = std::make_shared<std::map<core::CleanupResultCell const*, std::string>>();
  steps.run_runtime_cleanup = [log, names, results](protocol::RuntimeIdentity identity) {
    auto index = std::stoul(identity.project_id.substr(1));
    return begin_cleanup(log, names, (*results)[index], std::move(identity));
  };
  steps.wait_runtime_cleanup_result = [log, names](RuntimeCleanupReceiver receiver) {
    return wait_cleanup(log, names, std::move(receiver));
  };
  steps.registered_cleanups = [log, names, registered = script.registered] {
    log->push_back("registered_cleanups");
    std::vector<RuntimeCleanupReceiver> out;
    for (std::size_t i = 0; i < registered.size(); ++i) {
      out.push_back(settled_cleanup(names, test_support::cat("r", std::to_string(i)), registered[i]));
    }
    return out;
  };
  steps.workspace_lock_barrier = [log](std::chrono::steady_clock::duration limit) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    return record_async(log, "workspace_lock_barrier:" + std::to_string(ms));
  };
  steps.shutdown_remote_debug = [log] { return record_async(log, "shutdown_remote_debug"); };
  steps.close_engine = [log] { return record_async(log, "close_engine"); };
  steps.stop_terminals = [log, fail = script.terminals_fail] { return terminals(log, fail); };
  steps.close_devtools_leases = note("close_devtools_leases");
  steps.close_channels = note("close_channels");
  steps.close_desktop_clients = note("close_desktop_clients");
  steps.stop_node_service = [log, node = script.node] { return node_service(log, node); };
  steps.begin_listener_stop = note("begin_listener_stop");
  auto abort = std::make_shared<Abort>();
  steps.join_listener = [log, abort, hangs = script.listener_hangs, outcome = script.listener] {
    return listener(log, abort, hangs, outcome);
  };
  steps.abort_listener = [log, abort] {
    log->push_back("abort_listener");
    abort->aborted = true;
    abort->notifier.notify_all();
  };
  return steps;
}

struct Ran {
  Result<void> result;
  std::vector<std::string> log;
  //! How far the clock moved: the deadlines that passed.
  platform::Clock::duration waited{};
};

//! Runs the shutdown with the daemon's deadlines on a clock moved by hand:
//! whenever nothing else can run, the clock jumps to the next deadline.
Ran run(Script const& script) {
  asio::io_context io;
  auto clock = std::make_shared<platform::ManualClock>();
  auto const start = clock->now();
  auto log = std::make_shared<std::vector<std::string>>();
  std::optional<Result<void>> result;
  asio::co_spawn(io, run_ordered_shutdown(recording_steps(log, script), ShutdownDeadlines{}, clock),
                 [&](std::exception_ptr failure, Result<void> value) {
                   if (failure) std::rethrow_exception(failure);
                   result = std::move(value);
                 });
  for (;;) {
    io.restart();
    io.poll();
    if (result || !clock->advance_to_next_deadline()) break;
  }
  EXPECT_TRUE(result.has_value());
  return Ran{result.value_or(platform::fail("not_run")), *log, clock->now() - start};
}

TEST(OrderedShutdown, StepsRunInTheirOrderWhenNothingIsRunning) {
  Script script;
  script.engine_cleanups = {std::nullopt, std::nullopt};
  script.registered = {std::nullopt};
  script.node = Result<void>{};
  auto ran = run(script);
  ASSERT_TRUE(ran.result.has_value()) << ran.result.error().code;
  EXPECT_EQ(ran.waited, platform::Clock::duration{}) << "no deadline passed";
  std::vector<std::string> const expected = {
      "begin_operations_shutdown",
      "wait_operations_idle",
      "copy_runtime_identities",
      "run_runtime_cleanup:p0",
      "run_runtime_cleanup:p1",
      "wait_runtime_cleanup_result:p0",
      "wait_runtime_cleanup_result:p1",
      "registered_cleanups",
      "wait_runtime_cleanup_result:r0",
      "workspace_lock_barrier:10000",
      "shutdown_remote_debug",
      "close_engine",
      "stop_terminals",
      "close_devtools_leases",
      "close_channels",
      "close_desktop_clients",
      "stop_node_events",
      "cancel_shutdown",
      "stop_node_service",
      "begin_listener_stop",
      "join_listener",
  };
  EXPECT_EQ(ran.log, expected);
}

TEST(OrderedShutdown, OperationsDeadlineForcesTheRuntimesLostBeforeTheCleanUps) {
  Script script;
  script.operations_hang = true;
  auto ran = run(script);
  ASSERT_TRUE(ran.result.has_value()) << ran.result.error().code;
  std::vector<std::string> const head = {"begin_operations_shutdown", "wait_operations_idle", "declare_runtimes_lost",
                                         "cancel_shutdown",           "stop_node_events",     "copy_runtime_identities"};
  ASSERT_GE(ran.log.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(ran.log.begin(), ran.log.begin() + head.size()), head);
  // The later steps still run once each: the streams a second time, `shutdown` a second time.
  EXPECT_EQ(std::count(ran.log.begin(), ran.log.end(), "stop_node_events"), 2);
  EXPECT_EQ(std::count(ran.log.begin(), ran.log.end(), "cancel_shutdown"), 2);
  EXPECT_EQ(ran.log.back(), "join_listener");
  EXPECT_EQ(ran.waited, ShutdownDeadlines{}.operations);
}

TEST(OrderedShutdown, NoNodeServiceLeavesItsSlotEmpty) {
  Script script;  // `node` unset: the bootstrap had no runtime service
  auto ran = run(script);
  EXPECT_TRUE(ran.result.has_value());
  EXPECT_NE(std::find(ran.log.begin(), ran.log.end(), "stop_node_service"), ran.log.end());
}

struct SlotCase {
  char const* name;
  Script script;
  std::optional<std::string> code;  // nothing: success
  unsigned status = 500;
};

Script with(std::function<void(Script&)> change) {
  Script s;
  change(s);
  return s;
}

class ShutdownSlotSelection : public ::testing::TestWithParam<SlotCase> {};

TEST_P(ShutdownSlotSelection, FirstNonEmptySlotWins) {
  auto const& c = GetParam();
  auto ran = run(c.script);
  if (!c.code) {
    EXPECT_TRUE(ran.result.has_value()) << ran.result.error().code;
    return;
  }
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.result.error().code, *c.code);
  EXPECT_EQ(ran.result.error().status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShutdownSlotSelection,
    ::testing::Values(
        SlotCase{"all_empty", with([](Script& s) { s.node = Result<void>{}; }), std::nullopt},
        SlotCase{"step7_last_failure_wins",
                 with([](Script& s) { s.engine_cleanups = {"first_failure", std::nullopt, "second_failure"}; }),
                 "second_failure"},
        SlotCase{"step8_first_failure_replaces_step7",
                 with([](Script& s) {
                   s.engine_cleanups = {"engine_failure"};
                   s.registered = {std::nullopt, "registered_first", "registered_second"};
                 }),
                 "registered_first"},
        SlotCase{"step7_failure_kept_when_step8_succeeds",
                 with([](Script& s) {
                   s.engine_cleanups = {"runtime_cleanup_result_lost"};
                   s.registered = {std::nullopt};
                 }),
                 "runtime_cleanup_result_lost"},
        SlotCase{"terminal_slot_first",
                 with([](Script& s) {
                   s.terminals_fail = true;
                   s.node = Result<void>(platform::fail("node_cleanup_timeout", 504));
                   s.engine_cleanups = {"cleanup_failed"};
                   s.listener = Result<void>(platform::fail("accept_failed"));
                 }),
                 "terminal_cleanup_unconfirmed"},
        SlotCase{"node_slot_before_cleanup_and_listener",
                 with([](Script& s) {
                   s.node = Result<void>(platform::fail("node_cleanup_timeout", 504));
                   s.engine_cleanups = {"cleanup_failed"};
                   s.listener = Result<void>(platform::fail("accept_failed"));
                 }),
                 "node_cleanup_timeout", 504},
        SlotCase{"cleanup_slot_before_listener",
                 with([](Script& s) {
                   s.node = Result<void>{};
                   s.engine_cleanups = {"cleanup_failed"};
                   s.listener = Result<void>(platform::fail("accept_failed"));
                 }),
                 "cleanup_failed"},
        SlotCase{"listener_slot_last", with([](Script& s) { s.listener = Result<void>(platform::fail("accept_failed")); }),
                 "accept_failed"},
        SlotCase{"listener_deadline", with([](Script& s) { s.listener_hangs = true; }), "host_shutdown_timeout", 504},
        SlotCase{"listener_deadline_after_a_cleanup_failure",
                 with([](Script& s) {
                   s.engine_cleanups = {"cleanup_failed"};
                   s.listener_hangs = true;
                 }),
                 "cleanup_failed"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(OrderedShutdown, AnAbnormalNodeServiceTaskEndsTheShutdownBeforeTheListener) {
  Script script;
  script.terminals_fail = true;  // discarded: the early end wins
  script.node = TaskOutcome<Result<void>>(std::unexpected(std::string(kTaskFailed)));
  auto ran = run(script);
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.result.error().code, "task_failed");
  EXPECT_EQ(ran.log.back(), "stop_node_service");
}

TEST(OrderedShutdown, AnAbnormalListenerTaskDiscardsTheSlots) {
  Script script;
  script.terminals_fail = true;
  script.listener = TaskOutcome<Result<void>>(std::unexpected(std::string(kTaskCancelled)));
  auto ran = run(script);
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.result.error().code, "task_cancelled");
}

TEST(OrderedShutdown, AHangingListenerIsAbortedAndWaitedFor) {
  Script script;
  script.listener_hangs = true;
  auto ran = run(script);
  std::vector<std::string> const tail = {"begin_listener_stop", "join_listener", "abort_listener", "join_listener"};
  ASSERT_GE(ran.log.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(ran.log.end() - tail.size(), ran.log.end()), tail);
  EXPECT_EQ(ran.waited, ShutdownDeadlines{}.listener);
}

}  // namespace
}  // namespace workspace::host
