// Control of a running run from the handlers: cancel, steering, approval
// and question answers (the provider's and Main's internal questions), the
// live permission switch with its one outcome rule and its completion, and
// the session's reasoning effort. The handlers never talk to the provider
// session: each puts a command on a channel of the run's live state and
// waits for its reply slot, which the drive loop fills (run_engine.cpp).
//
// Everything runs on the daemon's state thread; a member of the live state
// is read and written without a suspension in between, which is what the
// run's short locks are for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/adapter/stream_json/stream_session.hpp"
#include "agent/host/common/api_error.hpp"
#include "agent/host/runs/run_engine.hpp"
#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/records.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

//! How long a route waits for the run's reply to a control command.
inline constexpr std::chrono::seconds kControlReplyWait{10};
//! How long a live permission switch counts as in flight.
inline constexpr std::chrono::seconds kPermissionSwitchWindow{10};
//! Deliveries the drive loop waits for before it stops the run.
inline constexpr std::chrono::seconds kQuestionDeliveryBound{15};
inline constexpr std::chrono::seconds kApprovalDeliveryBound{5};
//! How long Main's internal question waits for the user.
inline constexpr std::chrono::seconds kInternalQuestionWait{300};
inline constexpr std::size_t kSteerPromptLimit = 32768;

// ---- views ------------------------------------------------------------------------------

//! The permission state as a `PermissionView` (members in their fixed order).
boost::json::object permission_view_json(RunPermissionState const& permission, platform::Clock::time_point now);

//! The run as the cancel route answers it (`RunView`, members in order).
boost::json::object snapshot_run_view(LiveRunState const& live, platform::Clock::time_point now);

// ---- the permission outcome -------------------------------------------------------------

using adapter::PermissionSwitchOutcome;

//! Applies `outcome` of the switch `request_id`/`revision` when it is the
//! switch in flight and not older than the state; false when dropped.
bool apply_permission_outcome(RunPermissionState& permission, std::string const& request_id, std::int64_t revision,
                              PermissionSwitchOutcome const& outcome);

//! Records a switch's outcome: applied to the live state, a confirmed mode
//! written to the run and (when its provider revision still holds) the
//! session, the "permission_switch" event, then the outcome sent to the
//! requester. A stale outcome writes nothing and is only sent, but a stale
//! confirmation, the mode the program is in now: it becomes the effective
//! mode and is written to the run, and to the session unless a later
//! switch still waits for its outcome. A failing run update or event
//! append is the failure (nothing is sent then).
boost::asio::awaitable<platform::Result<void>> complete_permission_switch(RunServices services,
                                                                          std::shared_ptr<LiveRunState> live,
                                                                          RunPermissionSwitchCommand request,
                                                                          PermissionSwitchOutcome outcome);

//! The provider's answer to a switch; unknown "permission_switch_outcome_unknown"
//! when the reply was dropped.
boost::asio::awaitable<PermissionSwitchOutcome> await_permission_switch_reply(
    std::shared_ptr<adapter::SwitchReply> reply);

//! The provider's answer to a steer; {"steer_outcome_unknown", "control"}
//! when the reply was dropped.
boost::asio::awaitable<protocol::AdapterResult<void>> await_steer_reply(std::shared_ptr<adapter::CommandReply> reply);

//! Records a steer's outcome ("steering" with "accepted" or the code),
//! rewrites its entry among the steering requests and replies it. A failed
//! append is the failure (the requester's reply is dropped). `first`: run
//! events recorded in the same append, before the outcome (the loop's
//! pending batch).
boost::asio::awaitable<platform::Result<void>> complete_steer_request(RunServices services, LiveRunState& live,
                                                                      RunSteerCommand request,
                                                                      protocol::AdapterResult<void> outcome,
                                                                      std::vector<RunEventInput> first = {});

// ---- operations of the routes -----------------------------------------------------------

//! Records the run's one "stopping" and raises its cancel signal; the run's
//! view. 404 "run_not_found_or_expired"; 500 "point_storage_error" when the
//! record failed (the signal is raised all the same).
boost::asio::awaitable<std::expected<boost::json::object, HostApiError>> cancel_run(RunServices services,
                                                                                     std::string run_id);

//! The steering body: {prompt, request_id} or [prompt, request_id].
struct SteerBody {
  std::string prompt;
  std::string request_id;
};
platform::Result<SteerBody> tag_invoke(platform::json::decode_tag<SteerBody>, boost::json::value const& value);

//! Hands a further prompt to the running run: {"status": ...} or a refusal.
boost::asio::awaitable<std::expected<boost::json::object, HostApiError>> steer_run(RunServices services,
                                                                                    std::string run_id,
                                                                                    std::string prompt,
                                                                                    std::string request_id);

//! The route handlers of this file.
platform::net::Handler cancel_run_handler(RunServices services);
platform::net::Handler steer_run_handler(RunServices services);
platform::net::Handler answer_approval_handler(RunServices services);
platform::net::Handler answer_native_question_handler(RunServices services);
platform::net::Handler ask_question_handler(RunServices services);
platform::net::Handler switch_run_permission_handler(RunServices services);

}  // namespace agent::host
