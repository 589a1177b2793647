// Project retirement: when the catalog stops listing a project (its state's
// token cancelled by the catalog refresh), the sweep starts one retirement
// task per workspace state. A pass stops what still runs through an ordinary
// "stop.plan" operation, waits until the project is quiet, tears down every
// per-project attachment (remote-debug runtimes, DevTools leases, Node event
// streams, desktop views, toolbar sessions) and finally removes the state
// from the registry. A pass that stops early leaves the token cancelled, so
// the next sweep starts another pass. The sweep also drains the queued
// toolbar calls of states that are not retired.
//
// The sweep runs every maintenance cycle and after every release of a
// desktop hold; it reads one token and one table size per state and never
// waits. At most one task runs per state: each owns the state's one
// `RetirementSlot` permit.
//
// A retirement stop that failed with a code outside the retry list is tried
// again after a back-off (30 s, doubled per further failure up to 480 s,
// back to 30 s once a stop succeeds), so a removed project is never kept
// for the daemon's life by one failed stop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/async_lock.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/toolbars.hpp"
#include "workspace/host/clients/desktop_clients.hpp"
#include "workspace/host/clients/releases.hpp"

namespace workspace::host {

struct HostState;

//! Codes of a failed retirement stop after which a new plan is made at once.
inline constexpr std::string_view kRetirementRetryCodes[] = {"plan_stale",      "plan_not_found",
                                                             "node_unavailable", "node_control_unavailable",
                                                             "owner_conflict",   "resource_limit"};
inline constexpr std::chrono::seconds kRetirementFirstBackoff{30};
inline constexpr std::chrono::seconds kRetirementMaxBackoff{480};

//! The wait after the `failures`-th failure in a row (1-based): 30, 60,
//! 120, 240, then 480 s.
std::chrono::seconds retirement_backoff(std::uint32_t failures);

class ProjectRetirement {
 public:
  //! Starts a retirement task for every retired state and a toolbar drain
  //! for every other state with queued toolbar calls, each only when the
  //! state's slot permit is free. Nothing while the operation registry
  //! shuts down. Never waits.
  static void sweep(std::shared_ptr<HostState> const& host, boost::asio::any_io_executor executor);

  //! One retirement pass over `state`; gives the permit back when it ends.
  static boost::asio::awaitable<void> retire(std::string project_id, std::shared_ptr<core::WorkspaceState> state,
                                             std::shared_ptr<HostState> host,
                                             platform::AsyncSemaphore::Permit slot_permit);

  //! Sends the state's queued toolbar calls once, then gives the permit back.
  static boost::asio::awaitable<void> flush_toolbar_calls(std::shared_ptr<core::WorkspaceState> state,
                                                          std::shared_ptr<HostState> host,
                                                          platform::AsyncSemaphore::Permit slot_permit);
};

//! False while a Node execution is in flight, a stop plan is under
//! execution, or the project is held for a desktop mutation; otherwise true
//! when the engine has no workspace record of the project or every resource
//! of the record is stopped.
bool workspace_is_idle(core::Engine const& engine, std::string const& project_id);

// The toolbar queue as retirement uses it: the queued calls are the
// record's pending releases, sent to Main as view release requests.

//! Queues `method` for (first key, second key) unless that pair is queued.
void queue_toolbar_call(core::Toolbars& toolbars, std::string method, std::string first_key, std::string second_key);
//! Sends every queued call at once (3 s each); a call Main confirms with
//! {"released": true} leaves the queue, any other outcome keeps it.
boost::asio::awaitable<void> join_all_toolbar_calls(std::shared_ptr<HostState> host,
                                                    std::shared_ptr<core::Toolbars> toolbars);
bool has_queued_toolbar_calls(core::Toolbars const& toolbars);

// `close_runtime_view` (tell the view's client its runtime is gone and
// release the view) is the clients' (releases.hpp): the release of a
// runtime's toolbar state ends with it too.

}  // namespace workspace::host
