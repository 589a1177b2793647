// The end of remote debugging at shutdown over hand-built sessions: the
// close request, the bounded wait for a runtime's task, the clean-up result
// recorded per runtime, a clean-up that had finished before, linked
// sessions, and the control's own background tasks.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "workspace/host/remote_debug_shutdown.hpp"
#include "support/run_task.hpp"

namespace workspace::host {
namespace {

using test_support::run_void;

namespace asio = boost::asio;
using namespace std::chrono_literals;

//! A relay task that ends `after` its start, whatever it is told.
asio::awaitable<void> ends_after(std::chrono::milliseconds after) { co_await sleep_for(after); }
//! A relay task that ends once its token is cancelled.
asio::awaitable<void> ends_on_token(std::stop_token token) {
  while (!token.stop_requested()) co_await sleep_for(1ms);
}
asio::awaitable<void> breaks() {
  co_await sleep_for(1ms);
  throw std::runtime_error("relay broke");
}
asio::awaitable<std::optional<std::string>> cleanup_with(std::optional<std::string> failure) {
  co_await sleep_for(1ms);
  co_return failure;
}

RemoteDebugTimings short_timings() {
  RemoteDebugTimings t;
  t.runtime_task = 20ms;
  return t;
}

struct Built {
  std::shared_ptr<RemoteDebugSession> session;
  std::shared_ptr<DebugSessionRuntime> runtime;
};

Built session_in(RemoteDebugControl& control, std::string project) {
  auto& entry = control.projects[project];
  if (!entry) entry = std::make_shared<RemoteDebugProjectEntry>();
  auto session = std::make_shared<RemoteDebugSession>();
  session->token.emplace();
  session->runtime = std::make_shared<DebugSessionRuntime>();
  session->transport = std::make_shared<DebugSessionTransport>();
  session->watcher.emplace();
  session->state = "Connected";
  entry->sessions.push_back(session);
  return {session, session->runtime};
}

TEST(RemoteDebugShutdown, NothingToStopSetsTheClosingFlagOnly) {
  asio::io_context io;
  RemoteDebugControl control;
  run_void(io, shutdown_remote_debug(control, short_timings()));
  EXPECT_TRUE(control.closing);
}

TEST(RemoteDebugShutdown, RuntimesAreClosedAndTheirCleanUpResultsRecorded) {
  asio::io_context io;
  RemoteDebugControl control;
  auto ex = io.get_executor();

  // Ends on its token after the close request: no failure.
  auto polite = session_in(control, "p1");
  polite.runtime->task = TaskHandle<void>::spawn(ex, ends_on_token(polite.runtime->token.get_token()));
  auto transport_token = polite.session->transport->token.get_token();
  // Ignores the close and ends later: waited for past the bound, no failure.
  auto slow = session_in(control, "p1");
  slow.runtime->task = TaskHandle<void>::spawn(ex, ends_after(60ms));
  // Its task breaks: unconfirmed.
  auto broken = session_in(control, "p2");
  broken.runtime->task = TaskHandle<void>::spawn(ex, breaks());
  broken.runtime->cleanup = TaskHandle<std::optional<std::string>>::spawn(ex, cleanup_with("SECOND"));
  // Its clean-up reports a failure text, kept unchanged.
  auto reported = session_in(control, "p2");
  reported.runtime->cleanup = TaskHandle<std::optional<std::string>>::spawn(ex, cleanup_with("CLEANUP_FAILED"));
  // Finished before the shutdown: left alone.
  auto finished = session_in(control, "p3");
  finished.runtime->cleanup_result = std::optional<std::string>("EARLIER");
  // A linked session keeps its runtime and shows the unknown state.
  auto linked = session_in(control, "p3");
  linked.session->linked = true;

  run_void(io, shutdown_remote_debug(control, short_timings()));

  EXPECT_TRUE(control.closing);
  EXPECT_EQ(polite.runtime->close_reason, "workspace_host_shutdown");
  EXPECT_TRUE(transport_token.stop_requested());
  auto const without_failure = std::make_optional(std::optional<std::string>{});
  EXPECT_EQ(polite.runtime->cleanup_result, without_failure);
  EXPECT_EQ(slow.runtime->cleanup_result, without_failure);
  EXPECT_EQ(broken.runtime->cleanup_result, std::optional<std::optional<std::string>>("REMOTE_DEBUG_CLEANUP_UNCONFIRMED"));
  EXPECT_EQ(reported.runtime->cleanup_result, std::optional<std::optional<std::string>>("CLEANUP_FAILED"));
  EXPECT_EQ(finished.runtime->cleanup_result, std::optional<std::optional<std::string>>("EARLIER"));
  EXPECT_TRUE(slow.runtime->token.stop_requested());

  // Unlinked sessions lose their runtime and transport; the linked one keeps them.
  EXPECT_EQ(polite.session->runtime, nullptr);
  EXPECT_EQ(polite.session->transport, nullptr);
  EXPECT_FALSE(polite.session->watcher.has_value());
  EXPECT_FALSE(polite.session->token.has_value());
  EXPECT_EQ(polite.session->state, "Connected");
  EXPECT_NE(linked.session->runtime, nullptr);
  EXPECT_EQ(linked.session->state, "Unknown");
  // The entries keep their sessions.
  EXPECT_EQ(control.projects["p1"]->sessions.size(), 2u);
}

TEST(RemoteDebugShutdown, ControlTasksAreTakenOutAndWaitedFor) {
  asio::io_context io;
  RemoteDebugControl control;
  auto entry = std::make_shared<RemoteDebugProjectEntry>();
  auto task = TaskHandle<void>::spawn(io.get_executor(), ends_after(10ms));
  entry->tasks["pairing"] = task;
  control.projects["p"] = entry;
  run_void(io, shutdown_remote_debug(control, short_timings()));
  EXPECT_TRUE(entry->tasks.empty());
  EXPECT_TRUE(task.finished());
}

}  // namespace
}  // namespace workspace::host
