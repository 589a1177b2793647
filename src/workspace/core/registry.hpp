// The one place every request reaches a project through: the validated
// catalog and one `WorkspaceState` per project, each with its own engine.
//
// Everything here runs on the daemon's one state thread and no member
// function waits, so a caller that does not suspend between getting a state
// and using it has it to itself.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/core/engine.hpp"

namespace workspace::core {

struct WorkspaceState {
  explicit WorkspaceState(Engine e) : engine(std::move(e)) {}
  Engine engine;
  //! Set when the project was flagged mutating (removed, moved, or its root
  //! changed); stays set until the state is retired.
  bool cancelled = false;
  //! The operation queue's mutating flag.
  bool queue_mutating = false;
};

class WorkspaceRegistry {
 public:
  //! "invalid_catalog" for a catalog that fails the engine's checks.
  static Outcome<WorkspaceRegistry> create(std::string instance_id, std::vector<Project> const& entries);

  std::string const& instance_id() const { return instance_id_; }
  //! Sorted by projectId.
  std::vector<Project> const& catalog() const { return catalog_; }

  //! The registered state, or a new one: registered when the catalog knows
  //! the project, detached (an engine without entries) otherwise.
  std::shared_ptr<WorkspaceState> get_or_create(std::string const& project_id);
  //! `get_or_create`, with the state's engine brought up to the catalog.
  std::shared_ptr<WorkspaceState> workspace_for_project(std::string const& project_id);

  //! The project ids of every registered state, ascending.
  std::vector<std::string> project_ids() const;

  //! Validates `entries`, flags the registered states of projects that left
  //! the catalog or whose root text changed, then swaps the catalog in.
  //! Nothing changes on "invalid_catalog".
  Outcome<void> replace_catalog(std::vector<Project> const& entries);

 private:
  WorkspaceRegistry() = default;
  std::optional<Project> entry(std::string_view project_id) const;

  std::string instance_id_;
  std::vector<Project> catalog_;
  std::map<std::string, std::shared_ptr<WorkspaceState>> states_;
};

void flag_workspace_mutating(WorkspaceState& state);

//! Opens the project's workspace record on the state's engine, or reuses it
//! when its canonical root still holds. `new_checkout_id` makes the
//! identity of a new opening.
Outcome<Snapshot> ensure_project_workspace(WorkspaceRegistry& registry, WorkspaceState& state,
                                           std::string const& project_id, std::string (*new_checkout_id)());

}  // namespace workspace::core
