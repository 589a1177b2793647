// POST /api/sessions/{id}/continue: a new run that picks up the work of the
// session's last run, after the user cancelled it and the provider confirmed
// the interruption. The run is a plain prompt run with a fixed prompt,
// stored as a "continue" command turn on the interrupted run's turn; it is
// serialised with the session's run starts through the same queue gate.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/host/common/api_error.hpp"
#include "agent/host/common/gate_state.hpp"
#include "agent/host/runs/run_engine.hpp"
#include "agent/point/records/sessions.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

//! What a continuation asks the agent (12 characters, 36 bytes).
inline constexpr std::string_view kContinuationPrompt = "继续上一次未完成的任务。";

//! The optional body: {"expected_revision": i64 | null} or [value].
struct ContinueBody {
  std::optional<std::int64_t> expected_revision;
};

platform::Result<ContinueBody> tag_invoke(platform::json::decode_tag<ContinueBody>, boost::json::value const& value);

//! The session's own run-state test, first hit wins: an unconfirmed
//! clean-up of its workspace or of itself, or a conflicting live run →
//! "host_not_idle"; a held workspace gate over its workspace (any gate
//! without one) → "workspace_stopping". The caller holds the gate-state
//! mutex.
std::optional<std::string_view> check_session_idle(GateState const& gates, point::Session const& session,
                                                   bool managed_workspaces);

//! The continuation accepted: the new run and its session.
struct ContinuationAccepted {
  std::string run_id;
  std::string session_id;
};

//! Starts the continuation run of the session, or the refusal to answer.
boost::asio::awaitable<std::expected<ContinuationAccepted, HostApiError>> continue_session(RunServices services,
                                                                                         std::string session_id,
                                                                                         ContinueBody body);

platform::net::Handler continue_session_handler(RunServices services);

}  // namespace agent::host
