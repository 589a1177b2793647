// Workspace gates: while siteward stops whole projects (a batch plan, or a
// plan made without a resource list) it tells its lease source, the party
// that hands projects to coding agents, that those projects are changing.
// The gate of a set of projects is named by a version-5 UUID of the set, so
// every stop of the same set uses the same gate; the daemon counts the plans
// holding each gate and releases it once the last of them has finished.
//
// The gate work runs beside the stop and never holds it up: a refused or
// failed acquisition only ends the gate work of that plan (with a log line).
// A failed release is retried every 250 ms until it succeeds or the daemon
// shuts down.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_lock.hpp"
#include "workspace/host/common/config.hpp"
#include "workspace/host/clients/views.hpp"

namespace workspace::host {

struct HostState;

inline constexpr std::string_view kGateNamespace = "1f3c2b7e-9a5d-4e6f-8c0b-1a2d3e4f5a6b";
inline constexpr std::chrono::seconds kGateRequestTimeout{12};
inline constexpr std::size_t kGateAnswerLimit = 65536;
inline constexpr std::chrono::milliseconds kGateRetryInterval{250};
//! The path of a gate request to Main.
inline constexpr std::string_view kMainGatePath = "/workspace-gates";

enum class GateAction { acquire, release };
std::string_view gate_action_name(GateAction action);

//! The projects of a gate: ascending, without repeats.
std::vector<std::string> gate_projects(std::vector<std::string> project_ids);
//! Version-5 UUID (lower-case) of the sorted unique ids joined by "\n".
std::string gate_id(std::vector<std::string> const& project_ids);

//! The request body: {"action","gateId","projectIds"} in that order.
boost::json::value gate_request_body(GateAction action, std::string const& gate_id,
                                     std::vector<std::string> const& project_ids);

//! Whether an "http" lease source URL may be used: scheme http, host exactly
//! 127.0.0.1, no user, password, query or fragment.
bool is_valid_lease_url(std::string_view url);

//! Judges the lease source's answer. `body` is the answer parsed as JSON, or
//! nothing when it was not JSON. Success is nothing; otherwise the error:
//! the refusal code of a 409 `GateErrorResponse` (holders kept only for
//! "agent_busy"), "agent_lease_conflict" for another 409 body, and
//! "agent_lease_unavailable" for everything else.
std::optional<protocol::WorkspaceApiError> judge_gate_answer(GateAction action, unsigned status,
                                                             boost::json::value const* body);

//! Sends one gate request to the lease source and judges the answer.
boost::asio::awaitable<ApiResult<void>> send_gate_request(HostState& host, LeaseSource const& source,
                                                          GateAction action, std::string gate_id,
                                                          std::vector<std::string> project_ids);

//! One gate: its requests never overlap, and `holders` (the plan ids holding
//! it) changes only under `lock`.
struct GateEntry {
  platform::AsyncMutex lock;
  std::set<std::string> holders;
};

//! The gates of the daemon by gate id; entries live as long as the daemon.
struct WorkspaceGates {
  std::map<std::string, std::shared_ptr<GateEntry>> entries;
  //! Looks the entry up, or creates it.
  std::shared_ptr<GateEntry> entry(std::string const& gate_id);
};

//! The background gate work of one plan. The caller has added one hold for
//! the plan in the engine's `plan_holds`; this task owns that hold and gives
//! it back when the gate work ends. Acquires the gate and, on success,
//! releases it once the plan has finished.
boost::asio::awaitable<void> acquire_plan_gate(std::shared_ptr<HostState> host, LeaseSource source,
                                               std::string plan_id);

//! Waits until the plan has finished, then releases the gate (retrying
//! every 250 ms); ends at shutdown without releasing.
boost::asio::awaitable<void> release_plan_gate(std::shared_ptr<HostState> host, LeaseSource source,
                                               std::string plan_id, std::string gate_id,
                                               std::vector<std::string> project_ids);

}  // namespace workspace::host
