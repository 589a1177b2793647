// Stop plans and stop records: the `Engine` members declared in engine.hpp.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/protocol/node_stream.hpp"

namespace workspace::core {

namespace json = boost::json;
using protocol::ResourcePhase;

namespace {

constexpr std::string_view kPlanned = "planned";
constexpr std::string_view kStopping = "stopping";
constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kFailed = "failed";

bool not_stopped(Resource const& r) { return r.phase != ResourcePhase::stopped; }

bool is_node_owner(std::string_view owner) { return owner == kOwnerNodeRuntime || owner == kOwnerNodePlugin; }

bool contains(std::vector<Resource> const& resources, std::string const& id) {
  return std::any_of(resources.begin(), resources.end(), [&](Resource const& r) { return r.resource_id == id; });
}

}  // namespace

std::set<std::string> StoredBatchStopPlan::project_ids() const {
  std::set<std::string> ids;
  for (auto const& member : members) ids.insert(member.project_id);
  return ids;
}

// ---------------------------------------------------------------------------
// JSON

void tag_invoke(json::value_from_tag, json::value& out, StopPlan const& plan) {
  json::array resources;
  for (auto const& r : plan.resources) resources.push_back(json::value_from(r));
  out = json::object{{"planId", plan.plan_id},         {"instanceId", plan.instance_id},
                     {"projectId", plan.project_id},   {"generation", plan.generation},
                     {"resources", std::move(resources)}, {"executable", plan.executable},
                     {"reason", plan.reason}};
}

void tag_invoke(json::value_from_tag, json::value& out, BatchStopPlan const& plan) {
  json::array ids;
  for (auto const& id : plan.project_ids) ids.emplace_back(id);
  json::array plans;
  for (auto const& member : plan.plans) plans.push_back(json::value_from(member));
  out = json::object{{"planId", plan.plan_id},
                     {"projectIds", std::move(ids)},
                     {"plans", std::move(plans)},
                     {"executable", plan.executable}};
}

void tag_invoke(json::value_from_tag, json::value& out, StopResult const& result) {
  json::array resources;
  for (auto const& r : result.resources) resources.push_back(json::value_from(r));
  out = json::object{{"planId", result.plan_id}, {"phase", result.phase}, {"resources", std::move(resources)}};
}

platform::Result<BatchStopRequest> tag_invoke(platform::json::decode_tag<BatchStopRequest>, json::value const& value) {
  BatchStopRequest out;
  platform::json::ObjectReader reader(value, "BatchStopRequest", platform::json::ObjectReader::Shape::object_or_array);
  reader.required("projectIds", out.project_ids);
  return reader.finish(std::move(out));
}

// ---------------------------------------------------------------------------
// Predicates

bool Engine::plan_is_batch_member(std::string const& plan_id) const {
  if (reserved_plans.contains(plan_id)) return true;
  for (auto const& [id, batch] : batch_stop_plans) {
    for (auto const& member : batch.members) {
      if (member.plan_id == plan_id) return true;
    }
  }
  return false;
}

bool Engine::plan_live(StoredStopPlan const& stored) const {
  auto const& resources = stored.plan.resources;
  for (auto const& [request, execution] : node_executions) {
    if (execution.project_id == stored.project_id && contains(resources, execution.scope_key)) return true;
  }
  auto record = workspaces_.find(stored.project_id);
  if (record == workspaces_.end()) return false;
  for (auto const& r : record->second.resources) {
    bool const active = r.phase == ResourcePhase::starting || r.phase == ResourcePhase::ready ||
                        r.phase == ResourcePhase::stopping;
    if (active && contains(resources, r.resource_id)) return true;
  }
  return false;
}

bool Engine::stop_plan_live(std::string const& id) const {
  if (auto plan = stop_plans.find(id); plan != stop_plans.end()) return plan_live(plan->second);
  auto batch = batch_stop_plans.find(id);
  if (batch == batch_stop_plans.end()) return false;
  for (auto const& member : batch->second.members) {
    auto plan = stop_plans.find(member.plan_id);
    if (plan != stop_plans.end() && plan_live(plan->second)) return true;
  }
  return false;
}

bool Engine::stop_plan_started(std::string const& id) const {
  if (auto plan = stop_plans.find(id); plan != stop_plans.end()) return plan->second.execution_key.has_value();
  auto batch = batch_stop_plans.find(id);
  return batch != batch_stop_plans.end() && batch->second.execution_key.has_value();
}

bool Engine::stop_plan_finished(std::string const& id) const {
  if (!stop_plan_started(id)) return true;
  auto phase = stop_plan_phase(id);
  if (!phase) return phase.error().code == kWorkspaceNotFoundCode;
  return std::all_of(phase->resources.begin(), phase->resources.end(),
                     [](Resource const& r) { return r.phase == ResourcePhase::stopped; });
}

namespace {

std::size_t own_outstanding(std::map<std::string, NodeExecution> const& executions) {
  return static_cast<std::size_t>(std::count_if(executions.begin(), executions.end(), [](auto const& entry) {
    return entry.second.kind == "compile.stop" || entry.second.kind == "plugin.stop";
  }));
}

}  // namespace

std::size_t Engine::count_outstanding_requests() const {
  return own_outstanding(node_executions) + outstanding_elsewhere;
}

Result<void> Engine::register_node_execution(std::string const& request_id, NodeExecution execution) {
  // Checked against the daemon-wide table too: a request id names one
  // command across every project. The limit counts this engine's own
  // entries, which leave with their command's outcome.
  if (find_request_conflict(request_id)) return core_failure("request_conflict");
  // Each class has its own bound, so a flood of one never keeps the other out.
  bool const stop = protocol::is_stop_command_kind(execution.kind);
  if (!stop && count_outstanding_requests(false) > kMaxInFlightStarts) return core_failure(kResourceLimitCode);
  if (stop && count_outstanding_requests() >= kMaxOutstandingNodeStops) return core_failure(kResourceLimitCode);
  if (execution.kind == "compile.stop") {
    // The stop takes over its scope: of the requests filed there only the
    // compile that owns the scope stays, so late events of anything else
    // are no longer the workspace's own.
    auto& filed = scope_requests[execution.scope_key];
    filed.project_id = execution.project_id;
    auto const owner = runtime_configurations.find(execution.scope_key);
    std::erase_if(filed.request_ids, [&](std::string const& id) {
      return owner == runtime_configurations.end() || id != owner->second.request_id;
    });
    filed.request_ids.insert(request_id);
  }
  node_executions.emplace(request_id, std::move(execution));
  live_requests->ids.emplace(request_id, stop);
  return {};
}

std::size_t Engine::live_plan_count(std::string const& project_id) const {
  auto const now = clock->now();
  std::size_t count = 0;
  for (auto const& [id, stored] : stop_plans) {
    if (stored.project_id != project_id) continue;
    bool const young = !stored.execution_key && now - stored.created_at < kUnstartedPlanLife;
    if (plan_holds.contains(id) || plan_live(stored) || young) ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------
// Phases

Result<StopResult> Engine::plan_phase(std::string const& id, StoredStopPlan const& stored) const {
  auto record = workspaces_.find(stored.project_id);
  if (record == workspaces_.end()) return core_failure(kWorkspaceNotFoundCode);
  if (record->second.checkout_id != stored.checkout_id) return core_failure("plan_stale");
  StopResult out{id, std::string(kPlanned), {}};
  for (auto const& r : record->second.resources) {
    if (contains(stored.plan.resources, r.resource_id)) out.resources.push_back(r);
  }
  if (!stored.execution_key) return out;
  bool const all_stopped = std::all_of(out.resources.begin(), out.resources.end(),
                                       [](Resource const& r) { return r.phase == ResourcePhase::stopped; });
  bool const failed = std::any_of(out.resources.begin(), out.resources.end(), [](Resource const& r) {
    return r.phase == ResourcePhase::failed || r.phase == ResourcePhase::unknown;
  });
  out.phase = all_stopped ? kCompleted : failed ? kFailed : kStopping;
  return out;
}

Result<StopResult> Engine::stop_plan_phase(std::string const& id) const {
  if (auto batch = batch_stop_plans.find(id); batch != batch_stop_plans.end()) {
    StopResult out{id, std::string(kPlanned), {}};
    bool all_completed = true;
    bool some_failed = false;
    for (auto const& member : batch->second.members) {
      auto phase = stop_plan_phase(member.plan_id);
      if (!phase) return std::unexpected(std::move(phase.error()));
      all_completed = all_completed && phase->phase == kCompleted;
      some_failed = some_failed || phase->phase == kFailed;
      out.resources.insert(out.resources.end(), phase->resources.begin(), phase->resources.end());
    }
    if (batch->second.execution_key) out.phase = all_completed ? kCompleted : some_failed ? kFailed : kStopping;
    return out;
  }
  if (auto plan = stop_plans.find(id); plan != stop_plans.end()) return plan_phase(id, plan->second);
  return core_failure("plan_not_found");
}

// ---------------------------------------------------------------------------
// Creation

Result<StopPlan> Engine::create_stop_plan(std::string_view project_id,
                                          std::optional<std::vector<std::string>> const& requested) {
  // 1, 2.
  upkeep_stop_records();
  std::string const project(project_id);
  auto record = workspaces_.find(project);
  if (record == workspaces_.end()) return core_failure(kWorkspaceNotFoundCode);
  // 3.
  StopPlan plan;
  plan.plan_id = platform::crypto::uuid_v4();
  plan.instance_id = instance_id_;
  plan.project_id = project;
  plan.generation = record->second.seq;
  for (auto const& r : record->second.resources) {
    if (not_stopped(r)) plan.resources.push_back(r);
  }
  plan.reason = "stop_adapter_not_connected";
  // 4. The snapshot's order, not the list's.
  if (requested) {
    std::set<std::string> const wanted(requested->begin(), requested->end());
    if (requested->empty() || wanted.size() != requested->size()) return core_failure(kOwnerConflictCode);
    for (auto const& id : wanted) {
      if (!contains(plan.resources, id)) return core_failure(kOwnerConflictCode);
    }
    std::erase_if(plan.resources, [&](Resource const& r) { return !wanted.contains(r.resource_id); });
  }
  // 5.
  if (node_available || !plan.resources.empty()) {
    bool const stoppable = std::all_of(plan.resources.begin(), plan.resources.end(), [&](Resource const& r) {
      return r.owner == kOwnerTerminal || (node_available && is_node_owner(r.owner));
    });
    if (stoppable) {
      plan.executable = true;
      plan.reason = "confirmation_required";
    }
  }
  // 6.
  if (live_plan_count(project) >= kMaxLivePlansPerProject) return core_failure("too_many_plans");
  // 7.
  StoredStopPlan stored;
  stored.project_id = project;
  stored.plan = plan;
  stored.checkout_id = record->second.checkout_id;
  stored.created_at = clock->now();
  stored.whole_project = !requested.has_value();
  stop_plans.insert_or_assign(plan.plan_id, std::move(stored));
  return plan;
}

Result<BatchStopPlan> Engine::create_batch_stop_plan(std::vector<std::string> const& project_ids) {
  // 1.
  auto copy = copy_projects(project_ids);
  copy.upkeep_stop_records();
  // 2. Live batches of the engine itself.
  auto const now = clock->now();
  std::size_t live = 0;
  for (auto const& [id, batch] : batch_stop_plans) {
    bool const young = !batch.execution_key && now - batch.created_at < kUnstartedPlanLife;
    if (plan_holds.contains(id) || stop_plan_live(id) || young) ++live;
  }
  // 3.
  std::set<std::string> const distinct(project_ids.begin(), project_ids.end());
  if (project_ids.empty() || live >= kMaxLiveBatches || distinct.size() != project_ids.size()) {
    return core_failure("invalid_request");
  }
  // 4.
  for (auto const& id : project_ids) {
    if (!copy.workspaces_.contains(id)) return core_failure(kProjectNotFoundCode);
  }
  // 5.
  BatchStopPlan batch;
  batch.project_ids = project_ids;
  std::vector<std::string> ordered;
  for (auto const& [id, snapshot] : copy.workspaces_) {
    if (!distinct.contains(id)) continue;
    if (std::any_of(snapshot.resources.begin(), snapshot.resources.end(), not_stopped)) ordered.push_back(id);
  }
  for (auto const& id : ordered) {
    auto plan = copy.create_stop_plan(id, std::nullopt);
    if (!plan) return std::unexpected(std::move(plan.error()));
    batch.plans.push_back(std::move(*plan));
  }
  // 6.
  batch.plan_id = platform::crypto::uuid_v4();
  batch.executable = std::all_of(batch.plans.begin(), batch.plans.end(), [](StopPlan const& p) { return p.executable; });
  // 7.
  StoredBatchStopPlan stored;
  for (auto const& plan : batch.plans) stored.members.push_back({plan.plan_id, plan.project_id});
  stored.plan = batch;
  stored.created_at = clock->now();
  copy.batch_stop_plans.insert_or_assign(batch.plan_id, std::move(stored));
  commit(std::move(copy));
  upkeep_stop_records();
  return batch;
}

// ---------------------------------------------------------------------------
// Upkeep

void Engine::remove_batch(std::string const& id) {
  auto found = batch_stop_plans.find(id);
  if (found == batch_stop_plans.end()) return;
  auto const batch = std::move(found->second);
  batch_stop_plans.erase(found);
  plan_holds.erase(id);
  auto const now = clock->now();
  bool const started = batch.execution_key.has_value();
  for (auto const& member : batch.members) {
    auto plan = stop_plans.find(member.plan_id);
    if (plan == stop_plans.end() || plan_holds.contains(member.plan_id) || plan_is_batch_member(member.plan_id)) {
      continue;
    }
    auto const& stored = plan->second;
    bool const expired = !started && !stored.execution_key && now - stored.created_at >= kUnstartedPlanLife;
    bool const ended = started && !plan_live(stored);
    if (expired || ended) stop_plans.erase(plan);
  }
}

void Engine::upkeep_stop_records() {
  auto const now = clock->now();
  // 1. Unstarted batches past their life.
  std::vector<std::string> doomed;
  for (auto const& [id, batch] : batch_stop_plans) {
    if (!batch.execution_key && now - batch.created_at >= kUnstartedPlanLife && !plan_holds.contains(id)) {
      doomed.push_back(id);
    }
  }
  for (auto const& id : doomed) remove_batch(id);
  // 2. Unstarted plans past their life.
  std::erase_if(stop_plans, [&](auto const& entry) {
    auto const& [id, stored] = entry;
    return !plan_is_batch_member(id) && !stored.execution_key && now - stored.created_at >= kUnstartedPlanLife &&
           !plan_holds.contains(id);
  });
  // 3. Stop records, over both tables in ascending id order.
  std::vector<std::string> ids;
  for (auto const& [id, stored] : stop_plans) ids.push_back(id);
  for (auto const& [id, stored] : batch_stop_plans) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (auto const& id : ids) {
    std::optional<std::string> terminal;
    auto phase = stop_plan_phase(id);
    if (phase && !stop_plan_live(id) && (phase->phase == kCompleted || phase->phase == kFailed)) {
      terminal = phase->phase;
    }
    auto apply = [&](std::optional<std::uint64_t>& order, std::optional<std::string>& stored_phase) {
      if (!terminal) {
        order.reset();
        stored_phase.reset();
      } else if (stored_phase != terminal) {
        if (stop_record_order == std::numeric_limits<std::uint64_t>::max()) {
          platform::log_fatal("Engine", "programming fault: stop record order exhausted");
        }
        order = ++stop_record_order;
        stored_phase = terminal;
      }
    };
    if (auto plan = stop_plans.find(id); plan != stop_plans.end()) {
      apply(plan->second.record_order, plan->second.terminal_phase);
    } else if (auto batch = batch_stop_plans.find(id); batch != batch_stop_plans.end()) {
      apply(batch->second.record_order, batch->second.terminal_phase);
    }
  }
  // 4. Terminal batches over the cap, oldest record first.
  std::size_t recorded = 0;
  std::vector<std::pair<std::uint64_t, std::string>> candidates;
  for (auto const& [id, batch] : batch_stop_plans) {
    if (!batch.record_order) continue;
    ++recorded;
    bool const held_member = std::any_of(batch.members.begin(), batch.members.end(),
                                         [&](auto const& m) { return plan_holds.contains(m.plan_id); });
    if (!plan_holds.contains(id) && !stop_plan_live(id) && !held_member) candidates.emplace_back(*batch.record_order, id);
  }
  if (recorded > kMaxTerminalBatches) {
    std::sort(candidates.begin(), candidates.end());
    auto excess = recorded - kMaxTerminalBatches;
    for (auto const& [order, id] : candidates) {
      if (excess == 0) break;
      remove_batch(id);
      --excess;
    }
  }
  // 5. Terminal plans over the cap, per project.
  std::map<std::string, std::pair<std::size_t, std::vector<std::pair<std::uint64_t, std::string>>>> per_project;
  for (auto const& [id, stored] : stop_plans) {
    if (!stored.record_order || plan_is_batch_member(id)) continue;
    auto& [count, list] = per_project[stored.project_id];
    ++count;
    if (!plan_holds.contains(id)) list.emplace_back(*stored.record_order, id);
  }
  for (auto& [project, entry] : per_project) {
    auto& [count, list] = entry;
    if (count <= kMaxTerminalPlansPerProject) continue;
    std::sort(list.begin(), list.end());
    auto excess = count - kMaxTerminalPlansPerProject;
    for (auto const& [order, id] : list) {
      if (excess == 0) break;
      stop_plans.erase(id);
      --excess;
    }
  }
}

void Engine::rebuild_stop_key_set() {
  std::set<std::string> stopping;
  for (auto const& [id, stored] : stop_plans) {
    if (stored.whole_project && stored.execution_key && plan_phase(id, stored) && plan_live(stored)) {
      stopping.insert(stored.project_id);
    }
  }
  stopping_projects = std::move(stopping);
  upkeep_stop_records();
}

void Engine::release_plan_hold(std::string const& id) {
  if (auto hold = plan_holds.find(id); hold != plan_holds.end()) {
    if (hold->second <= 1) {
      plan_holds.erase(hold);
    } else {
      --hold->second;
    }
  }
  upkeep_stop_records();
}

// ---------------------------------------------------------------------------
// Refresh and begin

Result<bool> Engine::refresh_stop_plan(std::string const& id) {
  // 1.
  if (stop_plan_started(id)) return false;
  // 2.
  if (auto batch = batch_stop_plans.find(id); batch != batch_stop_plans.end()) {
    auto stored = batch->second;
    std::set<std::string> const requested(stored.plan.project_ids.begin(), stored.plan.project_ids.end());
    std::vector<std::string> missing;
    for (auto const& [project, snapshot] : workspaces_) {
      if (!requested.contains(project)) continue;
      bool const has_member = std::any_of(stored.members.begin(), stored.members.end(),
                                          [&](auto const& m) { return m.project_id == project; });
      if (!has_member) missing.push_back(project);
    }
    for (auto const& project : missing) {
      auto plan = create_stop_plan(project, std::nullopt);
      if (!plan) return std::unexpected(std::move(plan.error()));
      stored.members.push_back({plan->plan_id, plan->project_id});
      stored.plan.plans.push_back(std::move(*plan));
    }
    batch_stop_plans.insert_or_assign(id, stored);
    bool something = false;
    for (auto const& member : stored.members) {
      if (stop_plan_started(member.plan_id)) continue;
      auto refreshed = refresh_plan(member.plan_id);
      if (!refreshed) return std::unexpected(std::move(refreshed.error()));
      something = something || *refreshed;
    }
    return something;
  }
  // 3, 4.
  return refresh_plan(id);
}

Result<bool> Engine::refresh_plan(std::string const& id) {
  auto found = stop_plans.find(id);
  if (found == stop_plans.end()) return core_failure("plan_not_found");
  auto& stored = found->second;
  auto record = workspaces_.find(stored.project_id);
  if (record == workspaces_.end()) return core_failure(kWorkspaceNotFoundCode);
  auto const& snapshot = record->second;
  if (snapshot.checkout_id != stored.checkout_id) return core_failure("plan_stale");
  std::vector<Resource> fresh;
  if (stored.whole_project) {
    for (auto const& r : snapshot.resources) {
      if (not_stopped(r)) fresh.push_back(r);
    }
  } else {
    for (auto const& planned : stored.plan.resources) {
      auto now = std::find_if(snapshot.resources.begin(), snapshot.resources.end(),
                              [&](Resource const& r) { return r.resource_id == planned.resource_id; });
      if (now == snapshot.resources.end() || now->generation != planned.generation || now->owner != planned.owner) {
        return core_failure(kOwnerConflictCode);
      }
      if (not_stopped(*now)) fresh.push_back(*now);
    }
  }
  stored.plan.resources = fresh;
  stored.plan.generation = snapshot.seq;
  stored.execution_key.reset();
  stored.plan.executable = node_available || std::all_of(fresh.begin(), fresh.end(), [](Resource const& r) {
                             return r.owner == kOwnerTerminal;
                           });
  return !fresh.empty();
}

Result<BeganStopPlan> Engine::begin_stop_plan(std::string const& id, std::string const& key) {
  // 1.
  if (key.empty() || key.size() > kMaxExecutionKeyBytes) return core_failure("invalid_request");
  auto const now = clock->now();
  // 2.
  if (auto batch = batch_stop_plans.find(id); batch != batch_stop_plans.end()) {
    if (batch->second.execution_key) {
      if (*batch->second.execution_key != key) return core_failure("request_conflict");
      auto phase = stop_plan_phase(id);
      if (!phase) return std::unexpected(std::move(phase.error()));
      return BeganStopPlan{std::move(*phase), {}};
    }
    if (now - batch->second.created_at > kUnstartedPlanLife) return core_failure("plan_stale");
    auto copy = copy_projects(batch->second.plan.project_ids);
    auto refreshed = copy.refresh_stop_plan(id);
    if (!refreshed) return std::unexpected(std::move(refreshed.error()));
    std::vector<NodeStopRequest> requests;
    // A member that began registered its ids; a later member's refusal
    // discards the copy, so those ids go too.
    LiveIdRollback rollback(live_requests);
    auto& in_copy = copy.batch_stop_plans.at(id);
    auto const members = in_copy.members;
    for (auto const& member : members) {
      auto began = copy.begin_plan(member.plan_id, key);
      if (!began) return std::unexpected(std::move(began.error()));
      for (auto& request : began->requests) {
        rollback.add(request.request_id);
        requests.push_back(std::move(request));
      }
    }
    copy.batch_stop_plans.at(id).execution_key = key;
    commit(std::move(copy));
    rollback.dismiss();
    rebuild_stop_key_set();
    auto phase = stop_plan_phase(id);
    if (!phase) return std::unexpected(std::move(phase.error()));
    return BeganStopPlan{std::move(*phase), std::move(requests)};
  }
  // 3.
  return begin_plan(id, key);
}

Result<BeganStopPlan> Engine::begin_plan(std::string const& id, std::string const& key) {
  auto found = stop_plans.find(id);
  if (found == stop_plans.end()) return core_failure("plan_not_found");
  if (found->second.execution_key) {
    if (*found->second.execution_key != key) return core_failure("request_conflict");
    auto phase = stop_plan_phase(id);
    if (!phase) return std::unexpected(std::move(phase.error()));
    return BeganStopPlan{std::move(*phase), {}};
  }
  if (clock->now() - found->second.created_at > kUnstartedPlanLife) return core_failure("plan_stale");
  std::string const project = found->second.project_id;
  auto copy = copy_projects({project});
  auto refreshed = copy.refresh_plan(id);
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  auto& stored = copy.stop_plans.at(id);
  auto const& resources = stored.plan.resources;
  // An empty plan has nothing that needs the Node runtime: it always starts.
  if (!resources.empty()) {
    if (!stored.plan.executable) return core_failure("node_unavailable");
    bool const needs_node =
        std::any_of(resources.begin(), resources.end(), [](Resource const& r) { return is_node_owner(r.owner); });
    if (needs_node && !copy.node_available) return core_failure("node_unavailable");
  }
  std::vector<Resource> current;
  for (auto const& r : copy.workspaces_.at(project).resources) {
    if (not_stopped(r) && (stored.whole_project || contains(resources, r.resource_id))) current.push_back(r);
  }
  if (current != resources) return core_failure("plan_stale");
  auto const node_count = static_cast<std::size_t>(std::count_if(
      resources.begin(), resources.end(), [](Resource const& r) { return r.owner != kOwnerTerminal; }));
  if (node_count + copy.count_outstanding_requests() > kMaxOutstandingNodeStops) return core_failure(kResourceLimitCode);
  stored.execution_key = key;
  if (stored.whole_project) copy.stopping_projects.insert(project);
  auto const planned = resources;
  std::vector<NodeStopRequest> requests;
  LiveIdRollback rollback(copy.live_requests);
  for (auto const& r : planned) {
    if (r.owner == kOwnerTerminal) {
      auto stopping = r;
      stopping.phase = ResourcePhase::stopping;
      if (auto put = copy.upsert_resource(project, std::move(stopping)); !put) return std::unexpected(put.error());
      continue;
    }
    bool const plugin = r.owner == kOwnerNodePlugin;
    auto& table = plugin ? copy.plugin_runtimes : copy.runtimes;
    auto runtime = table.find(r.resource_id);
    if (runtime == table.end()) return core_failure(kOwnerConflictCode);
    runtime->second.phase = ResourcePhase::stopping;
    NodeStopRequest request;
    request.request_id = platform::crypto::uuid_v4();
    request.identity = runtime->second.identity;
    request.scope_key = r.resource_id;
    if (plugin) {
      request.kind = "plugin.stop";
      json::value lease = nullptr;
      if (auto const* metadata = runtime->second.metadata.if_object()) {
        if (auto const* id_value = metadata->if_contains("leaseId")) lease = *id_value;
      }
      request.payload = json::object{{"plugin", runtime->second.plugin_id}, {"leaseId", lease}};
      auto owner = copy.node_owner_for_plugin(project, runtime->second.plugin_id, r.resource_id);
      if (!owner) return std::unexpected(std::move(owner.error()));
    } else {
      request.kind = "compile.stop";
      auto owner = copy.node_owner_for_compiler(project, r.resource_id);
      if (!owner) return std::unexpected(std::move(owner.error()));
    }
    auto registered = copy.register_node_execution(request.request_id,
                                                   {project, r.resource_id, request.kind, request.identity});
    if (!registered) return std::unexpected(std::move(registered.error()));
    rollback.add(request.request_id);
    requests.push_back(std::move(request));
  }
  auto event = json::serialize(json::object{{"planId", id}});
  if (auto published = copy.publish_runtime_event(project, "stop.started", std::move(event)); !published) {
    return std::unexpected(std::move(published.error()));
  }
  copy.rebuild_stop_key_set();
  auto result = copy.stop_plan_phase(id);
  if (!result) return std::unexpected(std::move(result.error()));
  commit(std::move(copy));
  rollback.dismiss();
  return BeganStopPlan{std::move(*result), std::move(requests)};
}

// ---------------------------------------------------------------------------
// Owners of Node runtimes

Result<std::string> Engine::node_owner_for_compiler(std::string_view project_id, std::string const& scope_key) const {
  return node_owner(project_id, scope_key, kOwnerNodeRuntime);
}

Result<std::string> Engine::node_owner_for_plugin(std::string_view project_id, std::string const& plugin_id,
                                                  std::string const& scope_key) const {
  if (plugin_id.empty()) return core_failure(kInvalidResourceCode);
  return node_owner(project_id, scope_key, kOwnerNodePlugin);
}

Result<std::string> Engine::node_owner(std::string_view project_id, std::string const& scope_key,
                                       std::string_view owner) const {
  if (scope_key.empty()) return core_failure(kInvalidResourceCode);
  // The key must be held by this project alone, under the Node process kind.
  for (auto const& [id, snapshot] : workspaces_) {
    for (auto const& r : snapshot.resources) {
      if (r.resource_id != scope_key) continue;
      if (id != project_id || r.owner != owner) return core_failure(kOwnerConflictCode);
    }
  }
  return std::string(owner);
}

}  // namespace workspace::core
