#include "workspace/core/engine.hpp"

#include "workspace/protocol/errors.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <concepts>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <utility>

namespace workspace::core {

namespace fs = std::filesystem;

platform::Error core_error(std::string_view code) {
  return platform::Error{std::string(code), protocol::status_for_code(code), {}};
}

bool is_root_changed(platform::Error const& error) { return error.code == kRootChangedCode; }

Result<std::map<std::string, Project>> validate_catalog(std::vector<Project> const& entries) {
  std::map<std::string, Project> catalog;
  for (auto const& entry : entries) {
    if (entry.project_id.empty() || entry.root.empty() || entry.root.front() != '/') {
      return core_failure(kInvalidCatalogCode);
    }
    if (!catalog.emplace(entry.project_id, entry).second) return core_failure(kInvalidCatalogCode);
  }
  return catalog;
}

Result<Engine> Engine::create(std::string instance_id, std::vector<Project> const& entries) {
  auto catalog = validate_catalog(entries);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  Engine engine(std::move(instance_id));
  engine.catalog_ = std::move(*catalog);
  return engine;
}

Result<void> Engine::replace_catalog(std::vector<Project> const& entries) {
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

Result<Snapshot> Engine::find_workspace(std::string_view project_id) const {
  auto found = workspaces_.find(std::string(project_id));
  if (found == workspaces_.end()) return core_failure(kWorkspaceNotFoundCode);
  return found->second;
}

std::vector<Snapshot> Engine::list_workspaces() const {
  std::vector<Snapshot> out;
  for (auto const& [id, snapshot] : workspaces_) out.push_back(snapshot);
  return out;
}

Result<Snapshot> Engine::resolve_project(std::string_view project_id) const {
  std::string const id(project_id);
  auto record = workspaces_.find(id);
  if (record == workspaces_.end()) return core_failure(kWorkspaceNotFoundCode);
  if (mutating.contains(id)) return core_failure(kProjectMutatingCode);
  auto entry = catalog_.find(id);
  if (entry == catalog_.end()) return core_failure(kProjectNotFoundCode);
  std::error_code ec;
  auto canonical = fs::canonical(entry->second.root, ec);
  if (ec || !fs::is_directory(canonical, ec) || ec) return core_failure(kRootUnavailableCode);
  if (canonical.string() != record->second.canonical_root) return core_failure(kRootChangedCode);
  return record->second;
}

Result<void> Engine::ensure_project_active(std::string_view project_id) const {
  if (stopping) return core_failure(kWorkspaceStoppingCode);
  if (stopping_projects.contains(std::string(project_id))) return core_failure(kWorkspaceStoppingCode);
  auto resolved = resolve_project(project_id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return {};
}

Result<void> Engine::upsert_resource(std::string_view project_id, Resource resource) {
  if (resource.resource_id.empty() || resource.owner.empty()) return core_failure(kInvalidResourceCode);
  for (auto const& [id, snapshot] : workspaces_) {
    if (id == project_id) continue;
    for (auto const& other : snapshot.resources) {
      if (other.resource_id == resource.resource_id) return core_failure(kOwnerConflictCode);
    }
  }
  auto record = workspaces_.find(std::string(project_id));
  if (record == workspaces_.end()) return core_failure(kWorkspaceNotFoundCode);
  auto& resources = record->second.resources;
  auto existing = std::find_if(resources.begin(), resources.end(),
                               [&](Resource const& r) { return r.resource_id == resource.resource_id; });
  if (existing != resources.end()) {
    if (existing->owner != resource.owner) return core_failure(kOwnerConflictCode);
    if (resource.generation < existing->generation) return core_failure(kStaleGenerationCode);
    *existing = std::move(resource);
  } else {
    resources.push_back(std::move(resource));
  }
  ++record->second.seq;
  emit(PendingEvent{std::string(project_id), {}, record->second.seq, {}, true});
  return {};
}

bool Engine::remove_resource(std::string_view project_id, std::string_view resource_id) {
  auto record = workspaces_.find(std::string(project_id));
  if (record == workspaces_.end()) return false;
  auto& resources = record->second.resources;
  auto held = std::find_if(resources.begin(), resources.end(),
                           [&](Resource const& r) { return r.resource_id == resource_id; });
  if (held == resources.end()) return false;
  resources.erase(held);
  ++record->second.seq;
  emit(PendingEvent{std::string(project_id), {}, record->second.seq, {}, true});
  return true;
}

void Engine::put_workspace(Snapshot snapshot) {
  auto seq = snapshot.seq;
  auto project_id = snapshot.project_id;
  workspaces_[project_id] = std::move(snapshot);
  emit(PendingEvent{std::move(project_id), {}, seq, {}, true});
}

void Engine::emit(PendingEvent event) {
  if (defer_events) {
    pending_events.push_back(std::move(event));
  } else {
    deliver(event);
  }
}

void Engine::deliver(PendingEvent const& event) {
  if (!event_hub) return;
  if (event.head_only) {
    event_hub->raise_head(event.project_id, event.seq);
    return;
  }
  boost::system::error_code ec;
  auto payload = boost::json::parse(event.body, ec);
  if (ec) payload = boost::json::string(event.body);
  event_hub->append(event.project_id, event.kind, event.seq, std::move(payload));
  event_hub->wake(event.project_id);
}

Result<std::uint64_t> Engine::next_event_seq(std::string_view project_id) {
  auto record = workspaces_.find(std::string(project_id));
  if (record == workspaces_.end()) return core_failure(kWorkspaceNotFoundCode);
  return ++record->second.seq;
}

Result<void> Engine::publish_runtime_event(std::string_view project_id, std::string kind, std::string body) {
  auto seq = next_event_seq(project_id);
  if (!seq) return std::unexpected(std::move(seq.error()));
  emit(PendingEvent{std::string(project_id), std::move(kind), *seq, std::move(body)});
  changed->notify_all();
  return {};
}

namespace {

template <class Table>
concept KeyedMap = requires { typename Table::mapped_type; };

template <class Table>
auto const& key_of(typename Table::value_type const& entry) {
  if constexpr (KeyedMap<Table>) return entry.first;
  else return entry;
}

template <class Table>
void move_entry(Table& from, Table& to, std::string const& key) {
  auto node = from.extract(key);
  if (!node.empty()) to.insert(std::move(node));
}

template <class Table>
void copy_entry(Table const& from, Table& to, std::string const& key) {
  auto found = from.find(key);
  if (found != from.end()) to.insert(*found);
}

//! The entries of `from` into `to`; an entry of `from` wins over one of the same key.
template <class Table>
void take_all(Table& to, Table& from) {
  if constexpr (KeyedMap<Table>) {
    for (auto& [key, value] : from) to.insert_or_assign(key, std::move(value));
  } else {
    to.merge(from);
  }
}

}  // namespace

std::set<std::string> Engine::project_ids() const {
  std::set<std::string> ids;
  for_each_table(
      [&]<class T>(Table table, T const& entries) {
        // The catalog lists projects that need not have any record.
        if (table.on_split == OnSplit::reference) return;
        for (auto const& entry : entries) {
          if (table.key == Key::project) {
            ids.insert(key_of<T>(entry));
          } else if constexpr (KeyedMap<T>) {
            // A plan-filed table names its project where its record holds one.
            if constexpr (requires { entry.second.project_id; }) ids.insert(entry.second.project_id);
          }
        }
      },
      *this);
  return ids;
}

std::vector<std::pair<std::string_view, std::size_t>> Engine::table_sizes() const {
  std::vector<std::pair<std::string_view, std::size_t>> sizes;
  for_each_table([&](Table table, auto const& entries) { sizes.emplace_back(table.name, entries.size()); }, *this);
  return sizes;
}

Engine Engine::empty_like() const {
  Engine out(instance_id_);
  out.node_available = node_available;
  out.stopping = stopping;
  out.changed = changed;
  out.event_hub = event_hub;
  out.live_requests = live_requests;
  out.clock = clock;
  out.stop_record_order = stop_record_order;
  return out;
}

template <class T>
std::vector<std::string> Engine::keys_of(Table table, T const& entries, std::string const& project_id,
                                         std::vector<std::string> const& plans) {
  if (table.key == Key::project) return {project_id};
  if (table.key == Key::plan) return plans;
  std::vector<std::string> keys;
  if constexpr (KeyedMap<T>) {
    if constexpr (requires(typename T::mapped_type const& v) { v.project_id; }) {
      for (auto const& [key, record] : entries) {
        if (record.project_id == project_id) keys.push_back(key);
      }
    }
  }
  return keys;
}

std::vector<std::string> Engine::plans_of(std::string const& project_id) const {
  std::vector<std::string> plans;
  for (auto const& [plan, stored] : stop_plans) {
    if (stored.project_id == project_id) plans.push_back(plan);
  }
  return plans;
}

template <class Self>
void Engine::hand_over(Self& self, std::string const& project_id, Engine& out) {
  auto const plans = self.plans_of(project_id);
  for_each_table(
      [&]<class T>(Table table, T& from, std::remove_const_t<T>& to) {
        auto const keys = keys_of(table, from, project_id, plans);
        for (auto const& key : keys) {
          if constexpr (!std::is_const_v<T>) {
            if (table.on_split == OnSplit::move) {
              move_entry(from, to, key);
              continue;
            }
          }
          copy_entry(from, to, key);
        }
      },
      self, out);
  // Batches stay where they are; their member plans of this project are
  // marked as reserved in the part.
  for (auto const& [batch, stored] : self.batch_stop_plans) {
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
  // The batches wholly inside the scope travel with it, since the commit
  // replaces them with the copy's.
  std::set<std::string> const scoped(project_ids.begin(), project_ids.end());
  for (auto const& [id, batch] : batch_stop_plans) {
    auto const projects = batch.project_ids();
    if (!std::includes(scoped.begin(), scoped.end(), projects.begin(), projects.end())) continue;
    out.batch_stop_plans.emplace(id, batch);
    if (auto hold = plan_holds.find(id); hold != plan_holds.end()) out.plan_holds.insert(*hold);
  }
  out.scope = project_ids;
  out.defer_events = true;
  out.outstanding_elsewhere = count_outstanding_requests() - out.count_outstanding_requests();
  return out;
}

void Engine::absorb(Engine other) {
  // A batch made in a project's engine joins the root's batches.
  for (auto& [id, batch] : other.batch_stop_plans) batch_stop_plans.insert_or_assign(id, std::move(batch));
  stop_record_order = std::max(stop_record_order, other.stop_record_order);
  for_each_table(
      [](Table table, auto& mine, auto& theirs) {
        if (table.on_split != OnSplit::reference) take_all(mine, theirs);
      },
      *this, other);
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
    // The scope's records are replaced by the copy's, the copied ones included.
    for (auto const& id : scoped) {
      auto const plans = plans_of(id);
      for_each_table(
          [&](Table table, auto& entries) {
            if (table.on_split == OnSplit::reference) return;
            for (auto const& key : keys_of(table, entries, id, plans)) entries.erase(key);
          },
          *this);
    }
    stop_record_order = std::max(stop_record_order, copy.stop_record_order);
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
  for (auto& event : events) emit(std::move(event));
  changed->notify_all();
}

}  // namespace workspace::core
