#include "workspace/host/operations/stop_plan_execution.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>
#include <variant>
#include <vector>

#include "platform/log.hpp"
#include "platform/race.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/node/node_service.hpp"
#include "workspace/host/operations/operation_runners.hpp"
#include "workspace/host/terminals/terminals.hpp"
#include "workspace/host/operations/workspace_gates.hpp"

namespace workspace::host {

namespace asio = boost::asio;
using protocol::ResourcePhase;
using protocol::WorkspaceApiError;

namespace {

bool node_control_present(HostState const& host) { return !host.node_control_slot.connection_id.empty(); }

asio::awaitable<void> wait_control_raised(HostState& host) { co_await host.node_control_ready.woken.wait(); }

bool is_node_owner(std::string const& owner) {
  return owner == core::kOwnerNodeRuntime || owner == core::kOwnerNodePlugin;
}

//! What step 1 reads of the plan.
struct PlanRead {
  platform::Result<core::StopResult> reading;
  bool gated = false;
};

//! Batches, whole-project plans and batch members get gate work.
bool needs_gate_work(core::Engine const& engine, std::string const& plan_id) {
  if (engine.reserved_plans.contains(plan_id) || engine.batch_stop_plans.contains(plan_id)) return true;
  auto plan = engine.stop_plans.find(plan_id);
  return plan != engine.stop_plans.end() && plan->second.whole_project;
}

bool still_known(core::Engine const& engine, std::string const& plan_id) {
  return engine.stop_plans.contains(plan_id) || engine.batch_stop_plans.contains(plan_id) ||
         engine.reserved_plans.contains(plan_id);
}

//! One runtime cleanup of the plan, with the key its log line names.
struct Cleanup {
  std::string scope_key;
  RuntimeCleanupReceiver receiver;
};

//! Waits for each cleanup in order under one deadline; true when every one
//! reported success in time.
asio::awaitable<bool> await_cleanups(HostState& host, std::string const& plan_id, std::vector<Cleanup> cleanups) {
  auto const deadline = host.clock->now() + kRuntimeCleanupWaitLimit;
  bool confirmed = true;
  for (auto& cleanup : cleanups) {
    auto result = co_await await_runtime_cleanup(host.clock, cleanup.receiver, deadline);
    if (!cleanup.receiver->settled()) {
      // The cleanup goes on in its own task; only this wait gives up.
      platform::log_line("StopPlan", "runtime cleanup unconfirmed after 30 s plan=" + plan_id +
                                         " runtime=" + cleanup.scope_key);
    }
    if (result) confirmed = false;
  }
  co_return confirmed;
}

}  // namespace

asio::awaitable<bool> wait_node_control(HostState& host, std::chrono::steady_clock::duration limit) {
  auto const deadline = host.clock->now() + limit;
  while (!node_control_present(host)) {
    if (host.clock->now() >= deadline) co_return false;
    auto raised = wait_control_raised(host);
    auto expired = host.clock->wait_until(deadline);
    (void)co_await platform::race(std::move(raised), std::move(expired));
  }
  co_return true;
}

// The outcome is dropped: the terminal records its own stop.
asio::awaitable<void> stop_terminal_task(std::shared_ptr<HostState> host, std::string terminal_id,
                                         std::uint64_t generation) {
  if (host->operation_stand_ins.terminal_stop) {
    auto stopped = co_await host->operation_stand_ins.terminal_stop(std::move(terminal_id), generation);
    (void)stopped;
    co_return;
  }
  auto result = co_await stop_terminal(std::move(host), std::move(terminal_id), generation);
  (void)result;
}

asio::awaitable<void> send_stop_command_task(core::NodeStopRequest command, std::shared_ptr<HostState> host) {
  auto outcome = co_await spawn_node_command_task(std::move(host), std::move(command), kStopCommandLimit);
  (void)outcome;
}

asio::awaitable<ApiResult<StopExecution>> execute_stop_plan(std::shared_ptr<HostState> host, std::string plan_id) {
  auto registry = host->workspaces;
  if (!registry) co_return std::unexpected(protocol::error_for_code("plan_not_found"));
  // 1.
  PlanRead read{std::unexpected(core::core_error("plan_not_found")), false};
  {
    auto access = co_await registry->access_for_plan(plan_id);
    auto& engine = plan_engine(access);
    read.reading = engine.stop_plan_phase(plan_id);
    read.gated = needs_gate_work(engine, plan_id);
    release_plan_access(access);
  }
  if (!read.reading) co_return std::unexpected(protocol::error_for_code(read.reading.error().code));
  // 2.
  bool node_needed = false;
  if (read.reading->phase == "planned") {
    for (auto const& resource : read.reading->resources) node_needed = node_needed || is_node_owner(resource.owner);
  }
  // 3.
  if (node_needed) {
    bool const available = co_await wait_node_control(*host, kNodeControlWait);
    if (!available) co_return std::unexpected(protocol::error_for_code(kNodeControlUnavailable));
  }
  // 4.
  if (read.gated && host->fixed.lease_source) {
    bool held = false;
    auto access = co_await registry->access_for_plan(plan_id);
    auto& engine = plan_engine(access);
    if (still_known(engine, plan_id)) {
      ++engine.plan_holds[plan_id];
      held = true;
    }
    release_plan_access(access);
    if (held) {
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, acquire_plan_gate(host, *host->fixed.lease_source, plan_id), asio::detached);
    }
  }
  // 5.
  platform::Result<core::BeganStopPlan> began = std::unexpected(core::core_error("plan_not_found"));
  {
    auto access = co_await registry->access_for_plan(plan_id);
    began = plan_engine(access).begin_stop_plan(plan_id, plan_id);
    release_plan_access(access);
  }
  if (!began) co_return std::unexpected(protocol::error_for_code(began.error().code));
  auto reading = std::move(began->result);
  // 6.
  std::vector<protocol::RuntimeIdentity> identities;
  {
    auto access = co_await registry->access_for_plan(plan_id);
    auto& engine = plan_engine(access);
    for (auto const& resource : reading.resources) {
      if (!is_node_owner(resource.owner) || resource.phase != ResourcePhase::stopping) continue;
      auto record = engine.runtimes.find(resource.resource_id);
      if (record == engine.runtimes.end()) {
        record = engine.plugin_runtimes.find(resource.resource_id);
        if (record == engine.plugin_runtimes.end()) continue;
      }
      identities.push_back(record->second.identity);
    }
    release_plan_access(access);
  }
  // 7.
  std::vector<Cleanup> cleanups;
  for (auto& identity : identities) {
    auto key = protocol::execution_scope_key(identity);
    auto receiver = co_await run_runtime_cleanup(host, std::move(identity));
    cleanups.push_back(Cleanup{std::move(key), std::move(receiver)});
  }
  auto executor = co_await asio::this_coro::executor;
  // 8.
  for (auto const& resource : reading.resources) {
    if (resource.owner != core::kOwnerTerminal || resource.phase != ResourcePhase::stopping) continue;
    asio::co_spawn(executor, stop_terminal_task(host, resource.resource_id, resource.generation), asio::detached);
  }
  // 9.
  for (auto& command : began->requests) {
    asio::co_spawn(executor, send_stop_command_task(std::move(command), host), asio::detached);
  }
  // 10.
  bool const confirmed = co_await await_cleanups(*host, plan_id, std::move(cleanups));
  // 11.
  if (!confirmed) co_return std::unexpected(protocol::error_for_code(kRuntimeCleanupUnconfirmed));
  unsigned const status = reading.phase == "stopping" ? 202 : 200;
  co_return StopExecution{status, std::move(reading)};
}

}  // namespace workspace::host
