// The in-memory model of the projects the workspace daemon serves: the
// validated catalog, one workspace record (`Snapshot`) per opened project,
// the projects under mutation, and per-project tables. An engine is a plain
// value; its owner locks it. Records move between engines in three ways:
// split (one project's records out into a new engine), absorb (all records
// of another engine in) and copy/commit (a scoped copy of some projects,
// changed, then put back in place of the originals).
//
// Every per-project table is named once, in `for_each_table`, with the key it
// is filed under and what a split does with it; split, copy, absorb, commit
// and `project_ids` all walk that one list, so a table added there moves with
// its project everywhere.
//
// A snapshot's `resources` is the per-project owner list: resourceId is the
// execution scope key of the holder, generation its epoch.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "workspace/core/event_log.hpp"
#include "workspace/core/plugin_runtimes.hpp"
#include "workspace/core/runtime_start.hpp"
#include "workspace/core/stop_plans.hpp"
#include "workspace/protocol/node_event.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::core {

using platform::Result;
using protocol::Resource;
using protocol::Snapshot;

// Codes the engine and the registry fail with. Each failure carries the
// status the workspace error table gives its code, so the host answers it as
// it stands.
inline constexpr std::string_view kInvalidCatalogCode = "invalid_catalog";
inline constexpr std::string_view kWorkspaceNotFoundCode = "workspace_not_found";
inline constexpr std::string_view kProjectMutatingCode = "project_mutating";
inline constexpr std::string_view kProjectNotFoundCode = "project_not_found";
inline constexpr std::string_view kRootUnavailableCode = "root_unavailable";
inline constexpr std::string_view kRootChangedCode = "root_changed";
inline constexpr std::string_view kWorkspaceStoppingCode = "workspace_stopping";
inline constexpr std::string_view kInvalidResourceCode = "invalid_resource";
inline constexpr std::string_view kOwnerConflictCode = "owner_conflict";
inline constexpr std::string_view kStaleGenerationCode = "stale_generation";
inline constexpr std::string_view kResourceLimitCode = "resource_limit";

//! A failure with one of the codes above and the table's status for it.
platform::Error core_error(std::string_view code);
//! The same failure as the error side of a result.
inline std::unexpected<platform::Error> core_failure(std::string_view code) {
  return std::unexpected(core_error(code));
}
bool is_root_changed(platform::Error const& error);

struct Project {
  std::string project_id;
  std::string name;
  //! Absolute; need not exist.
  std::string root;
  friend bool operator==(Project const&, Project const&) = default;
};

//! Non-empty projectId, a root beginning with "/", no projectId twice;
//! "invalid_catalog" otherwise. The result is ordered by projectId.
Result<std::map<std::string, Project>> validate_catalog(std::vector<Project> const& entries);

//! A published event waiting for a commit. `head_only` marks a record
//! whose seq moved on without an event: the log's head follows it.
struct PendingEvent {
  std::string project_id;
  std::string kind;
  std::uint64_t seq = 0;
  std::string body;
  bool head_only = false;
  friend bool operator==(PendingEvent const&, PendingEvent const&) = default;
};

class Engine {
 public:
  static Result<Engine> create(std::string instance_id, std::vector<Project> const& entries);

  Result<void> replace_catalog(std::vector<Project> const& entries);
  std::vector<Project> catalog_entries() const;
  std::optional<Project> catalog_entry(std::string_view project_id) const;

  Result<Snapshot> find_workspace(std::string_view project_id) const;
  std::vector<Snapshot> list_workspaces() const;
  //! The record, or "workspace_not_found", "project_mutating",
  //! "project_not_found", "root_unavailable", "root_changed" in that order.
  Result<Snapshot> resolve_project(std::string_view project_id) const;
  Result<void> ensure_project_active(std::string_view project_id) const;
  Result<void> upsert_resource(std::string_view project_id, Resource resource);
  //! Takes the resource out of the project's list; whether it was there.
  bool remove_resource(std::string_view project_id, std::string_view resource_id);
  Result<std::uint64_t> next_event_seq(std::string_view project_id);
  //! With `defer_events` set the event waits in `pending_events` until the
  //! commit; otherwise it is appended to the project's log through the event
  //! hub and the log's followers are woken. `body` is the event's JSON text.
  Result<void> publish_runtime_event(std::string_view project_id, std::string kind, std::string body);

  //! Every project that any table holds a record of.
  std::set<std::string> project_ids() const;
  Engine split_off_project(std::string const& project_id);
  Engine copy_projects(std::vector<std::string> const& project_ids) const;
  void commit(Engine copy);
  void absorb(Engine other);

  //! Each per-project table by name with its number of entries, in the
  //! order `for_each_table` lists them; for tests and logs.
  std::vector<std::pair<std::string_view, std::size_t>> table_sizes() const;

  std::string const& instance_id() const { return instance_id_; }

  // Stop plans (stop_plans.cpp). Multi-step changes work on a scoped copy
  // that is applied only at the end, so a refusal leaves the engine as it was.

  //! A plan for the project's resources that are not stopped, or for the
  //! requested ones. "workspace_not_found", "owner_conflict", "too_many_plans".
  Result<StopPlan> create_stop_plan(std::string_view project_id,
                                    std::optional<std::vector<std::string>> const& requested);
  //! "invalid_request", "project_not_found", or an error of `create_stop_plan`.
  Result<BatchStopPlan> create_batch_stop_plan(std::vector<std::string> const& project_ids);
  //! "plan_not_found", "plan_stale", "workspace_not_found". Changes nothing.
  Result<StopResult> stop_plan_phase(std::string const& id) const;
  //! Starts a plan or batch under `key` (1 to 128 bytes): the result after
  //! the start and the Node stop requests to send. "invalid_request",
  //! "plan_not_found", "plan_stale", "request_conflict", "node_unavailable",
  //! "owner_conflict", "resource_limit".
  Result<BeganStopPlan> begin_stop_plan(std::string const& id, std::string const& key);
  //! Brings an unstarted plan up to date; whether something is left to stop.
  Result<bool> refresh_stop_plan(std::string const& id);
  //! Expiry, stop records and eviction.
  void upkeep_stop_records();
  //! Recomputes `stopping_projects`, then runs the upkeep.
  void rebuild_stop_key_set();
  //! One hold less (the entry goes at zero), then the upkeep.
  void release_plan_hold(std::string const& id);
  bool stop_plan_started(std::string const& id) const;
  bool stop_plan_live(std::string const& id) const;
  bool stop_plan_finished(std::string const& id) const;
  //! In-flight Node executions of a stop kind ("compile.stop", "plugin.stop"),
  //! those of projects outside a scoped copy included.
  std::size_t count_outstanding_requests() const;
  //! The owner of a Node runtime's key in the project ("node-runtime" for
  //! the compiler, "node-plugin" for a plugin), checked against the
  //! snapshots: the key must be held by this project alone, under that
  //! owner. "owner_conflict", "invalid_resource".
  Result<std::string> node_owner_for_compiler(std::string_view project_id, std::string const& scope_key) const;
  Result<std::string> node_owner_for_plugin(std::string_view project_id, std::string const& plugin_id,
                                            std::string const& scope_key) const;
  //! Enters an in-flight Node execution here and in the daemon-wide table;
  //! "request_conflict" for an id known to either, "resource_limit" when 256
  //! of its class (stops: "compile.stop", "plugin.stop"; every other kind)
  //! are in flight. A "compile.stop" also files its id under its scope,
  //! after taking out every id there but that of the compile owning it.
  Result<void> register_node_execution(std::string const& request_id, NodeExecution execution);
  // Scope request index (runtimes.cpp).
  //! Registers a request id for the scope of `identity`.
  void register_scope_request(protocol::RuntimeIdentity const& identity, std::string request_id);
  //! Whether `request_id` is registered for the scope of `identity`, or is an
  //! in-flight execution on exactly that identity.
  bool owns_request(protocol::RuntimeIdentity const& identity, std::string const& request_id) const;
  // Node command outcomes (node_outcomes.cpp).
  //! Records the outcome of a sent command (the child's one-member answer, or
  //! {"error": code} for a failure of the daemon): the request leaves the
  //! in-flight table, a compiler runtime takes its new phase and is
  //! published. "stale_epoch" when the request is no longer in flight
  //! (nothing changes), "owner_conflict", or the owner check's and the
  //! publication's errors. A plugin kind's outcome is applied to its plugin
  //! record as a "result" event (`apply_plugin_event`).
  std::optional<std::string> complete_node_command(NodeStopRequest const& command,
                                                   boost::json::object const& outcome);
  //! Stores a record as the open step built it; the project's log head
  //! follows the record's seq.
  void put_workspace(Snapshot snapshot);

  // Compiler runtime start (runtime_start.cpp).
  //! Checks that the project may start a new compiler runtime, registers it
  //! (in-flight request, configuration, record, current runtime, epoch) and
  //! publishes "runtime.changed". A refusal before the registration writes
  //! nothing; one after it takes the registration back, keeping the epoch.
  //! Codes: "invalid_request", "request_conflict", "resource_limit",
  //! "workspace_stopping", "node_unavailable", "runtime_busy", those of
  //! `resolve_project`, of the owner check and of the publication.
  Result<StartedRuntime> start_compiler_runtime(RuntimeStart const& start);
  //! The checks of a start and the records it would write; writes nothing
  //! but what the maintenance passes remove.
  Result<StartedRuntime> check_runtime_start(RuntimeStart const& start);
  //! Registers and publishes a checked start; on a failure nothing of it
  //! stays but the epoch.
  Result<StartedRuntime> register_runtime_start(StartedRuntime started);
  //! "request_conflict" when the id is in flight here or anywhere in the daemon.
  std::optional<std::string_view> find_request_conflict(std::string const& request_id) const;
  //! This engine's in-flight Node commands of a stop kind, or of any other.
  std::size_t count_outstanding_requests(bool stops) const;
  //! Ends an in-flight Node command here and in the daemon-wide table.
  void release_node_execution(std::string const& request_id);
  //! Removes stopped compiler runtime records that nothing refers to: not a
  //! project's current runtime, no command in flight for it, no stop plan
  //! listing it; with its stopped resource, configuration and scope requests.
  void prune_stopped_runtimes();
  //! The record the project's current runtime key names, if any.
  std::optional<RuntimeRecord> current_runtime(std::string_view project_id) const;

  // Plugin runtimes (plugin_runtimes.cpp).
  //! Applies a plugin child's result, message, failure or exit to the
  //! plugin record of the event's identity and publishes what changed
  //! ("plugin.event", "plugin.changed"). Never waits. Codes:
  //! "owner_conflict", "request_conflict", "stale_epoch", "invalid_event",
  //! "stale_plugin_lease", and the owner check's and the publication's.
  Result<void> apply_plugin_event(protocol::NodeEvent const& event);
  //! The event's request belongs to its runtime (`owns_request`).
  bool event_request_is_live(protocol::NodeEvent const& event) const;
  //! Decides a plugin action ("start", "call", "stop") for the project's
  //! plugin and, where a command is to be sent, registers it in flight and
  //! writes the new or stopping record. A refusal after the registration
  //! takes it back (and the record with it); a used epoch stays used.
  Result<PluginCommandPlan> plan_plugin_command(std::string const& project_id, std::string const& plugin_id,
                                                std::string_view action, boost::json::value const& payload,
                                                std::string const& request_id);
  //! `apply_plugin_event` for a "message" of a live request.
  Result<void> apply_plugin_message(RuntimeRecord& stored, std::string const& key, protocol::NodeEvent const& event);
  //! The project's plugin record that is not stopped, first in key order.
  RuntimeRecord const* current_plugin(std::string_view project_id, std::string_view plugin_id) const;

  // Members other subsystems fill; `for_each_table` says how each moves.
  std::map<std::string, std::string> mutating;
  std::map<std::string, std::uint64_t> epochs;
  std::set<std::string> stopping_projects;
  std::map<std::string, StoredStopPlan> stop_plans;
  //! Lives in the root engine: never split off or absorbed (commit merges it).
  std::map<std::string, StoredBatchStopPlan> batch_stop_plans;
  //! Plan id (a plan or a batch) -> hold count.
  std::map<std::string, std::uint64_t> plan_holds;
  //! Member plans of batches, kept in a workspace engine.
  std::set<std::string> reserved_plans;
  //! In-flight Node executions by request id.
  std::map<std::string, NodeExecution> node_executions;
  //! Compiler runtimes and plugin runtimes by execution scope key.
  std::map<std::string, RuntimeRecord> runtimes;
  std::map<std::string, RuntimeRecord> plugin_runtimes;
  //! Project id -> the last epoch of each plugin resource kind.
  std::map<std::string, PluginEpochs> plugin_epochs;
  //! Execution scope key -> the request ids registered for it.
  std::map<std::string, ScopeRequests> scope_requests;
  //! Execution scope key -> the start a compiler runtime was started with.
  std::map<std::string, RuntimeStart> runtime_configurations;
  //! Project id -> the execution scope key of its latest compiler runtime.
  std::map<std::string, std::string> current_runtimes;
  //! The daemon's live request ids; shared like `changed`.
  std::shared_ptr<LiveRequestIds> live_requests = std::make_shared<LiveRequestIds>();
  //! Numbers stop records in the order plans end.
  std::uint64_t stop_record_order = 0;
  //! A scoped copy: the outstanding stop requests of the projects it left out.
  std::size_t outstanding_elsewhere = 0;
  std::vector<PendingEvent> pending_events;
  std::optional<std::vector<std::string>> scope;
  bool node_available = false;
  bool stopping = false;
  bool defer_events = false;
  //! Shared with every engine split or copied from this one; signalled by
  //! every publication and commit.
  std::shared_ptr<platform::WakeAllNotifier> changed = std::make_shared<platform::WakeAllNotifier>();
  //! The daemon's event hub, shared like `changed`; the registry hands its
  //! own to every engine it builds.
  std::shared_ptr<EventHub> event_hub;
  //! Plan ages; shared like `changed`. Tests hand in a `platform::ManualClock`.
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();

 private:
  explicit Engine(std::string instance_id)
      : event_hub(std::make_shared<EventHub>(instance_id)), instance_id_(std::move(instance_id)) {}
  //! How a table is filed and what a split does with its entries.
  //! project: keyed by project id; plan: by plan id (the project's plans);
  //! record: any key, the record names its project.
  enum class Key { project, plan, record };
  enum class OnSplit {
    //! The entries leave the source; absorb takes them back.
    move,
    //! The source keeps them and the part gets a copy; absorb merges them.
    copy,
    //! The part gets a copy for reading; absorb keeps the receiver's own.
    reference,
  };
  struct Table {
    std::string_view name;
    Key key;
    OnSplit on_split;
  };
  //! Calls `visit(Table, engines.member...)` for every per-project table,
  //! the same member of each engine side by side. The batch stop plans are
  //! not in it: they live in the root engine only, and a part sees their
  //! member plans as `reserved_plans` (see `hand_over`).
  template <class Visit, class... Engines>
  static void for_each_table(Visit&& visit, Engines&... engines) {
    visit(Table{"catalog", Key::project, OnSplit::reference}, engines.catalog_...);
    visit(Table{"workspaces", Key::project, OnSplit::move}, engines.workspaces_...);
    visit(Table{"mutating", Key::project, OnSplit::move}, engines.mutating...);
    visit(Table{"epochs", Key::project, OnSplit::move}, engines.epochs...);
    visit(Table{"stopping_projects", Key::project, OnSplit::copy}, engines.stopping_projects...);
    visit(Table{"stop_plans", Key::plan, OnSplit::move}, engines.stop_plans...);
    visit(Table{"plan_holds", Key::plan, OnSplit::move}, engines.plan_holds...);
    visit(Table{"reserved_plans", Key::plan, OnSplit::move}, engines.reserved_plans...);
    visit(Table{"node_executions", Key::record, OnSplit::move}, engines.node_executions...);
    visit(Table{"runtimes", Key::record, OnSplit::move}, engines.runtimes...);
    visit(Table{"plugin_runtimes", Key::record, OnSplit::move}, engines.plugin_runtimes...);
    visit(Table{"plugin_epochs", Key::project, OnSplit::move}, engines.plugin_epochs...);
    visit(Table{"scope_requests", Key::record, OnSplit::move}, engines.scope_requests...);
    visit(Table{"runtime_configurations", Key::record, OnSplit::move}, engines.runtime_configurations...);
    visit(Table{"current_runtimes", Key::project, OnSplit::move}, engines.current_runtimes...);
  }
  //! A new engine with this one's identity and engine-wide values (instance,
  //! node availability, stopping, the change notifier) and no records.
  Engine empty_like() const;
  //! Publishes now, or holds back until the commit under `defer_events`.
  void emit(PendingEvent event);
  void deliver(PendingEvent const& event);
  std::vector<std::string> plans_of(std::string const& project_id) const;
  //! The keys of one project's entries in a table.
  template <class T>
  static std::vector<std::string> keys_of(Table table, T const& entries, std::string const& project_id,
                                          std::vector<std::string> const& plans);
  // stop_plans.cpp helpers.
  std::size_t live_plan_count(std::string const& project_id) const;
  bool plan_is_batch_member(std::string const& plan_id) const;
  void remove_batch(std::string const& id);
  Result<StopResult> plan_phase(std::string const& id, StoredStopPlan const& stored) const;
  bool plan_live(StoredStopPlan const& stored) const;
  Result<bool> refresh_plan(std::string const& id);
  Result<BeganStopPlan> begin_plan(std::string const& id, std::string const& key);
  Result<std::string> node_owner(std::string_view project_id, std::string const& scope_key,
                                 std::string_view owner) const;
  //! Moves one project's records into `out`, or copies them when `Self` is
  //! const; split and copy share it so both follow one ownership rule.
  template <class Self>
  static void hand_over(Self& self, std::string const& project_id, Engine& out);

  std::string instance_id_;
  std::map<std::string, Project> catalog_;
  std::map<std::string, Snapshot> workspaces_;
};

}  // namespace workspace::core
