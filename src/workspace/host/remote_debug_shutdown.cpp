#include "workspace/host/remote_debug_shutdown.hpp"
#include "workspace/host/task_join.hpp"
#include "workspace/host/remote_debug/usb_helper_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <set>

namespace workspace::host {

namespace asio = boost::asio;

void close_debug_session_with_reason(DebugSessionRuntime& runtime, std::string_view reason) {
  if (runtime.closing) return;
  runtime.closing = true;
  runtime.token.request_stop();
  runtime.close_reason = std::string(reason);
}

namespace {

//! Waits for a task; whether it ended normally. A missing task counts as ended.
template <class T>
asio::awaitable<bool> join_ok(TaskHandle<T> task) {
  if (!task) co_return true;
  auto outcome = co_await task.join();
  co_return outcome.has_value();
}

}  // namespace

asio::awaitable<std::optional<std::string>> close_debug_session_tasks(std::shared_ptr<DebugSessionRuntime> runtime,
                                                                      std::string reason, RemoteDebugTimings timings) {
  // A clean-up that finished before stands.
  if (runtime->cleanup_result) co_return *runtime->cleanup_result;
  std::vector<std::string> failures;
  std::string const unconfirmed(kRemoteDebugCleanupUnconfirmed);
  // (a) Ask the runtime to close.
  close_debug_session_with_reason(*runtime, reason);
  // (b) Its task, first with a bounded wait, then cancelled and without one.
  auto task = std::exchange(runtime->task, {});
  if (task) {
    auto clock = platform::steady_clock();
    auto joined = co_await join_task_with_limit(task, *clock, timings.runtime_task);
    bool ended_ok = true;
    if (joined) {
      ended_ok = joined->has_value();
    } else {
      runtime->token.request_stop();
      ended_ok = co_await join_ok(task);
    }
    if (!ended_ok) failures.push_back(unconfirmed);
  }
  // (c) Its token.
  runtime->token.request_stop();
  // (d) The runtime clean-up and its own failure text.
  if (auto cleanup = std::exchange(runtime->cleanup, {})) {
    auto outcome = co_await cleanup.join();
    if (!outcome) {
      failures.push_back(unconfirmed);
    } else if (*outcome) {
      failures.push_back(**outcome);
    }
  }
  // (e) The token-and-task pair; its outcome is not looked at.
  if (auto pair = std::exchange(runtime->token_task, std::nullopt)) {
    pair->first.request_stop();
    pair->second.abort();
    (void)co_await join_ok(pair->second);
  }
  // (f) The last task.
  auto last = std::exchange(runtime->last_task, {});
  bool const last_ok = co_await join_ok(std::move(last));
  if (!last_ok) failures.push_back(unconfirmed);
  std::optional<std::string> result;
  if (!failures.empty()) result = failures.front();
  runtime->cleanup_result = result;
  co_return result;
}

asio::awaitable<void> shutdown_remote_debug(RemoteDebugControl& control, RemoteDebugTimings timings) {
  // 1.
  control.closing = true;
  // 2. Every session once, from a copy of the project list.
  std::vector<std::shared_ptr<RemoteDebugProjectEntry>> entries;
  for (auto const& [project, entry] : control.projects) entries.push_back(entry);
  std::vector<std::shared_ptr<RemoteDebugSession>> sessions;
  std::set<RemoteDebugSession const*> seen;
  for (auto const& entry : entries) {
    for (auto const& session : entry->sessions) {
      if (seen.insert(session.get()).second) sessions.push_back(session);
    }
  }
  // 3. Ask every session to close.
  for (auto const& session : sessions) {
    if (session->token) session->token->request_stop();
    if (session->runtime) close_debug_session_with_reason(*session->runtime, kRemoteDebugShutdownReason);
    if (session->transport) session->transport->token.request_stop();
  }
  // 4. The control's background tasks, project by project.
  for (auto const& entry : entries) {
    auto tasks = std::exchange(entry->tasks, {});
    for (auto& [name, task] : tasks) (void)co_await join_ok(task);
  }
  // 5. Each session's runtime tasks.
  for (auto const& session : sessions) {
    if (auto token = std::exchange(session->token, std::nullopt)) token->request_stop();
    if (auto watcher = std::exchange(session->watcher, std::nullopt)) watcher->stop();
    auto runtime = session->runtime;
    auto transport = session->transport;
    if (transport) transport->token.request_stop();
    if (runtime) {
      (void)co_await close_debug_session_tasks(runtime, std::string(kRemoteDebugShutdownReason), timings);
    }
    if (session->linked) {
      session->state = std::string(kRemoteDebugUnknownState);
    } else {
      if (runtime && session->runtime == runtime) session->runtime.reset();
      if (transport && session->transport == transport) session->transport.reset();
    }
  }
  // 6. The USB helper: taken out under the supervisor lock and retired
  // ("shutdown", at most 2 s, then the group killed).
  if (control.usb_helper) co_await control.usb_helper->shutdown();
}

}  // namespace workspace::host
