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
#include "platform/error.hpp"
#include "workspace/core/event_log.hpp"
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

//! A stored stop plan as far as moving records needs it: the one project it
//! names. The plan's own record grows with the stop plans.
struct StoredStopPlan {
  std::string project_id;
  friend bool operator==(StoredStopPlan const&, StoredStopPlan const&) = default;
};

//! A stored batch stop plan: its member plans with the project each names.
struct StoredBatchStopPlan {
  struct Member {
    std::string plan_id;
    std::string project_id;
    friend bool operator==(Member const&, Member const&) = default;
  };
  std::vector<Member> members;
  //! The projects of the member plans, ascending, without repeats.
  //! Every project that any table holds a record of.
  std::set<std::string> project_ids() const;
  friend bool operator==(StoredBatchStopPlan const&, StoredBatchStopPlan const&) = default;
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
  //! Stores a record as the open step built it; the project's log head
  //! follows the record's seq.
  void put_workspace(Snapshot snapshot);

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

 private:
  explicit Engine(std::string instance_id)
      : event_hub(std::make_shared<EventHub>(instance_id)), instance_id_(std::move(instance_id)) {}
  //! How a table is filed and what a split does with its entries.
  enum class Key { project, plan };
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
  }
  //! A new engine with this one's identity and engine-wide values (instance,
  //! node availability, stopping, the change notifier) and no records.
  Engine empty_like() const;
  //! Publishes now, or holds back until the commit under `defer_events`.
  void emit(PendingEvent event);
  void deliver(PendingEvent const& event);
  std::vector<std::string> plans_of(std::string const& project_id) const;
  //! Moves one project's records into `out`, or copies them when `Self` is
  //! const; split and copy share it so both follow one ownership rule.
  template <class Self>
  static void hand_over(Self& self, std::string const& project_id, Engine& out);

  std::string instance_id_;
  std::map<std::string, Project> catalog_;
  std::map<std::string, Snapshot> workspaces_;
};

}  // namespace workspace::core
