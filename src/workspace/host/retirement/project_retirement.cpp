#include "workspace/host/retirement/project_retirement.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/debug_road/debug_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/retirement/retirement_host.hpp"
#include "workspace/host/node/node_events.hpp"
#include "workspace/host/operations/operation_runners.hpp"
#include "workspace/host/clients/releases.hpp"
#include "workspace/host/debug_road/remote_debug_shutdown.hpp"

namespace workspace::host {

namespace asio = boost::asio;
using core::OperationState;
using protocol::ResourcePhase;

std::chrono::seconds retirement_backoff(std::uint32_t failures) {
  auto wait = kRetirementFirstBackoff;
  for (std::uint32_t i = 1; i < failures && wait < kRetirementMaxBackoff; ++i) wait *= 2;
  return std::min(wait, kRetirementMaxBackoff);
}

bool workspace_is_idle(core::Engine const& engine, std::string const& project_id) {
  if (!engine.node_executions.empty()) return false;
  for (auto const& [id, stored] : engine.stop_plans) {
    // A started plan that still has something to stop; a stale one is not
    // counted, or it would keep the project for good.
    if (engine.stop_plan_started(id) && engine.stop_plan_live(id)) return false;
  }
  if (engine.mutating.contains(project_id)) return false;
  auto record = engine.find_workspace(project_id);
  if (!record) return true;
  return std::all_of(record->resources.begin(), record->resources.end(),
                     [](protocol::Resource const& r) { return r.phase == ResourcePhase::stopped; });
}

void queue_toolbar_call(core::Toolbars& toolbars, std::string method, std::string first_key, std::string second_key) {
  toolbars.queue_release(core::PendingRelease{std::move(first_key), std::move(method), std::move(second_key)});
}

asio::awaitable<void> join_all_toolbar_calls(std::shared_ptr<HostState> host, std::shared_ptr<core::Toolbars> toolbars) {
  co_await toolbars::flush_releases(std::move(host), std::move(toolbars));
}

bool has_queued_toolbar_calls(core::Toolbars const& toolbars) { return !toolbars.pending_releases.empty(); }


namespace {

bool is_retry_code(std::string_view code) {
  return std::find(std::begin(kRetirementRetryCodes), std::end(kRetirementRetryCodes), code) !=
         std::end(kRetirementRetryCodes);
}

asio::awaitable<core::OperationOutcome> retirement_stop(std::shared_ptr<HostState> host, std::string plan_id,
                                                        core::OperationContext context) {
  if (part_of<RetirementHost>(*host).retirement_stop_body) {
    auto outcome = co_await part_of<RetirementHost>(*host).retirement_stop_body(std::move(plan_id), std::move(context));
    co_return outcome;
  }
  OperationSubmission submission;
  submission.kind = "stop.plan";
  submission.plan_id = std::move(plan_id);
  auto outcome = co_await run_operation(std::move(host), std::move(submission), std::move(context));
  co_return outcome;
}

//! Step 3.1 over the slot's earlier stop: whether the pass goes on to make
//! a new plan.
bool earlier_stop_allows_plan(HostState& host, std::string const& project_id, core::RetirementSlot& slot) {
  if (!slot.request_id) return true;
  auto record = part_of<HostCore>(host).operations->snapshot(*slot.request_id);
  if (!record) return false;
  if (record->state == OperationState::succeeded) {
    slot.failures = 0;
    slot.failed_request.reset();
    return false;
  }
  if (record->state != OperationState::failed) return false;
  std::string const code = record->error ? record->error->message : std::string();
  if (!is_retry_code(code)) {
    auto const now = part_of<HostCore>(host).clock->now();
    if (slot.failed_request != slot.request_id) {
      // A new failure: logged once, then waited out.
      ++slot.failures;
      slot.failed_request = slot.request_id;
      slot.failed_at = now;
      slot.retry_after = retirement_backoff(slot.failures);
      platform::log_line("ProjectRetirement", "stop failed project=" + project_id + " request=" + *slot.request_id +
                                                  " code=" + code + "; retry in " +
                                                  std::to_string(slot.retry_after.count()) + " s");
      return false;
    }
    if (now - slot.failed_at < slot.retry_after) return false;
  }
  slot.request_id.reset();
  return true;
}

//! Step 3: makes a plan for what still runs and begins its stop.
void begin_retirement_stop(std::shared_ptr<HostState> const& host, core::WorkspaceAccess& access,
                           core::RetirementSlot& slot) {
  auto const& project_id = access.project_id();
  if (!earlier_stop_allows_plan(*host, project_id, slot)) return;
  auto plan = access.engine().create_stop_plan(project_id, std::nullopt);
  if (!plan || !plan->executable) return;
  core::OperationBody body = [host, plan_id = plan->plan_id](core::OperationContext context) {
    return retirement_stop(host, plan_id, std::move(context));
  };
  auto admission = part_of<HostCore>(*host).operations->begin({project_id}, {core::ResourceClaim::all()}, "stop.plan",
                                                              std::nullopt, std::move(body));
  if (!admission || !admission->accepted || !admission->operation) return;
  slot.request_id = admission->operation->request_id;
}

bool overlaps_project(core::OperationScope const& scope, std::string const& project_id) {
  return core::scopes_overlap(scope, core::OperationScope{project_id});
}

//! Step 14 under the scope's queues: nothing runs, nothing has an unknown
//! outcome and no takeover is live over the project; then the teardown.
bool tear_down(HostState& host, core::WorkspaceAccess& access) {
  auto const& project_id = access.project_id();
  auto set = part_of<HostCore>(host).operations->lock_scope({project_id});
  auto const now = part_of<HostCore>(host).operations->clock()->now();
  std::map<std::string, core::OperationQueue*> held;
  for (auto const& [name, queue] : set.queues()) {
    for (auto const& entry : queue->active) {
      if (overlaps_project(entry.record.scope, project_id)) return false;
    }
    for (auto const& record : queue->unknown) {
      if (overlaps_project(record.scope, project_id)) return false;
    }
    for (auto const& takeover : queue->takeovers) {
      if (takeover.live(now) && overlaps_project(takeover.scope, project_id)) return false;
    }
    if (!name.empty()) held.emplace(name, queue);
  }
  auto operations = part_of<HostCore>(host).operations;
  return core::retire_workspace_state(access, held,
                                      [&operations](std::string const& id) { operations->forget_location(id); });
}

}  // namespace

void ProjectRetirement::sweep(std::shared_ptr<HostState> const& host, asio::any_io_executor executor) {
  // 1.
  if (!part_of<HostCore>(*host).workspaces || !part_of<HostCore>(*host).operations ||
      part_of<HostCore>(*host).operations->shutting_down())
    return;
  // 2-6. Ascending project id.
  for (auto& [project_id, state] : part_of<HostCore>(*host).workspaces->registered_states()) {
    bool const retired = state->cancellation.is_set();
    if (!retired && !has_queued_toolbar_calls(*state->toolbars)) continue;
    auto permit = state->retirement->permit.try_acquire();
    if (!permit) continue;
    if (retired) {
      asio::co_spawn(executor, retire(project_id, state, host, std::move(*permit)), asio::detached);
    } else {
      asio::co_spawn(executor, flush_toolbar_calls(state, host, std::move(*permit)), asio::detached);
    }
  }
}

asio::awaitable<void> ProjectRetirement::flush_toolbar_calls(std::shared_ptr<core::WorkspaceState> state,
                                                             std::shared_ptr<HostState> host,
                                                             platform::AsyncSemaphore::Permit slot_permit) {
  co_await join_all_toolbar_calls(host, state->toolbars);
  slot_permit.release();
}

asio::awaitable<void> ProjectRetirement::retire(std::string project_id, std::shared_ptr<core::WorkspaceState> state,
                                                std::shared_ptr<HostState> host,
                                                platform::AsyncSemaphore::Permit slot_permit) {
  // Step 15 by declaration order: the access goes first, then the toolbar
  // permits, then the slot permit.
  std::optional<platform::AsyncSemaphore::AllPermits> toolbar_permits;
  auto registry = part_of<HostCore>(*host).workspaces;
  auto& slot = *state->retirement;
  std::vector<protocol::RuntimeIdentity> identities;
  {
    // 1.
    auto access = co_await registry->workspace_for_project(project_id);
    if (access.state() != state) co_return;
    // 2.
    auto& engine = access.engine();
    if (engine.mutating.contains(project_id)) co_return;
    // 3.
    if (auto record = engine.find_workspace(project_id)) {
      bool const running = std::any_of(record->resources.begin(), record->resources.end(),
                                       [](protocol::Resource const& r) { return r.phase != ResourcePhase::stopped; });
      if (running) {
        begin_retirement_stop(host, access, slot);
        co_return;
      }
    }
    // 4.
    if (!workspace_is_idle(engine, project_id)) co_return;
    if (slot.request_id) {
      // Whatever stop retirement began has done its work.
      slot.failures = 0;
      slot.failed_request.reset();
    }
    // The runtimes the workspace started, for step 8.
    for (auto const* table : {&engine.runtimes, &engine.plugin_runtimes}) {
      for (auto const& [key, runtime] : *table) identities.push_back(runtime.identity);
    }
  }
  // 5.
  auto coordination =
      part_of<HostCore>(*host).operations->coordination({project_id}, {core::ResourceClaim::all()}, std::nullopt);
  if (!coordination.coordination.active_operations.empty() || !coordination.coordination.unknown_operations.empty()) {
    co_return;
  }
  // 6.
  {
    auto pending = co_await state->pending_lock.lock();
    if (!state->pending_requests.empty()) co_return;
  }
  // 7.
  toolbar_permits = state->toolbars->project_change_lock.try_acquire_all();
  if (!toolbar_permits) co_return;
  // 8. Remote debugging: the workspace's runtimes and every record the
  // control keeps for the project.
  {
    auto& control = part_of<DebugHost>(*host).remote_debug;
    if (auto table = control.lookup_session(project_id)) {
      for (auto const& [key, record] : *table) {
        if (std::find(identities.begin(), identities.end(), record->identity) == identities.end()) {
          identities.push_back(record->identity);
        }
      }
    }
    std::vector<std::shared_ptr<remote_debug::RuntimeRecord>> revoked;
    for (auto const& identity : identities) {
      if (auto record = revoke_runtime(control, identity)) revoked.push_back(std::move(record));
    }
    std::map<std::string, std::vector<TaskHandle<void>>> tasks;
    if (auto entry = control.projects.find(project_id); entry != control.projects.end()) {
      tasks = std::exchange(entry->second->tasks, {});
    }
    for (auto& [key, list] : tasks) {
      for (auto& task : list) {
        if (task) (void)co_await task.join();
      }
    }
    for (auto const& record : revoked) {
      auto failed = co_await confirm_runtime_closed(record, part_of<DebugHost>(*host).remote_debug_timings);
      if (failed) co_return;
    }
  }
  // 9.
  core::cancel_each(state->devtools_leases->take_all());
  // 10.
  close_project_node_events(*host, project_id);
  // 11. Copies first; each view is closed with the table let go.
  for (auto& view : part_of<ClientsHost>(*host).desktop_clients.views().of_project(project_id)) {
    co_await close_runtime_view(host, std::move(view));
  }
  // 12.
  state->retained_resources.clear();
  // 13.
  {
    auto toolbars = state->toolbars;
    auto sessions = std::exchange(toolbars->auth_sessions, {});
    for (auto& [session_id, session] : sessions) {
      queue_toolbar_call(*toolbars, core::kAuthReleaseOp, session.client_token, session_id);
    }
    co_await join_all_toolbar_calls(host, toolbars);
    if (has_queued_toolbar_calls(*toolbars)) co_return;
  }
  // 14.
  auto access = co_await registry->workspace_for_project(project_id);
  if (part_of<HostCore>(*host).operations->shutting_down() || access.state() != state) co_return;
  if (!workspace_is_idle(access.engine(), project_id) || has_queued_toolbar_calls(*state->toolbars)) co_return;
  if (tear_down(*host, access)) platform::log_line("ProjectRetirement", "retired project=" + project_id);
  // 15. The access, then the toolbar permits, then the slot permit.
  access.release();
  toolbar_permits.reset();
  slot_permit.release();
}

}  // namespace workspace::host
