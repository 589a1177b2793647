#include "workspace/core/engine.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <utility>

namespace workspace::core {

namespace fs = std::filesystem;

Outcome<std::map<std::string, Project>> validate_catalog(std::vector<Project> const& entries) {
  std::map<std::string, Project> catalog;
  for (auto const& entry : entries) {
    if (entry.project_id.empty() || entry.root.empty() || entry.root.front() != '/') {
      return std::unexpected("invalid_catalog");
    }
    if (!catalog.emplace(entry.project_id, entry).second) return std::unexpected("invalid_catalog");
  }
  return catalog;
}

Outcome<Engine> Engine::create(std::string instance_id, std::vector<Project> const& entries) {
  auto catalog = validate_catalog(entries);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  Engine engine(std::move(instance_id));
  engine.catalog_ = std::move(*catalog);
  return engine;
}

Outcome<void> Engine::replace_catalog(std::vector<Project> const& entries) {
  auto catalog = validate_catalog(entries);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  catalog_ = std::move(*catalog);
  return {};
}

std::vector<Project> Engine::catalog_entries() const {
  std::vector<Project> out;
  out.reserve(catalog_.size());
  for (auto const& [id, project] : catalog_) out.push_back(project);
  return out;
}

std::optional<Project> Engine::catalog_entry(std::string_view project_id) const {
  auto found = catalog_.find(std::string(project_id));
  if (found == catalog_.end()) return std::nullopt;
  return found->second;
}

Outcome<Snapshot> Engine::find_workspace(std::string_view project_id) const {
  auto found = workspaces_.find(std::string(project_id));
  if (found == workspaces_.end()) return std::unexpected("workspace_not_found");
  return found->second;
}

std::vector<Snapshot> Engine::list_workspaces() const {
  std::vector<Snapshot> out;
  for (auto const& [id, snapshot] : workspaces_) out.push_back(snapshot);
  return out;
}

Outcome<Snapshot> Engine::resolve_project(std::string_view project_id) const {
  std::string const id(project_id);
  auto record = workspaces_.find(id);
  if (record == workspaces_.end()) return std::unexpected("workspace_not_found");
  if (mutating.contains(id)) return std::unexpected("project_mutating");
  auto entry = catalog_.find(id);
  if (entry == catalog_.end()) return std::unexpected("project_not_found");
  std::error_code ec;
  auto canonical = fs::canonical(entry->second.root, ec);
  if (ec || !fs::is_directory(canonical, ec) || ec) return std::unexpected("root_unavailable");
  if (canonical.string() != record->second.canonical_root) return std::unexpected("root_changed");
  return record->second;
}

Outcome<void> Engine::ensure_project_active(std::string_view project_id) const {
  if (stopping) return std::unexpected("workspace_stopping");
  if (stopping_projects.contains(std::string(project_id))) return std::unexpected("workspace_stopping");
  auto resolved = resolve_project(project_id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return {};
}

Outcome<void> Engine::upsert_resource(std::string_view project_id, Resource resource) {
  if (resource.resource_id.empty() || resource.owner.empty()) return std::unexpected("invalid_resource");
  for (auto const& [id, snapshot] : workspaces_) {
    if (id == project_id) continue;
    for (auto const& other : snapshot.resources) {
      if (other.resource_id == resource.resource_id) return std::unexpected("owner_conflict");
    }
  }
  auto record = workspaces_.find(std::string(project_id));
  if (record == workspaces_.end()) return std::unexpected("workspace_not_found");
  auto& resources = record->second.resources;
  auto existing = std::find_if(resources.begin(), resources.end(),
                               [&](Resource const& r) { return r.resource_id == resource.resource_id; });
  if (existing != resources.end()) {
    if (existing->owner != resource.owner) return std::unexpected("owner_conflict");
    if (resource.generation < existing->generation) return std::unexpected("stale_generation");
    *existing = std::move(resource);
  } else {
    resources.push_back(std::move(resource));
  }
  ++record->second.seq;
  return {};
}

Outcome<std::uint64_t> Engine::next_event_seq(std::string_view project_id) {
  auto record = workspaces_.find(std::string(project_id));
  if (record == workspaces_.end()) return std::unexpected("workspace_not_found");
  return ++record->second.seq;
}

Outcome<void> Engine::publish_runtime_event(std::string_view project_id, std::string kind, std::string body) {
  auto seq = next_event_seq(project_id);
  if (!seq) return std::unexpected(std::move(seq.error()));
  PendingEvent event{std::string(project_id), std::move(kind), *seq, std::move(body)};
  (defer_events ? pending_events : published).push_back(std::move(event));
  changed->notify_all();
  return {};
}

std::set<std::string> StoredBatchStopPlan::project_ids() const {
  std::set<std::string> ids;
  for (auto const& member : members) ids.insert(member.project_id);
  return ids;
}

std::set<std::string> Engine::project_ids() const {
  std::set<std::string> ids;
  for (auto const& [id, snapshot] : workspaces_) ids.insert(id);
  for (auto const& [id, gate] : mutating) ids.insert(id);
  for (auto const& [id, epoch] : epochs) ids.insert(id);
  for (auto const& [plan, stored] : stop_plans) ids.insert(stored.project_id);
  ids.insert(stopping_projects.begin(), stopping_projects.end());
  return ids;
}

Engine Engine::empty_like() const {
  Engine out(instance_id_);
  out.node_available = node_available;
  out.stopping = stopping;
  out.changed = changed;
  return out;
}

namespace {

template <class Map>
void move_entry(Map& from, Map& to, std::string const& key) {
  auto node = from.extract(key);
  if (!node.empty()) to.insert(std::move(node));
}

template <class Map>
void copy_entry(Map const& from, Map& to, std::string const& key) {
  auto found = from.find(key);
  if (found != from.end()) to.insert(*found);
}

}  // namespace

std::vector<std::string> Engine::plans_of(std::string const& project_id) const {
  std::vector<std::string> plans;
  for (auto const& [plan, stored] : stop_plans) {
    if (stored.project_id == project_id) plans.push_back(plan);
  }
  return plans;
}

// Moves (or copies) one project's records into `out`; shared by split and
// copy so both follow the same ownership rule.
template <class Self>
void Engine::hand_over(Self& self, std::string const& project_id, Engine& out) {
  constexpr bool move = !std::is_const_v<Self>;
  auto& catalog_ = self.catalog_;
  auto& workspaces_ = self.workspaces_;
  auto& mutating = self.mutating;
  auto& epochs = self.epochs;
  auto& stop_plans = self.stop_plans;
  auto& plan_holds = self.plan_holds;
  auto& reserved_plans = self.reserved_plans;
  auto const& stopping_projects = self.stopping_projects;
  auto const& batch_stop_plans = self.batch_stop_plans;
  auto const plans = self.plans_of(project_id);
  copy_entry(catalog_, out.catalog_, project_id);
  if constexpr (move) {
    move_entry(workspaces_, out.workspaces_, project_id);
    move_entry(mutating, out.mutating, project_id);
    move_entry(epochs, out.epochs, project_id);
    for (auto const& plan : plans) {
      move_entry(stop_plans, out.stop_plans, plan);
      move_entry(plan_holds, out.plan_holds, plan);
      if (reserved_plans.erase(plan) > 0) out.reserved_plans.insert(plan);
    }
  } else {
    copy_entry(workspaces_, out.workspaces_, project_id);
    copy_entry(mutating, out.mutating, project_id);
    copy_entry(epochs, out.epochs, project_id);
    for (auto const& plan : plans) {
      copy_entry(stop_plans, out.stop_plans, plan);
      copy_entry(plan_holds, out.plan_holds, plan);
      if (reserved_plans.contains(plan)) out.reserved_plans.insert(plan);
    }
  }
  // Copied either way: the source still stops the project, and batches stay
  // where they are while their member plans are marked as reserved.
  if (stopping_projects.contains(project_id)) out.stopping_projects.insert(project_id);
  for (auto const& [batch, stored] : batch_stop_plans) {
    for (auto const& member : stored.members) {
      if (member.project_id == project_id) out.reserved_plans.insert(member.plan_id);
    }
  }
}

Engine Engine::split_off_project(std::string const& project_id) {
  Engine out = empty_like();
  hand_over(*this, project_id, out);
  return out;
}

Engine Engine::copy_projects(std::vector<std::string> const& project_ids) const {
  Engine out = empty_like();
  for (auto const& id : project_ids) hand_over(*this, id, out);
  out.scope = project_ids;
  out.defer_events = true;
  return out;
}

void Engine::absorb(Engine other) {
  for (auto& [id, snapshot] : other.workspaces_) workspaces_.insert_or_assign(id, std::move(snapshot));
  for (auto& [id, gate] : other.mutating) mutating.insert_or_assign(id, std::move(gate));
  for (auto& [id, epoch] : other.epochs) epochs.insert_or_assign(id, epoch);
  for (auto& [id, plan] : other.stop_plans) stop_plans.insert_or_assign(id, std::move(plan));
  for (auto& [id, holds] : other.plan_holds) plan_holds.insert_or_assign(id, holds);
  reserved_plans.merge(other.reserved_plans);
  stopping_projects.merge(other.stopping_projects);
}

void Engine::commit(Engine copy) {
  auto events = std::exchange(copy.pending_events, {});
  auto copy_scope = std::exchange(copy.scope, std::nullopt);
  if (!copy_scope) {
    copy.pending_events = std::move(pending_events);
    copy.defer_events = defer_events;
    *this = std::move(copy);
  } else {
    std::set<std::string> const scoped(copy_scope->begin(), copy_scope->end());
    for (auto const& id : scoped) {
      (void)split_off_project(id);
      stopping_projects.erase(id);
    }
    for (auto it = batch_stop_plans.begin(); it != batch_stop_plans.end();) {
      auto const projects = it->second.project_ids();
      bool const inside = std::includes(scoped.begin(), scoped.end(), projects.begin(), projects.end());
      if (!inside) {
        ++it;
        continue;
      }
      plan_holds.erase(it->first);
      it = batch_stop_plans.erase(it);
    }
    auto incoming_batches = std::move(copy.batch_stop_plans);
    absorb(std::move(copy));
    for (auto& [id, batch] : incoming_batches) batch_stop_plans.insert_or_assign(id, std::move(batch));
  }
  for (auto& event : events) (defer_events ? pending_events : published).push_back(std::move(event));
  changed->notify_all();
}

}  // namespace workspace::core
