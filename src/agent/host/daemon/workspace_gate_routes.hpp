// Main's workspace gates: POST /api/workspace-gates/acquire and
// /api/workspace-gates/release. A gate is a named claim on a set of
// workspace ids; while one holds a workspace, no session, run or queued
// input starts there (`gate_covers_workspace`). The table lives in the gate
// state under its mutex; it has no owner and no expiry, so a gate whose
// holder died keeps its workspaces closed until it is released or the
// daemon restarts.
//
// Refusals of these routes are 409 {"error":"<code>"} (a plain string, not
// the daemon's usual error object); body refusals stay the extractor's
// plain text.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/common/gate_state.hpp"
#include "agent/host/common/state.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

inline constexpr std::size_t kWorkspaceGateLimit = 128;
inline constexpr std::size_t kGateWorkspaceLimit = 100;
inline constexpr std::size_t kGateWorkspaceIdBytes = 256;

namespace gate_codes {
inline constexpr std::string_view kInvalidGate = "invalid_gate";
inline constexpr std::string_view kGateIdConflict = "gate_id_conflict";
inline constexpr std::string_view kGateLimit = "gate_limit";
inline constexpr std::string_view kProjectGateBusy = "project_gate_busy";
}  // namespace gate_codes

struct GateAcquireRequest {
  std::string gate_id;
  //! As sent: duplicates count toward the limit.
  std::vector<std::string> workspace_ids;
};

struct GateReleaseRequest {
  std::string gate_id;
};

struct GateAcquireResponse {
  std::string gate_id;
  bool acquired = true;
};

struct GateReleaseResponse {
  bool released = true;
};

//! {"error": code}; the "users" list is never filled by these routes.
struct GateErrorResponse {
  std::string error;
};

platform::Result<GateAcquireRequest> tag_invoke(platform::json::decode_tag<GateAcquireRequest>,
                                                boost::json::value const& value);
platform::Result<GateReleaseRequest> tag_invoke(platform::json::decode_tag<GateReleaseRequest>,
                                                boost::json::value const& value);

//! The checks that need no lock: a UUID text in one of its four forms, 1 to
//! 100 entries of 1 to 256 bytes. On success, the sorted set without
//! duplicates; else "invalid_gate".
std::optional<std::set<std::string>> validated_gate_workspaces(GateAcquireRequest const& request);

//! Acquire's decision and table change; the caller holds the gate-state
//! mutex. Nothing when the gate is held after the call, else the refusal
//! code (the table unchanged).
std::optional<std::string_view> acquire_workspace_gate(GateState& gates, std::string const& gate_id,
                                                       std::set<std::string> const& workspaces);

platform::net::Handler acquire_workspace_gate_handler(std::shared_ptr<AgentHostState> state);
platform::net::Handler release_workspace_gate_handler(std::shared_ptr<AgentHostState> state);

}  // namespace agent::host
