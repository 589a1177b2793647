#include "workspace/host/debug_road/remote_debug_shutdown.hpp"
#include "workspace/host/common/task_join.hpp"
#include "workspace/host/remote_debug/transports/usb_helper_client.hpp"

#include <set>
#include <utility>
#include <vector>

namespace workspace::host {

namespace asio = boost::asio;
using remote_debug::RuntimeRecord;

namespace {

//! Waits for a task; whether it ended normally. A missing task counts as ended.
template <class T>
asio::awaitable<bool> join_ok(TaskHandle<T> task) {
  if (!task) co_return true;
  auto outcome = co_await task.join();
  co_return outcome.has_value();
}

}  // namespace

asio::awaitable<std::optional<std::string>> close_debug_session_tasks(std::shared_ptr<DebugSession> session,
                                                                      std::string reason, RemoteDebugTimings timings) {
  // 1. A teardown that finished before stands.
  if (session->close_outcome) co_return *session->close_outcome;
  std::vector<std::string> failures;
  std::string const unconfirmed(kRemoteDebugCleanupUnconfirmed);
  // 2. Ask the session to close.
  remote_debug::close_debug_session_with_reason(*session, reason);
  // 3. The actor: first with the grace, then hard-stopped and without a limit.
  if (auto actor = std::exchange(session->actor, {})) {
    auto clock = timings.clock ? timings.clock : platform::steady_clock();
    auto joined = co_await join_task_with_limit(actor, *clock, timings.runtime_task);
    bool ended_ok = true;
    if (joined) {
      ended_ok = joined->has_value();
    } else {
      session->hard_stop.request_stop();
      ended_ok = co_await join_ok(actor);
    }
    if (!ended_ok) failures.push_back(unconfirmed);
  }
  // 4. The runtime clean-up and its own failure text.
  if (auto cleanup = std::exchange(session->cleanup, {})) {
    auto outcome = co_await cleanup.join();
    if (!outcome) {
      failures.push_back(unconfirmed);
    } else if (*outcome) {
      failures.push_back(**outcome);
    }
  }
  // 5. The package watcher; its outcome is not looked at.
  if (auto watcher = std::exchange(session->watcher_task, std::nullopt)) {
    watcher->first.request_stop();
    (void)co_await join_ok(watcher->second);
  }
  // 6. The second background task.
  auto second = std::exchange(session->second_task, {});
  bool const second_ok = co_await join_ok(std::move(second));
  if (!second_ok) failures.push_back(unconfirmed);
  // 7.
  std::optional<std::string> result;
  if (!failures.empty()) result = failures.front();
  session->close_outcome = result;
  co_return result;
}

asio::awaitable<std::optional<std::string>> discard_start_candidate(std::shared_ptr<RuntimeRecord> record,
                                                                    std::shared_ptr<DebugSession> session,
                                                                    RemoteDebugTimings timings) {
  std::string reason = "start_candidate_discarded";
  remote_debug::close_debug_session_with_reason(*session, reason);
  auto closed = co_await close_debug_session_tasks(session, std::move(reason), std::move(timings));
  if (!closed) co_return std::nullopt;
  record->session = session;
  record->stage = std::string(kRemoteDebugUnknownState);
  co_return closed;
}

std::shared_ptr<RuntimeRecord> revoke_runtime(RemoteDebugControl& control,
                                              remote_debug::RuntimeIdentity const& identity) {
  // 1-2.
  auto table = control.lookup_session(identity.project_id);
  if (!table) return nullptr;
  auto found = table->find(remote_debug::runtime_key(identity));
  if (found == table->end()) return nullptr;
  // 3.
  auto record = found->second;
  if (record->identity != identity) return nullptr;
  // 4.
  record->revoked = true;
  if (record->inflight_token) record->inflight_token->request_stop();
  if (record->session) remote_debug::close_debug_session_with_reason(*record->session, kRuntimeRevokedReason);
  if (record->runtime_handle) record->runtime_handle->token.request_stop();
  return record;
}

asio::awaitable<std::optional<std::string>> confirm_runtime_closed(std::shared_ptr<RuntimeRecord> record,
                                                                   RemoteDebugTimings timings) {
  // 1. A start takes the session lock without waiting, so none can attach
  // a session while this runs.
  auto control = co_await record->session_lock.lock();
  // 2.
  if (auto token = std::exchange(record->inflight_token, std::nullopt)) token->request_stop();
  if (auto watcher = std::exchange(record->watcher, nullptr)) watcher->stop();
  auto const session = record->session;
  auto const handle = record->runtime_handle;
  bool const unknown_without_session = record->stage == kRemoteDebugUnknownState && !session;
  // 3.
  if (handle) handle->token.request_stop();
  if (unknown_without_session) record->stage.clear();
  // 4.
  if (session) {
    auto failed = co_await close_debug_session_tasks(session, std::string(kRuntimeRevokedReason), timings);
    if (failed) {
      record->status["error"] = *failed;
      co_return failed;
    }
  }
  // 5.
  if (record->session && record->session != session) {
    record->status["error"] = kRemoteDebugCleanupUnconfirmed;
    co_return std::string(kRemoteDebugCleanupUnconfirmed);
  }
  remote_debug::detach_session(*record, session, handle);
  record->stage = std::string(remote_debug::kStageClosed);
  record->status.erase("error");
  co_return std::nullopt;
}

asio::awaitable<void> shutdown_remote_debug(RemoteDebugControl& control, RemoteDebugTimings timings) {
  // 1.
  control.stopping = true;
  // 2. Every record with a session, from a copy of the tables.
  std::vector<std::shared_ptr<remote_debug::ProjectEntry>> entries;
  for (auto const& [project, entry] : control.projects) entries.push_back(entry);
  struct Held {
    std::shared_ptr<RuntimeRecord> record;
    std::shared_ptr<DebugSession> session;
  };
  std::vector<Held> held;
  std::set<DebugSession const*> seen;
  for (auto const& record : control.entry_snapshot()) {
    if (record->session && seen.insert(record->session.get()).second) held.push_back({record, record->session});
  }
  // 3. Ask every session to close.
  for (auto const& [record, session] : held) {
    if (record->inflight_token) record->inflight_token->request_stop();
    remote_debug::close_debug_session_with_reason(*session, kRemoteDebugShutdownReason);
    if (record->runtime_handle) record->runtime_handle->token.request_stop();
  }
  // 4. The command bodies, project by project.
  for (auto const& entry : entries) {
    auto tasks = std::exchange(entry->tasks, {});
    for (auto& [key, list] : tasks) {
      for (auto& task : list) (void)co_await join_ok(task);
    }
  }
  // 5. Each session's tasks.
  for (auto const& [record, session] : held) {
    if (auto token = std::exchange(record->inflight_token, std::nullopt)) token->request_stop();
    if (auto watcher = std::exchange(record->watcher, nullptr)) watcher->stop();
    auto handle = record->runtime_handle;
    if (handle) handle->token.request_stop();
    std::string reason(kRemoteDebugShutdownReason);
    (void)co_await close_debug_session_tasks(session, std::move(reason), timings);
    if (session->linked) {
      record->stage = std::string(kRemoteDebugUnknownState);
    } else {
      remote_debug::detach_session(*record, session, handle);
    }
  }
  // 6. The USB helper: taken out under the supervisor lock and retired
  // ("shutdown", at most 2 s, then the group killed).
  if (control.usb_helper) co_await control.usb_helper->shutdown();
}

}  // namespace workspace::host
