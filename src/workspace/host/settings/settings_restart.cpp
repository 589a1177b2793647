#include "workspace/host/settings/settings_restart.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/race.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/host/operations/compile_runners.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/settings/settings_host.hpp"
#include "workspace/host/operations/operation_routes.hpp"
#include "workspace/host/operations/operation_runners.hpp"
#include "workspace/host/settings/settings_config.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
using protocol::ResourcePhase;

namespace {

std::unexpected<platform::Error> restart_refused(std::string code) { return platform::fail(std::move(code), 409); }

//! Where the body leaves the method's result for the waiting command.
struct RestartSlot {
  std::optional<platform::Result<json::value>> result;
  platform::Latch done;
};

//! Wakes the waiting command however the body ends, aborted included.
struct WakeOnExit {
  explicit WakeOnExit(std::shared_ptr<RestartSlot> s) : slot(std::move(s)) {}
  std::shared_ptr<RestartSlot> slot;
  WakeOnExit(WakeOnExit const&) = delete;
  WakeOnExit& operator=(WakeOnExit const&) = delete;
  ~WakeOnExit() { slot->done.set(); }
};

asio::awaitable<core::OperationOutcome> settings_restart_body(
    std::shared_ptr<HostState> host, std::string project_id, std::string checkout_id,
    std::function<asio::awaitable<platform::Result<json::value>>()> body, std::shared_ptr<RestartSlot> slot,
    core::OperationContext context) {
  WakeOnExit wake{slot};
  // 1. The workspace must still be the one the command was admitted for.
  {
    auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project_id);
    auto found = access.engine().find_workspace(project_id);
    if (!found || found->checkout_id != checkout_id) {
      slot->result = platform::fail(std::string("workspace_replaced"), 409);
      co_return std::unexpected(core::OperationError::operation_failed("workspace_replaced"));
    }
  }
  // 2, 3.
  auto result = co_await body();
  slot->result = result;
  slot->done.set();
  if (!result) {
    auto const& code = result.error().code;
    bool const open = code.find("unknown") != std::string::npos || code.find("stop_timeout") != std::string::npos;
    co_return std::unexpected(open ? core::OperationError::result_unknown(code)
                                   : core::OperationError::operation_failed(code));
  }
  // 4. A compiler start that the restart began keeps the operation active.
  std::optional<core::RuntimeRecord> starting;
  {
    auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project_id);
    auto current = access.engine().current_runtime(project_id);
    if (current && current->phase == ResourcePhase::starting) starting = std::move(current);
  }
  if (starting) {
    auto const token = context.cancellation.value_or(core::CancellationToken());
    auto waited = co_await wait_runtime_ready(host, *starting, token);
    (void)waited;
  }
  co_return std::move(*result);
}

}  // namespace

asio::awaitable<platform::Result<void>> restart_compiler_runtime(std::shared_ptr<HostState> host,
                                                                 protocol::RuntimeIdentity identity) {
  auto const key = protocol::execution_scope_key(identity);
  auto const project = identity.project_id;
  std::optional<core::RuntimeStart> kept;
  std::string plan_id;
  {
    auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project);
    auto& engine = access.engine();
    // 1.
    auto record = engine.runtimes.find(key);
    bool const same = record != engine.runtimes.end() && record->second.identity == identity &&
                      (record->second.phase == ResourcePhase::ready || record->second.phase == ResourcePhase::failed);
    if (!same) co_return restart_refused("runtime_replaced");
    // 2.
    auto configuration = engine.runtime_configurations.find(key);
    if (configuration == engine.runtime_configurations.end()) co_return restart_refused("runtime_start_unavailable");
    kept = configuration->second;
    auto snapshot = engine.find_workspace(project);
    if (!snapshot) co_return restart_refused(snapshot.error().code);
    bool owned = false;
    for (auto const& resource : snapshot->resources) {
      if (resource.resource_id == key) owned = resource.owner == core::kOwnerNodeRuntime;
    }
    if (!owned) co_return restart_refused(std::string(core::kOwnerConflictCode));
    // 3.
    auto plan = engine.create_stop_plan(project, std::vector<std::string>{key});
    if (!plan) co_return restart_refused(plan.error().code);
    plan_id = plan->plan_id;
  }
  auto executed = co_await execute_stop_plan_for_operation(host, plan_id);
  if (!executed) co_return restart_refused("stop_failed");
  bool completed = false;
  for (int poll = 0; poll < kRestartStopPolls && !completed; ++poll) {
    co_await part_of<HostCore>(*host).clock->wait_for(kRestartStopPoll);
    auto access = co_await part_of<HostCore>(*host).workspaces->access_for_plan(plan_id);
    auto const& engine = plan_engine(access);
    auto phase = engine.stop_plan_phase(plan_id);
    // Completed counts only once no command of the stopped runtime is still
    // in flight, as for every other stop: an answer that lands after the
    // next start would be booked against the new runtime's scope.
    bool const live = engine.stop_plan_live(plan_id);
    release_plan_access(access);
    if (!phase || phase->phase == "failed") co_return restart_refused("stop_failed");
    completed = phase->phase == "completed" && !live;
  }
  if (!completed) co_return restart_refused("stop_timeout");
  // 4.
  auto started = co_await begin_compiler_start(host, std::move(*kept));
  if (!started) co_return restart_refused(started.error().code);
  co_return platform::Result<void>{};
}

asio::awaitable<platform::Result<json::value>> run_settings_restart_operation(
    std::shared_ptr<HostState> host, std::string project_id, core::OperationCaller caller,
    std::shared_ptr<CancelToken> cancel, std::function<asio::awaitable<platform::Result<json::value>>()> body) {
  // 3.
  std::string checkout_id;
  std::vector<protocol::Snapshot> workspaces;
  {
    auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project_id);
    auto found = access.engine().find_workspace(project_id);
    if (!found) co_return platform::fail(std::move(found.error()));
    checkout_id = found->checkout_id;
    for (auto& snapshot : access.engine().list_workspaces()) {
      if (snapshot.project_id == project_id)
        workspaces.push_back(build_workspace_snapshot(part_of<HostCore>(*host), std::move(snapshot)));
    }
  }
  // 4.
  auto slot = std::make_shared<RestartSlot>();
  core::OperationBody operation_body = [host, project_id, checkout_id, body, slot](core::OperationContext context) {
    return settings_restart_body(host, project_id, checkout_id, body, slot, std::move(context));
  };
  auto admission =
      part_of<HostCore>(*host).operations->begin(core::OperationScope{project_id}, compiler_runtime_claims(),
                                                 "settings.restart", std::move(caller), std::move(operation_body));
  if (!admission) {
    auto const& message = admission.error().code;
    if (core::is_stopping_refusal(message)) {
      co_return platform::fail(core::core_error(core::kWorkspaceStoppingCode));
    }
    co_return platform::fail(std::move(admission.error()));
  }
  // 5.
  if (!admission->accepted || !admission->operation) {
    auto answer = core::admission_json(*admission);
    answer.as_object()["workspaces"] = json::value_from(workspaces);
    co_return core::sorted_json(answer);
  }
  // 6. The command's own cancellation asks the registry; the body runs on.
  std::string const request_id = admission->operation->request_id;
  bool asked = false;
  while (!slot->done.is_set()) {
    if (!asked && cancel && cancel->cancelled()) {
      (void)part_of<HostCore>(*host).operations->cancel(request_id);
      asked = true;
    }
    if (asked || !cancel) {
      co_await slot->done.wait();
    } else {
      auto done = slot->done.wait();
      auto cancelled = cancel->wait();
      (void)co_await platform::race(std::move(done), std::move(cancelled));
    }
  }
  if (!slot->result) co_return platform::fail(settings_error("settings_operation_failed"));
  co_return std::move(*slot->result);
}

//! The host is gone only while the daemon is going away.
asio::awaitable<platform::Result<void>> restart_compiler_of(std::weak_ptr<HostState> weak,
                                                            protocol::RuntimeIdentity identity) {
  auto host = weak.lock();
  if (!host) co_return restart_refused("runtime_start_unavailable");
  auto restarted = co_await restart_compiler_runtime(std::move(host), std::move(identity));
  co_return restarted;
}

asio::awaitable<platform::Result<json::value>> run_settings_restart_operation_of(
    std::weak_ptr<HostState> weak, std::string project_id, core::OperationCaller caller,
    std::shared_ptr<CancelToken> cancel, std::function<asio::awaitable<platform::Result<json::value>>()> body) {
  auto host = weak.lock();
  if (!host) co_return platform::fail(core::core_error(core::kWorkspaceStoppingCode));
  auto answer = co_await run_settings_restart_operation(std::move(host), std::move(project_id), std::move(caller),
                                                        std::move(cancel), std::move(body));
  co_return answer;
}

}  // namespace workspace::host
