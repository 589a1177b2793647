// The gate state: the host's one admission record. Every run start, session
// switch and the shutdown consult it; it sits behind one asynchronous mutex
// of the host, held only while a check reads or a change writes, never across
// another wait.
//
// Its stopping flag is the only one the host has: the run admission, the
// transport route and POST /dev/connect all read it. Simple readers on the
// state thread may read the flag without the mutex (nothing can change it
// between two instructions of one task); checks that combine several members
// take the mutex.
#pragma once

#include <boost/asio/awaitable.hpp>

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

namespace agent::host {

namespace admission_codes {
inline constexpr std::string_view kHostNotIdle = "host_not_idle";
inline constexpr std::string_view kCleanupUnconfirmed = "cleanup_unconfirmed";
inline constexpr std::string_view kProjectBusy = "project_busy";
inline constexpr std::string_view kWorkspaceStopping = "workspace_stopping";
}  // namespace admission_codes

//! A run whose provider processes may still be alive and whose clean-up
//! nobody has confirmed.
struct UnconfirmedCleanup {
  std::optional<std::string> workspace_id;
  std::string session_id;
  std::string run_id;
};

//! The unconfirmed clean-ups by key: the run's workspace id, else its
//! session id.
using UnconfirmedCleanups = std::map<std::string, UnconfirmedCleanup, std::less<>>;

//! Records `cleanup` under its key; a later entry with the same key
//! replaces the earlier one.
void record_unconfirmed_cleanup(UnconfirmedCleanups& cleanups, UnconfirmedCleanup cleanup);

//! One run the run engine drives. The run task sets `finished` on every way
//! out (a run gate whose task is gone must not hold the shutdown); the
//! shutdown sets `stop` to ask it to wind down.
struct RunGate {
  std::string owner;
  std::string session_id;
  std::optional<std::string> workspace_id;
  std::shared_ptr<platform::Latch> stop = std::make_shared<platform::Latch>();
  std::shared_ptr<platform::Latch> finished = std::make_shared<platform::Latch>();
};

//! A scope the run registry blocks, under its key.
struct BlockedScope {
  std::string key;
  std::optional<std::string> workspace_id;
  std::string session_id;
  std::string run_id;
  friend bool operator==(BlockedScope const&, BlockedScope const&) = default;
};

struct LiveRunState;

//! A run retired while the store could not be written: its row stays open
//! until the store takes writes again, and is then closed as interrupted.
struct RetiredRun {
  std::string run_id;
  std::string session_id;
  std::optional<std::string> workspace_id;
  //! What the run's own end saw of its process group.
  bool cleanup_confirmed = false;
};

//! The registry's half of a live run: an entry of the live-run list, in
//! start order (the run's half is `LiveRunState`). The status report
//! reads what it needs of the run's interactions from here; `live` is the
//! run's shared live state (run_engine.hpp), absent only in tests of the
//! checks.
struct LiveRunEntry {
  std::string run_id;
  std::string session_id;
  std::optional<std::string> workspace_id;
  bool cancel_requested = false;
  //! Set while the run must not be handed more work (steering is refused).
  bool delivery_held = false;
  bool pending_approval = false;
  bool pending_question = false;
  std::shared_ptr<LiveRunState> live;
  friend bool operator==(LiveRunEntry const&, LiveRunEntry const&) = default;
};

struct GateState {
  //! Held for every check that reads several members and for every change.
  platform::AsyncMutex mutex;
  //! Set once, when the shutdown begins.
  bool stopping = false;
  //! Set when the queue dispatcher could not record a dispatch outcome or
  //! pause a queue after a failure.
  bool dispatch_failed = false;
  UnconfirmedCleanups unconfirmed_cleanups;
  //! In the order the runs started.
  std::vector<RunGate> run_gates;
  //! The owner text and hold count the run engine keeps beside the gates.
  std::string owner;
  std::uint64_t hold_count = 0;
  //! Main's workspace gates: gate id → the workspace ids it holds.
  std::map<std::string, std::set<std::string>, std::less<>> workspace_gates;
  //! The run registry's view of live runs: the list in start order (finished
  //! ones included until they are removed), the ids not yet finished, the
  //! blocked scopes by key, and the flag set when a run's events could not be
  //! stored. The run engine fills them.
  std::vector<LiveRunEntry> live_runs;
  std::set<std::string, std::less<>> unfinished_runs;
  std::map<std::string, BlockedScope, std::less<>> blocked_scopes;
  bool storage_failed = false;
  //! In the order they were retired; the dispatcher's store probe closes them.
  std::vector<RetiredRun> retired_runs;
};

// The four checks; each reads `gates` without locking (the caller holds the
// mutex or runs before anything else can touch the state).

//! The stopping flag or the dispatch-failure flag is set.
bool host_not_idle(GateState const& gates);
//! Whether an explicit provider detection must wait: the host stops, run
//! events could not be stored, a scope is blocked or a run is unfinished.
bool registry_busy(GateState const& gates);
//! An unconfirmed clean-up belongs to the session id or, when given, the
//! workspace id.
bool active_run_conflicts(GateState const& gates, std::optional<std::string_view> workspace_id,
                          std::string_view session_id);
//! A run gate holds what the session needs: with managed workspaces one of
//! the gate state's owner on the same workspace (on the same session when it
//! has none); without them any non-zero hold count.
bool gate_holds_conflict(GateState const& gates, std::optional<std::string_view> workspace_id,
                         std::string_view session_id, bool managed_workspaces);
//! Main holds a gate on the workspace, or any gate when there is none.
bool workspaces_stopping(GateState const& gates, std::optional<std::string_view> workspace_id);

//! The first failing check in order, as its code; nothing when admitted.
std::optional<std::string_view> admission_refusal(GateState const& gates,
                                                  std::optional<std::string_view> workspace_id,
                                                  std::string_view session_id, bool managed_workspaces);

//! Locks the gate state, runs the checks, unlocks. A refusal is an error
//! with status 409 and its code. Nothing is reserved: a caller that needs
//! the answer to hold repeats the check after taking its own locks.
boost::asio::awaitable<platform::Result<void>> check_run_admission(GateState& gates,
                                                                   std::optional<std::string> workspace_id,
                                                                   std::string session_id, bool managed_workspaces);

// The run-state tests of the session routes. Each reads `gates` without
// locking; the caller holds the mutex.

//! The storage-error flag as the session routes read it: run events could
//! not be stored, or the dispatcher could not record an outcome.
bool storage_error_set(GateState const& gates);
//! The stopping flag or the storage-error flag is set.
bool host_blocked(GateState const& gates);
//! `host_blocked`, read under the mutex.
boost::asio::awaitable<bool> check_host_blocked(GateState& gates);
//! Sets the storage-error flag under the mutex: a write the host's record
//! depends on failed.
boost::asio::awaitable<void> mark_storage_failed(GateState& gates);
//! An unconfirmed clean-up of the workspace or of the session; with neither
//! given, false.
bool unconfirmed_cleanup_conflicts(GateState const& gates, std::optional<std::string_view> workspace_id,
                                   std::optional<std::string_view> session_id);
//! Main holds a gate on the workspace; with none given, any gate.
bool gate_covers_workspace(GateState const& gates, std::optional<std::string_view> workspace_id);
//! A run in progress is in the way: without managed workspaces any run; with
//! them the first run in progress (start order) of the workspace when one is
//! given, else of the session when one is given, else one without workspace.
bool live_run_conflicts(GateState const& gates, std::optional<std::string_view> workspace_id,
                        std::optional<std::string_view> session_id, bool managed_workspaces);

}  // namespace agent::host
