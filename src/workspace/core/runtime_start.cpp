#include "workspace/core/runtime_start.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <utility>

#include "workspace/core/engine.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/protocol/node_stream.hpp"

namespace workspace::core {

namespace json = boost::json;
using protocol::ResourcePhase;

namespace {

json::value text_or_null(std::optional<std::string> const& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

}  // namespace

bool is_accepted_compiler(std::string_view compiler) {
  return std::find(kAcceptedCompilers.begin(), kAcceptedCompilers.end(), compiler) != kAcceptedCompilers.end();
}

std::optional<std::string_view> Engine::find_request_conflict(std::string const& request_id) const {
  if (node_executions.contains(request_id) || live_requests->ids.contains(request_id)) return kRequestConflictCode;
  return std::nullopt;
}

std::size_t Engine::count_outstanding_requests(bool stops) const {
  if (stops) return count_outstanding_requests();
  return static_cast<std::size_t>(std::count_if(node_executions.begin(), node_executions.end(),
                                                [](auto const& entry) { return !protocol::is_stop_command_kind(entry.second.kind); }));
}

void Engine::release_node_execution(std::string const& request_id) {
  node_executions.erase(request_id);
  live_requests->ids.erase(request_id);
}

std::optional<RuntimeRecord> Engine::current_runtime(std::string_view project_id) const {
  // The entry names the latest start; the record it names must still be there.
  auto current = current_runtimes.find(std::string(project_id));
  if (current == current_runtimes.end() || !runtimes.contains(current->second)) return std::nullopt;
  return current_compiler_runtime(*this, project_id);
}

void Engine::prune_stopped_runtimes() {
  upkeep_stop_records();
  std::vector<std::string> doomed;
  for (auto const& [key, record] : runtimes) {
    if (record.phase != ResourcePhase::stopped) continue;
    auto const& project = record.project_id;
    if (auto current = current_runtimes.find(project); current != current_runtimes.end() && current->second == key) {
      continue;
    }
    bool const in_flight = std::any_of(node_executions.begin(), node_executions.end(),
                                       [&](auto const& entry) { return entry.second.identity == record.identity; });
    if (in_flight) continue;
    bool const planned = std::any_of(stop_plans.begin(), stop_plans.end(), [&](auto const& entry) {
      auto const& resources = entry.second.plan.resources;
      return entry.second.project_id == project &&
             std::any_of(resources.begin(), resources.end(), [&](Resource const& r) { return r.resource_id == key; });
    });
    if (planned) continue;
    // A project without its record keeps the runtime until it has one.
    auto workspace = workspaces_.find(project);
    if (workspace == workspaces_.end()) continue;
    auto& resources = workspace->second.resources;
    auto held = std::find_if(resources.begin(), resources.end(), [&](Resource const& r) { return r.resource_id == key; });
    if (held != resources.end()) {
      bool const ours = held->owner == kOwnerNodeRuntime && held->generation == record.identity.epoch &&
                        held->phase == ResourcePhase::stopped;
      if (!ours) continue;
      resources.erase(held);
      ++workspace->second.seq;
      emit(PendingEvent{project, {}, workspace->second.seq, {}, true});
    }
    doomed.push_back(key);
  }
  for (auto const& key : doomed) {
    runtimes.erase(key);
    runtime_configurations.erase(key);
    scope_requests.erase(key);
  }
}

Result<StartedRuntime> Engine::check_runtime_start(RuntimeStart const& start) {
  // 1.
  if (start.request_id.empty() || start.request_id.size() > kMaxRequestIdBytes || !is_accepted_compiler(start.compiler)) {
    return core_failure("invalid_request");
  }
  // 2.
  if (auto conflict = find_request_conflict(start.request_id)) return core_failure(*conflict);
  // 3. What these remove can lower the counts below.
  upkeep_stop_records();
  prune_stopped_runtimes();
  // 4.
  if (count_outstanding_requests(false) > kMaxInFlightStarts) return core_failure(kResourceLimitCode);
  // 5.
  auto const live = static_cast<std::size_t>(std::count_if(
      runtimes.begin(), runtimes.end(), [](auto const& entry) { return entry.second.phase != ResourcePhase::stopped; }));
  if (live > kMaxLiveRuntimes) return core_failure(kResourceLimitCode);
  // 6.
  if (stopping || stopping_projects.contains(start.project_id)) return core_failure(kWorkspaceStoppingCode);
  // 7.
  if (!node_available) return core_failure("node_unavailable");
  // 8.
  if (live_compiler_runtime(*this, start.project_id)) return core_failure("runtime_busy");
  // 9.
  auto project = resolve_project(start.project_id);
  if (!project) return std::unexpected(std::move(project.error()));
  // 10.
  std::uint64_t epoch = 1;
  if (auto last = epochs.find(start.project_id); last != epochs.end()) {
    if (last->second > kMaxRuntimeEpoch) return core_failure(kResourceLimitCode);
    epoch = last->second + 1;
  }
  // 11.
  StartedRuntime out;
  out.start = start;
  auto& record = out.record;
  record.project_id = start.project_id;
  record.identity = protocol::RuntimeIdentity{start.project_id, project->checkout_id, protocol::ResourceKind::compiler,
                                              epoch, project->canonical_root};
  record.phase = ResourcePhase::starting;
  record.compile_status = "building";
  record.metadata = json::object{};
  auto& command = out.command;
  command.request_id = start.request_id;
  command.kind = "compile.start";
  command.identity = record.identity;
  command.payload =
      json::object{{"compiler", start.compiler}, {"appId", text_or_null(start.app_id)}, {"lang", text_or_null(start.lang)}};
  command.scope_key = protocol::execution_scope_key(record.identity);
  return out;
}

Result<StartedRuntime> Engine::register_runtime_start(StartedRuntime started) {
  auto const& project = started.start.project_id;
  auto const& key = started.command.scope_key;
  auto const epoch = started.record.identity.epoch;
  // Steps 12 to 16 work on a copy of the project, applied only when all of
  // them pass: a start that fails there leaves no "starting" record that
  // would refuse every later start, and no in-flight entry that would keep
  // the project busy for good.
  auto copy = copy_projects({project});
  auto refuse = [&](platform::Error error) -> Result<StartedRuntime> {
    // Epochs only grow: the number stays used.
    auto& last = epochs[project];
    last = std::max(last, epoch);
    return std::unexpected(std::move(error));
  };
  // 12.
  auto registered = copy.register_node_execution(
      started.command.request_id, NodeExecution{project, key, started.command.kind, started.record.identity});
  if (!registered) return std::unexpected(std::move(registered.error()));
  LiveIdRollback rollback(live_requests);
  rollback.add(started.command.request_id);
  // The start's events keep arriving after its command's answer has taken
  // the in-flight entry away; the scope's request index lets them in.
  copy.register_scope_request(started.record.identity, started.command.request_id);
  // 13.
  copy.runtime_configurations[key] = started.start;
  copy.runtimes[key] = started.record;
  copy.current_runtimes[project] = key;
  copy.epochs[project] = epoch;
  // 14.
  if (auto owner = copy.node_owner_for_compiler(project, key); !owner) return refuse(std::move(owner.error()));
  // 15.
  copy.prune_stopped_runtimes();
  // 16.
  if (auto published = publish_runtime_state(copy, started.record, false); !published) {
    return refuse(std::move(published.error()));
  }
  commit(std::move(copy));
  rollback.dismiss();
  // 17.
  return started;
}

Result<StartedRuntime> Engine::start_compiler_runtime(RuntimeStart const& start) {
  auto checked = check_runtime_start(start);
  if (!checked) return checked;
  return register_runtime_start(std::move(*checked));
}

}  // namespace workspace::core
