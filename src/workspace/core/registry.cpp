#include "workspace/core/registry.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

namespace workspace::core {

namespace fs = std::filesystem;

Outcome<WorkspaceRegistry> WorkspaceRegistry::create(std::string instance_id, std::vector<Project> const& entries) {
  auto checked = validate_catalog(entries);
  if (!checked) return std::unexpected(std::move(checked.error()));
  WorkspaceRegistry registry;
  registry.instance_id_ = std::move(instance_id);
  for (auto& [id, project] : *checked) registry.catalog_.push_back(std::move(project));
  return registry;
}

std::optional<Project> WorkspaceRegistry::entry(std::string_view project_id) const {
  auto found = std::lower_bound(catalog_.begin(), catalog_.end(), project_id,
                                [](Project const& p, std::string_view id) { return p.project_id < id; });
  if (found == catalog_.end() || found->project_id != project_id) return std::nullopt;
  return *found;
}

std::shared_ptr<WorkspaceState> WorkspaceRegistry::get_or_create(std::string const& project_id) {
  if (auto found = states_.find(project_id); found != states_.end()) return found->second;
  auto project = entry(project_id);
  std::vector<Project> entries;
  if (project) entries.push_back(*project);
  // Entries come from the validated catalog, so this cannot be refused.
  auto engine = Engine::create(instance_id_, entries);
  auto state = std::make_shared<WorkspaceState>(std::move(*engine));
  if (project) states_.emplace(project_id, state);
  return state;
}

std::shared_ptr<WorkspaceState> WorkspaceRegistry::workspace_for_project(std::string const& project_id) {
  auto state = get_or_create(project_id);
  std::vector<Project> entries;
  if (!state->cancelled) {
    if (auto project = entry(project_id)) entries.push_back(*project);
  }
  (void)state->engine.replace_catalog(entries);
  return state;
}

std::vector<std::string> WorkspaceRegistry::project_ids() const {
  std::vector<std::string> ids;
  for (auto const& [id, state] : states_) ids.push_back(id);
  return ids;
}

Outcome<void> WorkspaceRegistry::replace_catalog(std::vector<Project> const& entries) {
  auto checked = validate_catalog(entries);
  if (!checked) return std::unexpected(std::move(checked.error()));
  for (auto const& old : catalog_) {
    auto now = checked->find(old.project_id);
    bool const moved = now == checked->end() || now->second.root != old.root;
    if (!moved) continue;
    if (auto state = states_.find(old.project_id); state != states_.end()) flag_workspace_mutating(*state->second);
  }
  catalog_.clear();
  for (auto& [id, project] : *checked) catalog_.push_back(std::move(project));
  return {};
}

void flag_workspace_mutating(WorkspaceState& state) {
  state.queue_mutating = true;
  state.cancelled = true;
}

Outcome<Snapshot> ensure_project_workspace(WorkspaceRegistry& registry, WorkspaceState& state,
                                           std::string const& project_id, std::string (*new_checkout_id)()) {
  Engine& engine = state.engine;
  auto resolved = engine.resolve_project(project_id);
  if (!resolved && resolved.error() == "root_changed") flag_workspace_mutating(state);
  if (state.cancelled) {
    bool const listed = std::any_of(registry.catalog().begin(), registry.catalog().end(),
                                    [&](Project const& p) { return p.project_id == project_id; });
    return std::unexpected(listed ? "project_mutating" : "project_not_found");
  }
  // The event log's head lands with the event log; until then records start at
  // 0.
  std::uint64_t base = 0;
  if (engine.mutating.contains(project_id)) return std::unexpected("project_mutating");
  auto project = engine.catalog_entry(project_id);
  if (!project) return std::unexpected("project_not_found");
  std::error_code ec;
  auto canonical = fs::canonical(project->root, ec);
  if (ec || !fs::is_directory(canonical, ec) || ec) return std::unexpected("root_unavailable");
  auto existing = engine.find_workspace(project_id);
  if (existing) {
    if (existing->canonical_root == canonical.string()) return *existing;
    bool const busy = std::any_of(existing->resources.begin(), existing->resources.end(),
                                  [](Resource const& r) { return r.phase != protocol::ResourcePhase::stopped; });
    if (busy) return std::unexpected("root_changed");
    if (existing->seq == std::numeric_limits<std::uint64_t>::max()) return std::unexpected("resource_limit");
    base = existing->seq;
  }
  Snapshot snapshot{engine.instance_id(), project_id, new_checkout_id(), canonical.string(), base + 1, {},
                    std::nullopt};
  engine.put_workspace(snapshot);
  return snapshot;
}

}  // namespace workspace::core
