// The operation registry: the daemon's one authority over long-running
// operations. It admits or refuses a new operation against the running ones,
// the unknown outcomes and the owners' takeovers; starts an admitted body
// with its watcher; records each outcome; carries cancellations; and keeps a
// bounded history per queue.
//
// Queues: one per project (the `OperationQueue` of the project's
// `WorkspaceState`, so it is created and retired with the state) and one
// cross-project queue for scopes of "*" or several projects. Every action
// first picks the queues its scope can touch (`lock_scope`): the one project
// queue on the fast path, or the cross queue plus every overlapping project
// queue. Everything runs on the daemon's one state thread and no action
// suspends between `lock_scope` and its end, so the picked set needs no real
// locks; the choice itself decides what admission and the views look at.
//
// Operation context: Asio coroutines have no task-local slot, so the
// `OperationContext` is handed to a body explicitly; a body that begins
// operations passes it on (`begin`'s `parent`), and child tasks get a copy
// through `spawn_in_operation`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/task.hpp"
#include "workspace/core/cancellation.hpp"
#include "workspace/core/operation_model.hpp"
#include "workspace/core/registry.hpp"

namespace workspace::core {

//! What the code running an operation's body knows of it.
struct OperationContext {
  OperationScope scope;
  std::vector<ResourceClaim> resources;
  OperationCaller caller;
  //! True while the body runs; cleared once it has finished.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::optional<CancellationToken> cancellation;

  bool is_alive() const { return alive && *alive; }
  //! This context while its operation's body runs, none afterwards: tasks a
  //! finished operation left running no longer act in its name.
  std::optional<OperationContext> current() const {
    if (!is_alive()) return std::nullopt;
    return *this;
  }
};

//! Whether `context`, while its operation's body runs, holds `project_id`
//! (or "*") in its scope and claims that cover every one of `claims`.
bool operation_holds_claims(std::optional<OperationContext> const& context, std::string_view project_id,
                            std::vector<ResourceClaim> const& claims);

//! An operation's body. A named coroutine with by-value parameters (a
//! capturing lambda's frame would outlive its captures).
using OperationBody = std::function<boost::asio::awaitable<OperationOutcome>(OperationContext)>;

//! Spawns a child task of an operation with a copy of its context.
template <class T, class Fn>
platform::TaskHandle<T> spawn_in_operation(boost::asio::any_io_executor executor, OperationContext const& context,
                                           Fn&& fn) {
  return platform::TaskHandle<T>::spawn(std::move(executor), fn(OperationContext(context)));
}

inline constexpr std::size_t kOperationRetention = 1024;
// A queue's unknown records stay until a covering stop succeeds, and its
// takeovers are pruned only when a later action locks the queue, so a run of
// unknown outcomes or of owners' refusals would grow them without end. Past
// these caps the oldest entry is dropped and logged: a dropped unknown
// record no longer refuses the operations it conflicts with, a dropped
// takeover no longer keeps its resources for its owner.
inline constexpr std::size_t kUnknownRecordCap = 1024;
inline constexpr std::size_t kTakeoverCap = 256;
inline constexpr std::chrono::seconds kTakeoverLife{30};
inline constexpr std::string_view kEmptyScopeEntryMessage = "operation scope must not be empty";

class Operations : public std::enable_shared_from_this<Operations> {
 public:
  Operations(boost::asio::any_io_executor executor, std::shared_ptr<WorkspaceRegistry> registry,
             std::shared_ptr<platform::Clock> clock = platform::steady_clock());

  //! The queues one action looks at: project queues by id (ascending), then
  //! the cross-project queue when the slow path was taken.
  struct QueueSet {
    std::map<std::string, std::shared_ptr<WorkspaceState>> projects;
    OperationQueue* cross = nullptr;
    //! Project queues in ascending id, then the cross queue.
    std::vector<std::pair<std::string, OperationQueue*>> queues() const;
  };

  //! What admission is given.
  struct Request {
    OperationScope scope;
    //! Normalised.
    std::vector<ResourceClaim> resources;
    std::string kind;
    std::optional<CancellationToken> cancellation;
    OperationCaller caller;
  };
  struct Admitted {
    Admission admission;
    //! The new operation's token, when accepted.
    std::optional<CancellationToken> token;
  };

  //! Picks the queues of a scope and refreshes "cancellationRequested" of
  //! their active records from the tokens.
  QueueSet lock_scope(OperationScope const& scope);
  platform::Result<Admitted> admit(Request const& request, QueueSet& set);

  //! Checks the request, admits it and, when accepted, starts the body and
  //! its watcher (neither awaited). `parent` is the context of the operation
  //! whose body asks, if any: its token becomes the request's cancellation.
  //! Errors: "request_cancelled", "operation scope must not be empty" (400),
  //! "project_not_found" (not for a stop-like kind on a registered state
  //! that the catalog dropped and that waits for its retirement),
  //! "workspace_owner_required".
  platform::Result<Admission> begin(OperationScope scope, std::vector<ResourceClaim> claims, std::string kind,
                                    OperationCaller caller, OperationBody body,
                                    std::optional<OperationContext> parent = std::nullopt);
  //! The view admission would give, without admitting or pruning anything.
  Admission coordination(OperationScope const& scope, std::vector<ResourceClaim> claims, OperationCaller const& caller);

  std::optional<OperationScope> location(std::string const& request_id) const;
  std::optional<OperationRecord> snapshot(std::string const& request_id);
  std::optional<OperationRecord> cancel(std::string const& request_id);
  //! Records an outcome (the watcher's call).
  void complete(std::string const& request_id, OperationOutcome outcome);
  //! Refuses everything from now on and cancels every active operation.
  void begin_shutdown();
  bool has_running();
  bool shutting_down() const { return shutting_down_; }

  //! Waits until the operation has left state running (or is gone); its
  //! final record, or none when it is unknown.
  boost::asio::awaitable<std::optional<OperationRecord>> wait_finished(std::string request_id);
  //! Raised after every recorded outcome.
  platform::WakeAllNotifier& completions() { return completed_; }
  std::shared_ptr<platform::Clock> const& clock() const { return clock_; }
  //! Where bodies and watchers run.
  boost::asio::any_io_executor const& executor() const { return executor_; }
  //! Drops a finished operation's location (its queue was retired).
  void forget_location(std::string const& request_id) { locations_.erase(request_id); }

 private:
  OperationQueue& queue_for_scope(QueueSet& set, OperationScope const& scope);
  CoordinationSnapshot view_for(QueueSet const& set, OperationScope const& scope,
                                std::vector<ResourceClaim> const& claims, OperationCaller const& caller) const;
  OperationRecord* find_record(QueueSet const& set, std::string const& request_id, bool active_only);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<WorkspaceRegistry> registry_;
  std::shared_ptr<platform::Clock> clock_;
  OperationQueue cross_;
  std::map<std::string, OperationScope> locations_;
  bool shutting_down_ = false;
  std::uint64_t sequence_ = 0;
  platform::WakeAllNotifier completed_;
  //! One per awaited operation: set, with the final record, when its
  //! outcome is recorded.
  struct Waiter {
    platform::Latch done;
    std::optional<OperationRecord> record;
  };
  std::map<std::string, std::shared_ptr<Waiter>> waiters_;
};

//! True for the texts an admission is refused with while the registry or
//! the workspace stops; callers answer `kWorkspaceStoppingCode` for them.
bool is_stopping_refusal(std::string_view code);

}  // namespace workspace::core
