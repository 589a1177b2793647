// Stop plans: what would have to stop in a workspace, and whether the daemon
// can stop it by itself. A window asks for a plan, shows it, then runs it as
// an operation that names the plan. The records here are the answers and the
// stored forms; the operations on them are `Engine` members (engine.hpp),
// run while the caller holds the engine.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::core {

inline constexpr std::size_t kMaxLivePlansPerProject = 256;
inline constexpr std::size_t kMaxLiveBatches = 256;
inline constexpr std::size_t kMaxTerminalPlansPerProject = 256;
inline constexpr std::size_t kMaxTerminalBatches = 256;
inline constexpr std::size_t kMaxExecutionKeyBytes = 128;
inline constexpr std::size_t kMaxOutstandingNodeStops = 256;
inline constexpr std::chrono::seconds kUnstartedPlanLife{60};

inline constexpr std::string_view kOwnerTerminal = "rust-pty";
inline constexpr std::string_view kOwnerNodeRuntime = "node-runtime";
inline constexpr std::string_view kOwnerNodePlugin = "node-plugin";

struct StopPlan {
  std::string plan_id{};
  std::string instance_id{};
  std::string project_id{};
  //! The project's snapshot seq at planning.
  std::uint64_t generation = 0;
  std::vector<protocol::Resource> resources{};
  bool executable = false;
  //! "confirmation_required" when executable, else "stop_adapter_not_connected".
  std::string reason{};
  friend bool operator==(StopPlan const&, StopPlan const&) = default;
};

struct BatchStopPlan {
  std::string plan_id{};
  //! As requested, order and all.
  std::vector<std::string> project_ids{};
  //! One per project with something not stopped, in project order.
  std::vector<StopPlan> plans{};
  bool executable = true;
  friend bool operator==(BatchStopPlan const&, BatchStopPlan const&) = default;
};

struct StopResult {
  std::string plan_id{};
  //! "planned", "stopping", "completed" or "failed".
  std::string phase{};
  std::vector<protocol::Resource> resources{};
  friend bool operator==(StopResult const&, StopResult const&) = default;
};

//! A stop request for the Node runtime that a started plan prepared:
//! "compile.stop" (payload null) or "plugin.stop" ({"plugin","leaseId"}).
struct NodeStopRequest {
  std::string request_id{};
  std::string kind{};
  protocol::RuntimeIdentity identity{};
  boost::json::value payload{};
  std::string scope_key{};
};

struct BeganStopPlan {
  StopResult result;
  //! Empty when the plan had already started under the same key.
  std::vector<NodeStopRequest> requests{};
};

using MonotonicTime = std::chrono::steady_clock::time_point;

//! A stored plan. `project_id` comes first so moving records can read it
//! without knowing the rest; it equals `plan.project_id`.
struct StoredStopPlan {
  std::string project_id{};
  //! Stop record: set once the plan is terminal.
  std::optional<std::uint64_t> record_order{};
  std::optional<std::string> terminal_phase{};
  //! As answered; its resources follow a refresh.
  StopPlan plan{};
  std::string checkout_id{};
  //! The id of the plan whose operation started it; absent until then.
  std::optional<std::string> execution_key{};
  MonotonicTime created_at{};
  //! Made without a requested resource list.
  bool whole_project = false;
  friend bool operator==(StoredStopPlan const&, StoredStopPlan const&) = default;
};

//! A stored batch: its member plans with the project each names (kept in
//! step with `plan.plans`), then the stop record and the answered batch.
struct StoredBatchStopPlan {
  struct Member {
    std::string plan_id;
    std::string project_id;
    friend bool operator==(Member const&, Member const&) = default;
  };
  std::vector<Member> members{};
  std::optional<std::uint64_t> record_order{};
  std::optional<std::string> terminal_phase{};
  BatchStopPlan plan{};
  std::optional<std::string> execution_key{};
  MonotonicTime created_at{};
  //! The projects of the member plans, ascending, without repeats.
  std::set<std::string> project_ids() const;
  friend bool operator==(StoredBatchStopPlan const&, StoredBatchStopPlan const&) = default;
};

//! The engine's record of a compiler or plugin runtime of the Node child,
//! filed under its execution scope key.
struct RuntimeRecord {
  std::string project_id{};
  protocol::RuntimeIdentity identity{};
  protocol::ResourcePhase phase = protocol::ResourcePhase::starting;
  std::string compile_status{};
  boost::json::value metadata = nullptr;
  std::optional<std::string> error{};
  //! Plugin runtimes: the plugin id.
  std::string plugin_id{};
  friend bool operator==(RuntimeRecord const&, RuntimeRecord const&) = default;
};

//! One in-flight command to the Node runtime, by request id.
struct NodeExecution {
  std::string project_id{};
  //! The execution scope key of the runtime it acts on.
  std::string scope_key{};
  std::string kind{};
  //! The runtime it acts on; events that answer it must carry this identity.
  protocol::RuntimeIdentity identity{};
  friend bool operator==(NodeExecution const&, NodeExecution const&) = default;
};

//! The request ids registered for one execution scope: events of the
//! runtime that answer one of them belong to the workspace's own requests.
struct ScopeRequests {
  std::string project_id{};
  std::set<std::string> request_ids{};
  friend bool operator==(ScopeRequests const&, ScopeRequests const&) = default;
};

// JSON forms, members in declared order.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, StopPlan const& plan);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, BatchStopPlan const& plan);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, StopResult const& result);

//! The body of POST "/api/v1/stop-plan": {"projectIds":[...]} or [[...]].
struct BatchStopRequest {
  std::vector<std::string> project_ids{};
};
platform::Result<BatchStopRequest> tag_invoke(platform::json::decode_tag<BatchStopRequest>,
                                              boost::json::value const& value);

}  // namespace workspace::core
