#include "agent/host/common/gate_state.hpp"

#include <utility>

namespace agent::host {

void record_unconfirmed_cleanup(UnconfirmedCleanups& cleanups, UnconfirmedCleanup cleanup) {
  std::string key = cleanup.workspace_id ? *cleanup.workspace_id : cleanup.session_id;
  cleanups.insert_or_assign(std::move(key), std::move(cleanup));
}

bool registry_busy(GateState const& gates) {
  return gates.stopping || gates.storage_failed || !gates.blocked_scopes.empty() || !gates.unfinished_runs.empty();
}

bool host_not_idle(GateState const& gates) { return gates.stopping || gates.dispatch_failed; }

bool active_run_conflicts(GateState const& gates, std::optional<std::string_view> workspace_id,
                          std::string_view session_id) {
  for (auto const& [key, cleanup] : gates.unconfirmed_cleanups) {
    if (cleanup.session_id == session_id) return true;
    if (workspace_id && cleanup.workspace_id && *cleanup.workspace_id == *workspace_id) return true;
  }
  return false;
}

bool gate_holds_conflict(GateState const& gates, std::optional<std::string_view> workspace_id,
                         std::string_view session_id, bool managed_workspaces) {
  if (!managed_workspaces) return gates.hold_count != 0;
  for (auto const& gate : gates.run_gates) {
    if (gate.owner != gates.owner) continue;
    if (workspace_id) {
      if (gate.workspace_id && *gate.workspace_id == *workspace_id) return true;
    } else if (gate.session_id == session_id) {
      return true;
    }
  }
  return false;
}

bool workspaces_stopping(GateState const& gates, std::optional<std::string_view> workspace_id) {
  if (!workspace_id) return !gates.workspace_gates.empty();
  for (auto const& [id, held] : gates.workspace_gates) {
    if (held.contains(std::string(*workspace_id))) return true;
  }
  return false;
}

std::optional<std::string_view> admission_refusal(GateState const& gates,
                                                  std::optional<std::string_view> workspace_id,
                                                  std::string_view session_id, bool managed_workspaces) {
  if (host_not_idle(gates)) return admission_codes::kHostNotIdle;
  if (active_run_conflicts(gates, workspace_id, session_id)) return admission_codes::kCleanupUnconfirmed;
  if (gate_holds_conflict(gates, workspace_id, session_id, managed_workspaces)) return admission_codes::kProjectBusy;
  if (workspaces_stopping(gates, workspace_id)) return admission_codes::kWorkspaceStopping;
  return std::nullopt;
}

boost::asio::awaitable<platform::Result<void>> check_run_admission(GateState& gates,
                                                                   std::optional<std::string> workspace_id,
                                                                   std::string session_id, bool managed_workspaces) {
  auto guard = co_await gates.mutex.lock();
  std::optional<std::string_view> workspace;
  if (workspace_id) workspace = *workspace_id;
  auto refusal = admission_refusal(gates, workspace, session_id, managed_workspaces);
  if (refusal) co_return platform::fail(std::string(*refusal), 409, {});
  co_return platform::Result<void>{};
}

bool storage_error_set(GateState const& gates) { return gates.storage_failed || gates.dispatch_failed; }

bool host_blocked(GateState const& gates) { return gates.stopping || storage_error_set(gates); }

boost::asio::awaitable<bool> check_host_blocked(GateState& gates) {
  auto guard = co_await gates.mutex.lock();
  co_return host_blocked(gates);
}

boost::asio::awaitable<void> mark_storage_failed(GateState& gates) {
  auto guard = co_await gates.mutex.lock();
  gates.storage_failed = true;
}

bool unconfirmed_cleanup_conflicts(GateState const& gates, std::optional<std::string_view> workspace_id,
                                   std::optional<std::string_view> session_id) {
  for (auto const& [key, cleanup] : gates.unconfirmed_cleanups) {
    if (workspace_id && cleanup.workspace_id && *cleanup.workspace_id == *workspace_id) return true;
    if (session_id && cleanup.session_id == *session_id) return true;
  }
  return false;
}

bool gate_covers_workspace(GateState const& gates, std::optional<std::string_view> workspace_id) {
  return workspaces_stopping(gates, workspace_id);
}

bool live_run_conflicts(GateState const& gates, std::optional<std::string_view> workspace_id,
                        std::optional<std::string_view> session_id, bool managed_workspaces) {
  for (auto const& run : gates.live_runs) {
    if (!gates.unfinished_runs.contains(run.run_id)) continue;
    if (!managed_workspaces) return true;
    if (workspace_id) {
      if (run.workspace_id && *run.workspace_id == *workspace_id) return true;
    } else if (session_id) {
      if (run.session_id == *session_id) return true;
    } else if (!run.workspace_id) {
      return true;
    }
  }
  return false;
}

}  // namespace agent::host
