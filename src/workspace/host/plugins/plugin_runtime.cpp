#include "workspace/host/plugins/plugin_runtime.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <utility>

#include "platform/crypto.hpp"
#include "workspace/core/plugin_runtimes.hpp"
#include "workspace/host/common/engine_waits.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/common/json_members.hpp"
#include "workspace/host/operations/operation_runners.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
using protocol::ResourcePhase;

namespace {

//! How often a wait for a start looks again even without a change
//! notification: a notification raised while the wait was being set up is
//! not lost for longer than this.
constexpr std::chrono::milliseconds kStartWaitRecheck{250};

bool member_is(json::value const* value, std::string_view name, std::string_view text) {
  if (value == nullptr) return false;
  auto const* found = member(*value, name);
  return found != nullptr && found->is_string() && found->get_string() == text;
}

PluginRun refused(std::string code, std::optional<protocol::RuntimeIdentity> identity = std::nullopt) {
  return PluginRun{std::move(identity), false, std::unexpected(std::move(code))};
}

//! The wait for a start under way: the answer once the record of
//! `identity` is ready, or the code that ends the wait.
asio::awaitable<PluginRun> wait_for_start(std::shared_ptr<HostState> host, protocol::RuntimeIdentity identity,
                                          core::CancellationToken token, std::chrono::seconds limit) {
  auto const key = protocol::execution_scope_key(identity);
  auto const deadline = part_of<HostCore>(*host).clock->now() + limit;
  for (;;) {
    {
      auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(identity.project_id);
      auto const& table = access.engine().plugin_runtimes;
      auto found = table.find(key);
      if (found == table.end()) co_return refused(std::string(core::kPluginNotRunningCode), identity);
      auto const& record = found->second;
      switch (record.phase) {
        case ResourcePhase::ready:
          co_return PluginRun{record.identity, false, json::value(json::object{{"result", record.metadata}})};
        case ResourcePhase::starting:
        case ResourcePhase::stopping:
          break;
        default:
          co_return refused(record.error.value_or("plugin_start_failed"), record.identity);
      }
    }
    if (token.is_cancelled()) co_return refused("request_cancelled", identity);
    auto const now = part_of<HostCore>(*host).clock->now();
    if (now >= deadline) co_return refused("outcome_unknown", identity);
    auto const next = std::min<platform::Clock::time_point>(deadline, now + kStartWaitRecheck);
    auto const woken = co_await wait_engine_change(part_of<HostCore>(host), token, next);
    if (woken == EngineWake::cancelled) co_return refused("request_cancelled", identity);
  }
}

}  // namespace

std::chrono::seconds plugin_command_limit(PluginRequest const& request) {
  auto const* params = member(request.payload, "params");
  bool const save_file = request.method == "call" && member_is(&request.payload, "method", "quz.invoke") &&
                         member_is(params, "module", "utils") && member_is(params, "method", "saveFile");
  return save_file ? kPluginSaveFileLimit : kPluginCommandLimit;
}

asio::awaitable<PluginRun> run_plugin_command(std::shared_ptr<HostState> host, std::string project_id,
                                              std::string plugin_id, PluginRequest request,
                                              core::CancellationToken token) {
  // 1.
  if (!part_of<HostCore>(*host).fixed.plugin_assets_present) co_return refused("plugin_unavailable");
  // 2. The caller's request id is never used.
  request.request_id = platform::crypto::uuid_v4();
  auto const limit = plugin_command_limit(request);
  core::PluginCommandPlan plan;
  {
    // 3.
    auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project_id);
    // 4.
    if (token.is_cancelled()) co_return refused("request_cancelled");
    // 5-13.
    auto planned =
        access.engine().plan_plugin_command(project_id, plugin_id, request.method, request.payload, request.request_id);
    if (!planned) co_return refused(planned.error().code);
    plan = std::move(*planned);
  }
  if (plan.step == core::PluginCommandPlan::Step::answered) {
    co_return PluginRun{plan.identity, false, std::move(plan.result)};
  }
  if (plan.step == core::PluginCommandPlan::Step::wait_start) {
    auto waited = co_await wait_for_start(host, plan.identity, std::move(token), limit);
    co_return waited;
  }
  // 14.
  bool const starts = plan.starts;
  auto const identity = plan.identity;
  auto sent = co_await spawn_node_command_task(host, std::move(plan.command), limit);
  if (!sent) co_return PluginRun{identity, starts, std::unexpected(std::move(sent.error().code))};
  // 15.
  if (starts && member(*sent, "error") == nullptr) {
    auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project_id);
    auto const& table = access.engine().plugin_runtimes;
    auto found = table.find(protocol::execution_scope_key(identity));
    if (found == table.end() || !(found->second.identity == identity) || found->second.phase != ResourcePhase::ready) {
      co_return PluginRun{identity, starts, std::unexpected(std::string(core::kPluginNotRunningCode))};
    }
  }
  // 16.
  co_return PluginRun{identity, starts, std::move(*sent)};
}

std::optional<std::string> check_plugin_save(core::WorkspaceAccess const& access,
                                             protocol::RuntimeIdentity const& context, std::string const& plugin,
                                             std::string const& lease_id) {
  auto const& engine = access.engine();
  auto const& project = context.project_id;
  if (!core::known_plugin(plugin)) return "unknown_workspace_plugin";
  if (engine.stopping) return "workspace_stopping";
  if (!engine.node_available) return "node_unavailable";
  if (engine.stopping_projects.contains(project)) return "workspace_stopping";
  if (auto resolved = engine.resolve_project(project); !resolved) return resolved.error().code;
  auto workspace = engine.find_workspace(project);
  if (!workspace) return workspace.error().code;
  if (workspace->project_id != context.project_id || workspace->checkout_id != context.checkout_id ||
      workspace->canonical_root != context.canonical_root) {
    return "runtime_identity_mismatch";
  }
  auto found = engine.plugin_runtimes.find(protocol::execution_scope_key(context));
  if (found == engine.plugin_runtimes.end()) return std::string(core::kPluginNotRunningCode);
  auto const& record = found->second;
  if (!(record.identity == context) || record.plugin_id != plugin) return "runtime_identity_mismatch";
  if (record.phase != ResourcePhase::ready) return std::string(core::kPluginNotRunningCode);
  auto const* lease = member(record.metadata, "leaseId");
  if (lease_id.empty() || lease == nullptr || !lease->is_string() || lease->get_string() != lease_id) {
    return std::string(core::kStalePluginLeaseCode);
  }
  return std::nullopt;
}

}  // namespace workspace::host
