#include "workspace/core/registry.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include "platform/json.hpp"
#include "platform/log.hpp"

namespace workspace::core {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A broken invariant of the registry: the data were validated or the lock
// order rules it out. Never answered to a client.
[[noreturn]] void programming_fault(char const* message) {
  platform::log_fatal("WorkspaceRegistry", std::string("programming fault: ") + message);
}

bool scope_names(std::vector<std::string> const& scope, std::string const& project_id) {
  return std::any_of(scope.begin(), scope.end(), [&](std::string const& p) { return p == "*" || p == project_id; });
}

}  // namespace

std::shared_ptr<WorkspaceEventLog> EventHub::log_for(std::string const& project_id) {
  if (auto registry = registry_.lock()) return registry->get_or_create(project_id)->event_log;
  auto& log = pending_[project_id];
  if (!log) log = std::make_shared<WorkspaceEventLog>(instance_id_);
  return log;
}

std::optional<Project> ValidatedCatalog::entry(std::string_view project_id) const {
  auto found = std::lower_bound(entries.begin(), entries.end(), project_id,
                                [](Project const& p, std::string_view id) { return p.project_id < id; });
  if (found == entries.end() || found->project_id != project_id) return std::nullopt;
  return *found;
}

PlanIndex plan_index_entries(Engine const& engine) {
  PlanIndex index;
  for (auto const& [plan, stored] : engine.stop_plans) index[plan] = {stored.project_id};
  for (auto const& [batch, stored] : engine.batch_stop_plans) {
    auto const projects = stored.project_ids();
    index[batch] = std::vector<std::string>(projects.begin(), projects.end());
  }
  return index;
}

std::optional<std::string> project_of_scope_key(std::string_view scope_key) {
  auto value = platform::json::parse(scope_key);
  if (!value || !value->is_array()) return std::nullopt;
  auto const& list = value->as_array();
  if (list.size() != 4 || !list[0].is_string() || !list[1].is_string() || !list[2].is_string()) return std::nullopt;
  if (!protocol::resource_kind_from_name(std::string_view(list[2].as_string()))) return std::nullopt;
  bool const epoch_ok = list[3].is_uint64() || (list[3].is_int64() && list[3].as_int64() >= 0);
  if (!epoch_ok) return std::nullopt;
  return std::string(list[0].as_string());
}

// ---------------------------------------------------------------------------
// Registry

WorkspaceRegistry::WorkspaceRegistry(Private, Engine root) : root_engine_(std::move(root)) {
  catalog_.instance_id = root_engine_.instance_id();
  catalog_.entries = root_engine_.catalog_entries();
  catalog_.changed = root_engine_.changed;
  catalog_.live_requests = root_engine_.live_requests;
  catalog_.event_hub = root_engine_.event_hub;
  catalog_.node_available = root_engine_.node_available;
  catalog_.stopping = root_engine_.stopping;
}

std::shared_ptr<WorkspaceRegistry> WorkspaceRegistry::create(Engine root) {
  auto registry = std::make_shared<WorkspaceRegistry>(Private{}, std::move(root));
  // Nobody else can hold these yet.
  auto root_guard = registry->root_mutex_.try_lock();
  if (!root_guard) programming_fault("new directory is unlocked");
  registry->catalog_.event_hub->link_registry(registry);
  for (auto const& id : registry->root_engine_.project_ids()) {
    auto records = registry->root_engine_.split_off_project(id);
    auto state = registry->get_or_create(id);
    auto guard = state->engine_mutex.try_lock();
    if (!guard) programming_fault("new workspace is unlocked");
    state->engine = std::move(records);
  }
  return registry;
}

std::shared_ptr<WorkspaceState> WorkspaceRegistry::build_state(std::string const& project_id, Engine engine,
                                                               bool raise_to_floor) {
  auto log = catalog_.event_hub->take_or_create_log(project_id);
  if (raise_to_floor && log->highest < event_seq_floor_) {
    log->highest = event_seq_floor_;
    log->dropped = event_seq_floor_;
  }
  return std::make_shared<WorkspaceState>(std::move(engine), std::move(log));
}

std::shared_ptr<WorkspaceState> WorkspaceRegistry::get_or_create(std::string const& project_id) {
  on_state_thread_();
  if (auto found = workspaces_.find(project_id); found != workspaces_.end()) return found->second;
  auto project = catalog_.entry(project_id);
  std::vector<Project> entries;
  if (project) entries.push_back(*project);
  auto engine = Engine::create(catalog_.instance_id, entries);
  if (!engine) programming_fault("validated catalog");
  engine->changed = catalog_.changed;
  engine->live_requests = catalog_.live_requests;
  engine->event_hub = catalog_.event_hub;
  engine->node_available = catalog_.node_available;
  engine->stopping = catalog_.stopping;
  if (!project) {
    // Detached: never registered, lives as long as its holders.
    auto log = catalog_.event_hub->take_or_create_log(project_id);
    return std::make_shared<WorkspaceState>(std::move(*engine), std::move(log));
  }
  auto state = build_state(project_id, std::move(*engine), true);
  workspaces_.emplace(project_id, state);
  return state;
}

asio::awaitable<WorkspaceAccess> WorkspaceRegistry::workspace_for_project(std::string project_id) {
  on_state_thread_();
  auto self = shared_from_this();
  auto admission = co_await admission_.acquire();
  for (;;) {
    auto state = get_or_create(project_id);
    auto guard = co_await state->engine_mutex.lock();
    // The state may have been retired, replaced or closed while this task
    // waited for its engine; only the one the map holds is handed out.
    auto const entry = catalog_.entry(project_id);
    auto const registered = workspaces_.find(project_id);
    bool const replaced = registered != workspaces_.end() && registered->second != state;
    bool const dropped = registered == workspaces_.end() && entry.has_value();
    if (replaced || dropped || state->operations.closed) continue;

    std::vector<Project> entries;
    if (entry && !state->cancellation.is_set()) entries.push_back(*entry);
    if (!state->engine.replace_catalog(entries)) programming_fault("validated catalog");
    state->engine.node_available = catalog_.node_available;
    state->engine.stopping = catalog_.stopping;
    co_return WorkspaceAccess(std::move(project_id), std::move(guard), std::move(state), std::move(self),
                              std::move(admission));
  }
}

asio::awaitable<WorkspaceAccess> WorkspaceRegistry::workspace_for_scope_key(std::string scope_key) {
  auto project = project_of_scope_key(scope_key);
  return workspace_for_project(project.value_or(std::string()));
}

asio::awaitable<ExclusiveWorkspaceScope> WorkspaceRegistry::exclusive_scope() {
  on_state_thread_();
  auto self = shared_from_this();
  auto admission = co_await admission_.acquire_all();
  auto root_guard = co_await root_mutex_.lock();
  auto states = registered_states();
  std::vector<ExclusiveWorkspaceScope::Held> held;
  held.reserve(states.size());
  for (auto& [id, state] : states) {
    auto guard = co_await state->engine_mutex.lock();
    held.push_back({id, std::move(guard), std::move(state)});
  }
  if (!root_engine_.replace_catalog(catalog_.entries)) programming_fault("validated catalog");
  for (auto& project : held) root_engine_.absorb(std::move(project.state->engine));
  co_return ExclusiveWorkspaceScope(std::move(held), std::move(root_guard), std::move(self), std::move(admission));
}


asio::awaitable<PlanAccess> WorkspaceRegistry::access_for_plan(std::string plan_id) {
  on_state_thread_();
  std::vector<std::string> projects;
  if (auto found = plan_index_.find(plan_id); found != plan_index_.end()) projects = found->second;
  if (projects.size() == 1) {
    auto access = co_await workspace_for_project(projects.front());
    auto const entries = plan_index_entries(access.engine());
    if (entries.contains(plan_id)) co_return PlanAccess(std::in_place_index<0>, std::move(access));
    // The plan moved meanwhile.
    access.release();
  }
  auto scope = co_await exclusive_scope();
  co_return PlanAccess(std::in_place_index<1>, std::move(scope));
}

std::vector<std::string> WorkspaceRegistry::project_ids() const {
  std::vector<std::string> ids;
  ids.reserve(workspaces_.size());
  for (auto const& [id, state] : workspaces_) ids.push_back(id);
  return ids;
}

std::vector<std::pair<std::string, std::shared_ptr<WorkspaceState>>> WorkspaceRegistry::registered_states() const {
  return {workspaces_.begin(), workspaces_.end()};
}

std::shared_ptr<WorkspaceState> WorkspaceRegistry::registered_state(std::string const& project_id) const {
  auto found = workspaces_.find(project_id);
  return found == workspaces_.end() ? nullptr : found->second;
}

void WorkspaceRegistry::raise_event_seq_floor(std::uint64_t floor) {
  event_seq_floor_ = std::max(event_seq_floor_, floor);
}

std::vector<std::string> WorkspaceRegistry::moved_projects(std::vector<Project> const& next) const {
  std::vector<std::string> moved;
  for (auto const& old : catalog_.entries) {
    auto now = std::find_if(next.begin(), next.end(), [&](Project const& p) { return p.project_id == old.project_id; });
    if (now == next.end() || now->root != old.root) moved.push_back(old.project_id);
  }
  return moved;
}

Result<void> WorkspaceRegistry::replace_catalog(std::vector<Project> const& entries) {
  auto checked = validate_catalog(entries);
  if (!checked) return std::unexpected(std::move(checked.error()));
  std::vector<Project> sorted;
  sorted.reserve(checked->size());
  for (auto& [id, project] : *checked) sorted.push_back(std::move(project));
  for (auto const& id : moved_projects(sorted)) {
    if (auto state = registered_state(id)) flag_workspace_mutating(*state);
  }
  catalog_.entries = std::move(sorted);
  return {};
}

asio::awaitable<void> WorkspaceRegistry::swap_catalog(std::vector<Project> entries) {
  on_state_thread_();
  auto self = shared_from_this();
  auto admission = co_await admission_.acquire();
  auto const moved = moved_projects(entries);
  std::map<std::string, std::pair<std::shared_ptr<WorkspaceState>, platform::AsyncMutex::Guard>> locked;
  for (;;) {
    // Only states this task does not hold yet; one created or replaced while
    // it waited is caught in the next round.
    std::vector<std::pair<std::string, std::shared_ptr<WorkspaceState>>> pending;
    for (auto const& id : moved) {
      auto state = registered_state(id);
      if (!state) continue;
      auto held = locked.find(id);
      if (held != locked.end() && held->second.first == state) continue;
      pending.emplace_back(id, std::move(state));
    }
    if (pending.empty()) break;
    for (auto& [id, state] : pending) {
      auto guard = co_await state->engine_mutex.lock();
      locked.insert_or_assign(id, std::make_pair(state, std::move(guard)));
    }
  }
  if (!replace_catalog(entries)) programming_fault("validated catalog");
}

void WorkspaceRegistry::release_access(WorkspaceAccess& access) {
  if (access.state_->operations.closed) return;
  std::erase_if(plan_index_, [&](auto const& entry) {
    return entry.second.size() == 1 && entry.second.front() == access.project_id_;
  });
  for (auto& [plan, projects] : plan_index_entries(access.state_->engine)) {
    plan_index_.insert_or_assign(plan, std::move(projects));
  }
}

void WorkspaceRegistry::commit_scope(ExclusiveWorkspaceScope& scope) {
  // 1. The plan index from the root engine, which holds every record now.
  plan_index_ = plan_index_entries(root_engine_);
  // 2. Flags back into the catalog.
  catalog_.node_available = root_engine_.node_available;
  catalog_.stopping = root_engine_.stopping;
  // 3. Each held project gets its records back.
  // A split leaves the copied tables (the stopping projects) in the root,
  // which keeps no project records: they go with the project's records.
  for (auto& project : scope.projects_) {
    project.state->engine = root_engine_.split_off_project(project.project_id);
    root_engine_.stopping_projects.erase(project.project_id);
  }
  // 4. Projects that got records during the scope but had no held state.
  for (auto const& id : root_engine_.project_ids()) {
    auto records = root_engine_.split_off_project(id);
    root_engine_.stopping_projects.erase(id);
    if (auto state = registered_state(id)) {
      // Nobody can hold it while admission is held exclusively.
      auto guard = state->engine_mutex.try_lock();
      if (!guard) programming_fault("exclusive workspace scope");
      state->engine = std::move(records);
    } else {
      workspaces_.emplace(id, build_state(id, std::move(records), false));
    }
  }
}

// ---------------------------------------------------------------------------
// Access values

WorkspaceAccess::WorkspaceAccess(std::string project_id, platform::AsyncMutex::Guard engine_guard,
                                 std::shared_ptr<WorkspaceState> state, std::shared_ptr<WorkspaceRegistry> registry,
                                 platform::AsyncSemaphore::Permit admission)
    : project_id_(std::move(project_id)),
      engine_guard_(std::move(engine_guard)),
      state_(std::move(state)),
      registry_(std::move(registry)),
      admission_(std::move(admission)) {}

WorkspaceAccess& WorkspaceAccess::operator=(WorkspaceAccess&& other) noexcept {
  if (this != &other) {
    release();
    project_id_ = std::move(other.project_id_);
    engine_guard_ = std::move(other.engine_guard_);
    state_ = std::move(other.state_);
    registry_ = std::move(other.registry_);
    admission_ = std::move(other.admission_);
  }
  return *this;
}

WorkspaceAccess::~WorkspaceAccess() { release(); }

void WorkspaceAccess::release() {
  if (!engine_guard_.held()) return;
  registry_->release_access(*this);
  engine_guard_.release();
  admission_.release();
}

ExclusiveWorkspaceScope::ExclusiveWorkspaceScope(std::vector<Held> projects, platform::AsyncMutex::Guard root_guard,
                                                 std::shared_ptr<WorkspaceRegistry> registry,
                                                 platform::AsyncSemaphore::AllPermits admission)
    : projects_(std::move(projects)),
      root_guard_(std::move(root_guard)),
      registry_(std::move(registry)),
      admission_(std::move(admission)) {}

ExclusiveWorkspaceScope& ExclusiveWorkspaceScope::operator=(ExclusiveWorkspaceScope&& other) noexcept {
  if (this != &other) {
    release();
    projects_ = std::move(other.projects_);
    root_guard_ = std::move(other.root_guard_);
    registry_ = std::move(other.registry_);
    admission_ = std::move(other.admission_);
  }
  return *this;
}

ExclusiveWorkspaceScope::~ExclusiveWorkspaceScope() { release(); }

Engine& ExclusiveWorkspaceScope::engine() const { return registry_->root_engine_; }

void ExclusiveWorkspaceScope::release() {
  if (!root_guard_.held()) return;
  registry_->commit_scope(*this);
  // 5. The root, then every project engine, then admission.
  root_guard_.release();
  for (auto& project : projects_) project.guard.release();
  projects_.clear();
  admission_.release();
}

// ---------------------------------------------------------------------------
// Opening, flagging and retiring

void flag_workspace_mutating(WorkspaceState& state) {
  state.operations.mutating = true;
  state.cancellation.set();
}

Result<Snapshot> ensure_project_workspace(WorkspaceAccess& access, std::string (*new_checkout_id)()) {
  auto const& project_id = access.project_id();
  auto& state = *access.state();
  Engine& engine = access.engine();
  // 1. A root that changed under an opened record flags the project.
  auto resolved = engine.resolve_project(project_id);
  if (!resolved && is_root_changed(resolved.error())) flag_workspace_mutating(state);
  // 2. A flagged state stays refused until it is retired.
  if (state.cancellation.is_set()) {
    bool const listed = access.registry().catalog().entry(project_id).has_value();
    return std::unexpected(core_error(listed ? kProjectMutatingCode : kProjectNotFoundCode));
  }
  // 3. Records continue above every event the project's log has seen.
  std::uint64_t base = state.event_log->highest_seq();
  // 4.
  if (engine.mutating.contains(project_id)) return std::unexpected(core_error(kProjectMutatingCode));
  auto project = engine.catalog_entry(project_id);
  if (!project) return std::unexpected(core_error(kProjectNotFoundCode));
  // 5.
  std::error_code ec;
  auto canonical = fs::canonical(project->root, ec);
  if (ec || !fs::is_directory(canonical, ec) || ec) return std::unexpected(core_error(kRootUnavailableCode));
  // 6.
  auto existing = engine.find_workspace(project_id);
  if (existing) {
    if (existing->canonical_root == canonical.string()) return *existing;
    bool const busy = std::any_of(existing->resources.begin(), existing->resources.end(),
                                  [](Resource const& r) { return r.phase != protocol::ResourcePhase::stopped; });
    if (busy) return std::unexpected(core_error(kRootChangedCode));
    if (existing->seq == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(core_error(kResourceLimitCode));
    base = existing->seq;
  }
  // 7.
  if (base == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(core_error(kResourceLimitCode));
  Snapshot snapshot{engine.instance_id(), project_id, new_checkout_id(), canonical.string(), base + 1, {},
                    std::nullopt};
  engine.put_workspace(snapshot);
  return snapshot;
}

bool retire_workspace_state(WorkspaceAccess& access, std::map<std::string, OperationQueue*> const& held_queues,
                            std::function<void(std::string const&)> const& forget_location) {
  auto const& project_id = access.project_id();
  // 1. Nothing that still runs over the project.
  for (auto const& [id, queue] : held_queues) {
    for (auto const& entry : queue->active) {
      if (scope_names(entry.record.scope, project_id)) return false;
    }
    for (auto const& record : queue->unknown) {
      if (scope_names(record.scope, project_id)) return false;
    }
  }
  // 2.
  auto held = held_queues.find(project_id);
  if (held == held_queues.end()) return false;
  OperationQueue& queue = *held->second;
  if (!queue.mutating || queue.closed) return false;
  queue.closed = true;
  // 3.
  if (forget_location) {
    for (auto const& record : queue.finished) forget_location(record.request_id);
  }
  // 4. The next state's log starts above every number this one used.
  auto& state = *access.state();
  std::uint64_t highest = state.event_log->highest_seq();
  if (auto record = access.engine().find_workspace(project_id)) highest = std::max(highest, record->seq);
  highest = std::max(highest, state.compiler_log->generation);
  auto& registry = access.registry();
  std::uint64_t const next = highest == std::numeric_limits<std::uint64_t>::max() ? highest : highest + 1;
  registry.raise_event_seq_floor(next);
  // 5.
  std::erase_if(registry.plan_index_, [&](auto const& entry) {
    return entry.second.size() == 1 && entry.second.front() == project_id;
  });
  // 6. The state lives on while references to it remain.
  registry.workspaces_.erase(project_id);
  return true;
}

}  // namespace workspace::core
