// The one place every request reaches a project through: the validated
// catalog, the root engine, one `WorkspaceState` per project with its own
// engine, and the admission lock in front of all of them.
//
// Two kinds of access:
// - per-project access (`workspace_for_project`): one reader slot of the
//   admission lock plus that project's engine mutex; different projects run
//   side by side;
// - the exclusive workspace scope (`exclusive_scope`): the
//   admission lock held exclusively, the root engine and every project's
//   engine; every project engine is absorbed into the root, and on release
//   each project's records go back to its state.
// Lock order: admission, then the root engine mutex, then project engine
// mutexes in ascending project id. The admission lock is fair (a waiting
// exclusive scope holds back later readers), so a task never asks for a
// second access, or for the scope, while it holds an access.
//
// Everything runs on the daemon's one state thread; the entry points assert
// it in debug builds. The catalog, the state
// map and the plan index would be short blocking locks on a threaded runtime;
// here nothing suspends while they are read or changed, so they are plain
// members. The admission lock and the engine mutexes stay asynchronous locks,
// because their holders suspend while holding them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/state_thread.hpp"
#include "workspace/core/cleanup_fences.hpp"
#include "workspace/core/compiler_log.hpp"
#include "workspace/core/devtools_leases.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/event_log.hpp"
#include "workspace/core/module_listeners.hpp"
#include "workspace/core/operation_model.hpp"
#include "workspace/core/terminal_record.hpp"
#include "workspace/core/toolbars.hpp"

namespace workspace::core {

struct ValidatedCatalog {
  std::string instance_id;
  //! Validated, ascending by projectId.
  std::vector<Project> entries;
  std::shared_ptr<platform::WakeAllNotifier> changed;
  std::shared_ptr<EventHub> event_hub;
  //! The daemon-wide live request ids every engine shares.
  std::shared_ptr<LiveRequestIds> live_requests;
  bool node_available = false;
  bool stopping = false;

  std::optional<Project> entry(std::string_view project_id) const;
};

//! What the retirement of a workspace state keeps between passes: one
//! permit (a retirement or toolbar drain task at a time), the request id of
//! the last stop it began, and the back-off of stops that failed for good.
struct RetirementSlot {
  platform::AsyncSemaphore permit{1};
  std::optional<std::string> request_id;
  //! The failed stop whose failure was logged, when it was seen, and how
  //! long the pass waits before it plans again.
  std::optional<std::string> failed_request;
  std::chrono::steady_clock::time_point failed_at{};
  std::chrono::seconds retry_after{0};
  //! Failures seen since the last stop that succeeded.
  std::uint32_t failures = 0;
};

//! An entry of the pending-request map: the two ends of a notification the
//! request waits on. Nothing puts entries here yet; retirement and the
//! desktop hold's verification require the map to be empty.
struct PendingRequestEntry {
  std::shared_ptr<platform::Latch> sender = std::make_shared<platform::Latch>();
  std::shared_ptr<platform::Latch> receiver = sender;
};

//! A record of the workspace's retained resource table (texts, a resource,
//! a JSON value); retirement only drops the entries.
struct RetainedResource {
  std::string key;
  std::string detail;
  Resource resource;
  boost::json::value value;
};

struct WorkspaceState {
  WorkspaceState(Engine e, std::shared_ptr<WorkspaceEventLog> log)
      : engine(std::move(e)), event_log(std::move(log)) {
    // Generations start at the log's head, so a later state of the project
    // (whose log starts above the retired one's numbers) never reuses one.
    compiler_log->generation = event_log->highest_seq();
  }
  //! Guards `engine`: touch it only while holding this mutex.
  platform::AsyncMutex engine_mutex;
  Engine engine;
  //! Set (cancelled) when the project is flagged mutating; stays so until
  //! the state is retired. Tasks of the workspace watch it.
  platform::Latch cancellation;
  OperationQueue operations;
  //! Serialises the preparation of compile runs.
  platform::AsyncMutex compile_log_lock;
  std::shared_ptr<WorkspaceEventLog> event_log;
  //! The project's compiler log record.
  std::shared_ptr<CompilerLog> compiler_log = std::make_shared<CompilerLog>();
  //! The project's toolbar record and DevTools leases, created with the
  //! state and shared by reference.
  std::shared_ptr<Toolbars> toolbars = std::make_shared<Toolbars>();
  std::shared_ptr<DevToolsLeaseRegistry> devtools_leases = std::make_shared<DevToolsLeaseRegistry>();
  //! The project's terminals and creation request ids, created empty.
  std::shared_ptr<WorkspaceTerminals> terminals = std::make_shared<WorkspaceTerminals>();
  //! The project's module listener table, behind its own lock.
  std::shared_ptr<ModuleListeners> module_listeners = std::make_shared<ModuleListeners>();
  // ---- runtime cleanup ----
  //! The fences of the cleanups running for this project's runtimes, behind
  //! their own lock.
  std::shared_ptr<CleanupFences> cleanup_fences = std::make_shared<CleanupFences>();
  // ---- retirement ----
  std::shared_ptr<RetirementSlot> retirement = std::make_shared<RetirementSlot>();
  //! Guards `pending_requests`.
  platform::AsyncMutex pending_lock;
  std::map<std::string, PendingRequestEntry> pending_requests;
  std::map<std::string, RetainedResource> retained_resources;
  //! Either change flag set: the project is being changed.
  bool is_mutating() const { return operations.mutating || operations.desktop_hold == 1; }
};

class WorkspaceRegistry;

//! Per-project access: released (plan index refreshed, engine mutex and
//! admission slot given back) when destroyed or on `release`.
class WorkspaceAccess {
 public:
  //! Holds nothing; a placeholder until an access is moved in.
  WorkspaceAccess() = default;
  WorkspaceAccess(WorkspaceAccess&&) noexcept = default;
  WorkspaceAccess& operator=(WorkspaceAccess&& other) noexcept;
  WorkspaceAccess(WorkspaceAccess const&) = delete;
  WorkspaceAccess& operator=(WorkspaceAccess const&) = delete;
  ~WorkspaceAccess();

  std::string const& project_id() const { return project_id_; }
  Engine& engine() const { return state_->engine; }
  std::shared_ptr<WorkspaceState> const& state() const { return state_; }
  WorkspaceRegistry& registry() const { return *registry_; }
  bool held() const { return engine_guard_.held(); }
  void release();

 private:
  friend class WorkspaceRegistry;
  WorkspaceAccess(std::string project_id, platform::AsyncMutex::Guard engine_guard,
                  std::shared_ptr<WorkspaceState> state, std::shared_ptr<WorkspaceRegistry> registry,
                  platform::AsyncSemaphore::Permit admission);

  std::string project_id_;
  platform::AsyncMutex::Guard engine_guard_;
  std::shared_ptr<WorkspaceState> state_;
  std::shared_ptr<WorkspaceRegistry> registry_;
  platform::AsyncSemaphore::Permit admission_;
};

//! The exclusive workspace scope: the holder works on the root engine only.
//! Released (committed back into the workspace states) when destroyed or on
//! `release`.
class ExclusiveWorkspaceScope {
 public:
  struct Held {
    std::string project_id;
    platform::AsyncMutex::Guard guard;
    std::shared_ptr<WorkspaceState> state;
  };

  //! Holds nothing; a placeholder until a scope is moved in.
  ExclusiveWorkspaceScope() = default;
  ExclusiveWorkspaceScope(ExclusiveWorkspaceScope&&) noexcept = default;
  ExclusiveWorkspaceScope& operator=(ExclusiveWorkspaceScope&& other) noexcept;
  ExclusiveWorkspaceScope(ExclusiveWorkspaceScope const&) = delete;
  ExclusiveWorkspaceScope& operator=(ExclusiveWorkspaceScope const&) = delete;
  ~ExclusiveWorkspaceScope();

  //! The root engine, holding every project's records while the scope lasts.
  Engine& engine() const;
  std::vector<Held> const& held_projects() const { return projects_; }
  WorkspaceRegistry& registry() const { return *registry_; }
  bool held() const { return root_guard_.held(); }
  void release();

 private:
  friend class WorkspaceRegistry;
  ExclusiveWorkspaceScope(std::vector<Held> projects, platform::AsyncMutex::Guard root_guard,
                          std::shared_ptr<WorkspaceRegistry> registry, platform::AsyncSemaphore::AllPermits admission);

  std::vector<Held> projects_;
  platform::AsyncMutex::Guard root_guard_;
  std::shared_ptr<WorkspaceRegistry> registry_;
  platform::AsyncSemaphore::AllPermits admission_;
};

//! Index 0: per-project access; index 1: the exclusive scope.
using PlanAccess = std::variant<WorkspaceAccess, ExclusiveWorkspaceScope>;

//! Plan id -> the projects the plan names.
using PlanIndex = std::map<std::string, std::vector<std::string>>;

//! The plan index entries of one engine: each stop plan with its project,
//! each batch with the projects of its member plans.
PlanIndex plan_index_entries(Engine const& engine);

class WorkspaceRegistry : public std::enable_shared_from_this<WorkspaceRegistry> {
  struct Private {};

 public:
  //! Builds the registry around the root engine as start-up does: the
  //! validated catalog from the root's, then every project that has records
  //! in the root is split off into its state.
  static std::shared_ptr<WorkspaceRegistry> create(Engine root);
  WorkspaceRegistry(Private, Engine root);

  std::string const& instance_id() const { return catalog_.instance_id; }
  ValidatedCatalog const& catalog() const { return catalog_; }
  platform::AsyncSemaphore& admission() { return admission_; }
  platform::AsyncMutex& root_engine_mutex() { return root_mutex_; }
  //! The root engine; only while `root_engine_mutex` is held.
  Engine& root_engine() { return root_engine_; }
  std::shared_ptr<EventHub> const& event_hub() const { return catalog_.event_hub; }
  //! Signalled when the Node runtime reports ready and by engine changes.
  std::shared_ptr<platform::WakeAllNotifier> const& change_notifier() const { return catalog_.changed; }

  //! The registered state, or a new one: registered when the catalog knows
  //! the project, detached otherwise. Never waits.
  std::shared_ptr<WorkspaceState> get_or_create(std::string const& project_id);

  boost::asio::awaitable<WorkspaceAccess> workspace_for_project(std::string project_id);
  //! Reads the project id out of an execution scope key; a text that is not
  //! a four-element key gives the empty project id (a detached state).
  boost::asio::awaitable<WorkspaceAccess> workspace_for_scope_key(std::string scope_key);
  boost::asio::awaitable<ExclusiveWorkspaceScope> exclusive_scope();
  boost::asio::awaitable<PlanAccess> access_for_plan(std::string plan_id);

  //! Ascending.
  std::vector<std::string> project_ids() const;
  std::vector<std::pair<std::string, std::shared_ptr<WorkspaceState>>> registered_states() const;
  std::shared_ptr<WorkspaceState> registered_state(std::string const& project_id) const;

  PlanIndex const& plan_index() const { return plan_index_; }
  std::uint64_t event_seq_floor() const { return event_seq_floor_; }
  void raise_event_seq_floor(std::uint64_t floor);

  //! The projects of the current catalog that `next` (validated) removes or
  //! whose root text it changes, ascending.
  std::vector<std::string> moved_projects(std::vector<Project> const& next) const;
  //! Validates and swaps in a new catalog, flagging the registered state of
  //! every moved project with `flag_workspace_mutating`. The caller holds the
  //! engine mutex of every such state (see the catalog refresh). Nothing
  //! changes on "invalid_catalog".
  Result<void> replace_catalog(std::vector<Project> const& entries);
  //! The catalog refresh's swap of a validated catalog: takes one admission
  //! slot, then the engine mutex of every registered state of a moved
  //! project (ascending, looking again after each round of waits), then
  //! `replace_catalog`. A caller must not hold a per-project access.
  boost::asio::awaitable<void> swap_catalog(std::vector<Project> entries);

 private:
  friend class WorkspaceAccess;
  friend class ExclusiveWorkspaceScope;
  friend bool retire_workspace_state(WorkspaceAccess&, std::map<std::string, OperationQueue*> const&,
                                     std::function<void(std::string const&)> const&);

  void release_access(WorkspaceAccess& access);
  void commit_scope(ExclusiveWorkspaceScope& scope);
  std::shared_ptr<WorkspaceState> build_state(std::string const& project_id, Engine engine, bool raise_to_floor);

  //! Asserted at every entry point in debug builds.
  platform::StateThreadCheck on_state_thread_;
  platform::AsyncSemaphore admission_;
  platform::AsyncMutex root_mutex_;
  Engine root_engine_;
  std::map<std::string, std::shared_ptr<WorkspaceState>> workspaces_;
  ValidatedCatalog catalog_;
  PlanIndex plan_index_;
  std::uint64_t event_seq_floor_ = 0;
};

//! Sets the operation queue's `mutating` flag, then cancels the state's
//! token.
void flag_workspace_mutating(WorkspaceState& state);

//! Opens the project's workspace record in the access's engine, or reuses it
//! when its canonical root still holds. `new_checkout_id` makes the identity
//! of a new opening.
//!
//! Blocks the calling thread for the root's canonical form (a few metadata
//! reads of the project folder, here and in `Engine::resolve_project`). It
//! stays on the state thread for now because the check and the stored record
//! must fall under one hold of the project's engine, and the host's handlers
//! reach no blocking pool yet; once they do, the canonical root moves there
//! and is handed in.
Result<Snapshot> ensure_project_workspace(WorkspaceAccess& access, std::string (*new_checkout_id)());

//! Removes a retired project's state from the registry; true when it did.
//! `held_queues` are the operation queues the caller holds, by project id;
//! `forget_location` drops a finished request id from the operation
//! registry's locations.
bool retire_workspace_state(WorkspaceAccess& access, std::map<std::string, OperationQueue*> const& held_queues,
                            std::function<void(std::string const&)> const& forget_location = {});

//! The project id of an execution scope key, or nothing when the text is not
//! a four-element key list.
std::optional<std::string> project_of_scope_key(std::string_view scope_key);

}  // namespace workspace::core
