// The teardown of one session (the grace before the hard stop, clean-up
// results, a second teardown) and the end of remote debugging at shutdown,
// over the registry with stub session actors and a clock moved by hand.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/clock.hpp"
#include "support/run_task.hpp"
#include "workspace/host/debug_road/remote_debug_shutdown.hpp"
#include "workspace/host/remote_debug/transports/usb_accessory_transport.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace rd = remote_debug;
using namespace std::chrono_literals;
using Clock = platform::Clock;

//! A session actor: waits for a close command, needs `stop_time` to stop,
//! then ends (or breaks).
asio::awaitable<void> stub_actor(std::shared_ptr<DebugSession> session, std::shared_ptr<platform::ManualClock> clock,
                                 Clock::duration stop_time, bool breaks) {
  while (session->inbox->items.empty()) co_await session->inbox->arrived.wait();
  co_await clock->wait_for(stop_time);
  session->token.request_stop();
  if (breaks) throw std::runtime_error("actor broke");
}
asio::awaitable<std::optional<std::string>> cleanup_with(std::optional<std::string> failure, bool breaks) {
  if (breaks) throw std::runtime_error("cleanup broke");
  co_return failure;
}
asio::awaitable<void> breaks_at_once() { throw std::runtime_error("broke"); co_return; }
asio::awaitable<void> never_ends(std::shared_ptr<platform::ManualClock> clock) { co_await clock->wait_for(24h); }

struct Fixture {
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  RemoteDebugTimings timings() const {
    RemoteDebugTimings t;
    t.clock = clock;
    return t;
  }
  std::shared_ptr<DebugSession> session(Clock::duration stop_time, bool breaks = false) {
    auto s = std::make_shared<DebugSession>();
    s->project.transport = "lan";
    s->project.stage = "Connected";
    s->actor = TaskHandle<void>::spawn(io.get_executor(), stub_actor(s, clock, stop_time, breaks));
    return s;
  }
  //! Runs `task` to its end; whenever nothing can run, the clock jumps to
  //! the next deadline.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto out = test_support::run_advancing(io, *clock, std::move(task));
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  void run_void(asio::awaitable<void> task) { EXPECT_TRUE(test_support::run_void_advancing(io, *clock, std::move(task))); }
};

TEST(SessionTeardown, GraceHardStopAndCollectedFailures) {
  struct Case {
    char const* name;
    Clock::duration actor_stop;
    bool actor_breaks;
    std::optional<std::string> cleanup_failure;
    bool cleanup_breaks;
    bool second_breaks;
    std::optional<std::string> outcome;
    bool hard_stopped;
    Clock::duration waited;
  };
  Case const cases[] = {
      {"stops within the grace", 100ms, false, std::nullopt, false, false, std::nullopt, false, 100ms},
      {"needs 3 s: hard-stopped, still confirmed", 3s, false, std::nullopt, false, false, std::nullopt, true, 3s},
      {"actor breaks", 10ms, true, std::nullopt, false, false, "REMOTE_DEBUG_CLEANUP_UNCONFIRMED", false, 10ms},
      {"clean-up reports its text", 10ms, false, "CLEANUP_FAILED", false, false, "CLEANUP_FAILED", false, 10ms},
      {"clean-up breaks", 10ms, false, std::nullopt, true, false, "REMOTE_DEBUG_CLEANUP_UNCONFIRMED", false, 10ms},
      {"second task breaks", 10ms, false, std::nullopt, false, true, "REMOTE_DEBUG_CLEANUP_UNCONFIRMED", false, 10ms},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto s = f.session(c.actor_stop, c.actor_breaks);
    s->cleanup = TaskHandle<std::optional<std::string>>::spawn(f.io.get_executor(),
                                                               cleanup_with(c.cleanup_failure, c.cleanup_breaks));
    if (c.second_breaks) s->second_task = TaskHandle<void>::spawn(f.io.get_executor(), breaks_at_once());
    std::stop_source watcher_token;
    s->watcher_task.emplace(watcher_token, TaskHandle<void>::spawn(f.io.get_executor(), never_ends(f.clock)));
    s->watcher_task->second.abort();
    auto const start = f.clock->now();
    auto outcome = f.run(close_debug_session_tasks(s, "ide_close_request", f.timings()));
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(s->close_outcome, std::make_optional(c.outcome));
    EXPECT_EQ(s->hard_stop.stop_requested(), c.hard_stopped);
    EXPECT_TRUE(watcher_token.stop_requested());
    EXPECT_EQ(f.clock->now() - start, c.waited);
    EXPECT_EQ(s->close_reason, "ide_close_request");
  }
}

//! An accessory link task: its final stop takes `stop_time` and gives `code`
//! (none: confirmed).
asio::awaitable<platform::Result<void>> link_stops_after(std::shared_ptr<platform::ManualClock> clock,
                                                         Clock::duration stop_time, std::optional<std::string> code,
                                                         bool breaks) {
  co_await clock->wait_for(stop_time);
  if (breaks) throw std::runtime_error("link broke");
  if (code) co_return platform::fail(*code);
  co_return platform::Result<void>{};
}

TEST(SessionTeardown, WaitsForTheAccessoryLinkInTheTaskSlot) {
  struct Case {
    char const* name;
    Clock::duration link_stop;
    std::optional<std::string> link_failure;
    bool link_breaks;
    std::optional<std::string> outcome;
  };
  Case const cases[] = {
      {"the link's handle closes after 4 s", 4s, std::nullopt, false, std::nullopt},
      {"the helper never confirms the close", 1s, "USB_HELPER_TIMEOUT", false, "REMOTE_DEBUG_CLEANUP_UNCONFIRMED"},
      {"the link task dies", 1s, std::nullopt, true, "REMOTE_DEBUG_CLEANUP_UNCONFIRMED"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto s = f.session(10ms);
    auto link = TaskHandle<platform::Result<void>>::spawn(
        f.io.get_executor(), link_stops_after(f.clock, c.link_stop, c.link_failure, c.link_breaks));
    auto watch = link;
    s->second_task = rd::accessory_link_slot(f.io.get_executor(), std::move(link));
    auto const start = f.clock->now();
    auto outcome = f.run(close_debug_session_tasks(s, "ide_close_request", f.timings()));
    EXPECT_EQ(outcome, c.outcome);
    // The teardown ended only after the link task had.
    EXPECT_TRUE(watch.finished());
    EXPECT_EQ(f.clock->now() - start, c.link_stop);
  }
}

TEST(SessionTeardown, ASecondTeardownAnswersTheFirstOutcomeWithoutWaiting) {
  Fixture f;
  auto s = f.session(10ms, true);
  EXPECT_EQ(f.run(close_debug_session_tasks(s, "ide_close_request", f.timings())), "REMOTE_DEBUG_CLEANUP_UNCONFIRMED");
  // A task that would never end is not waited for again.
  s->actor = TaskHandle<void>::spawn(f.io.get_executor(), never_ends(f.clock));
  auto const start = f.clock->now();
  EXPECT_EQ(f.run(close_debug_session_tasks(s, "debug_session_replaced", f.timings())),
            "REMOTE_DEBUG_CLEANUP_UNCONFIRMED");
  EXPECT_EQ(f.clock->now(), start);
  EXPECT_EQ(s->close_reason, "ide_close_request");
  s->actor.abort();
  f.io.restart();
  f.io.poll();
}

TEST(DiscardStartCandidate, AnUnconfirmedEndLeavesTheSessionInTheRecord) {
  Fixture f;
  auto confirmed = f.session(10ms);
  auto record = std::make_shared<rd::RuntimeRecord>();
  EXPECT_EQ(f.run(discard_start_candidate(record, confirmed, f.timings())), std::nullopt);
  EXPECT_EQ(confirmed->close_reason, "start_candidate_discarded");
  EXPECT_EQ(record->session, nullptr);
  EXPECT_EQ(record->stage, "");

  auto broken = f.session(10ms, true);
  EXPECT_EQ(f.run(discard_start_candidate(record, broken, f.timings())), "REMOTE_DEBUG_CLEANUP_UNCONFIRMED");
  EXPECT_EQ(record->session, broken);
  EXPECT_EQ(record->stage, "Unknown");
}

rd::RuntimeIdentity shutdown_identity(std::string project) {
  return rd::RuntimeIdentity{project, "c1", protocol::ResourceKind::compiler, 1, "/r/" + project};
}

TEST(RemoteDebugShutdown, NothingToStopSetsTheStoppingFlagOnly) {
  Fixture f;
  RemoteDebugControl control;
  f.run_void(shutdown_remote_debug(control, f.timings()));
  EXPECT_TRUE(control.stopping);
}

TEST(RemoteDebugShutdown, EverySessionClosedAwaitedAndDetached) {
  Fixture f;
  RemoteDebugControl control;
  auto first = control.debug_entry(shutdown_identity("p1")).value();
  auto second = control.debug_entry(shutdown_identity("p2")).value();
  auto linked = control.debug_entry(shutdown_identity("p3")).value();
  first->session = f.session(100ms);
  first->session->project.transport = "usb";
  first->session->generation = "g1";
  first->runtime_handle = std::make_shared<rd::RuntimeRegistration>();
  auto first_handle = first->runtime_handle;
  first->watcher = std::make_shared<rd::WatcherState>();
  auto watcher = first->watcher;
  second->session = f.session(3s);
  second->inflight_token.emplace();
  auto start_token = *second->inflight_token;
  linked->session = f.session(10ms);
  linked->session->linked = true;
  auto s1 = first->session;
  auto s2 = second->session;
  auto s3 = linked->session;
  // A command body still running in the project.
  auto body = TaskHandle<void>::spawn(f.io.get_executor(), never_ends(f.clock));
  auto ended_body = TaskHandle<void>::spawn(f.io.get_executor(), stub_actor(s1, f.clock, 50ms, false));
  control.project_entry("p1")->tasks["k"].push_back(ended_body);

  f.run_void(shutdown_remote_debug(control, f.timings()));

  EXPECT_TRUE(control.stopping);
  for (auto const& s : {s1, s2, s3}) {
    EXPECT_EQ(s->close_reason, "workspace_host_shutdown");
    EXPECT_EQ(s->close_outcome, std::make_optional(std::optional<std::string>{}));
    EXPECT_FALSE(s->actor);
  }
  EXPECT_TRUE(s2->hard_stop.stop_requested());
  EXPECT_TRUE(start_token.stop_requested());
  EXPECT_TRUE(first_handle->token.stop_requested());
  EXPECT_TRUE(watcher->stopped);
  EXPECT_TRUE(ended_body.finished());
  EXPECT_TRUE(control.projects.at("p1")->tasks.empty());
  // Unlinked sessions leave their records (a USB one leaves its status);
  // the linked one stays and shows the unknown stage.
  EXPECT_EQ(first->session, nullptr);
  EXPECT_EQ(first->runtime_handle, nullptr);
  EXPECT_EQ(first->status.at("generation"), "g1");
  EXPECT_EQ(second->session, nullptr);
  EXPECT_EQ(linked->session, s3);
  EXPECT_EQ(linked->stage, "Unknown");
  body.abort();
  f.io.restart();
  f.io.poll();
}

}  // namespace
}  // namespace workspace::host
