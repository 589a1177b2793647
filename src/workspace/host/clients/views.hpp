// View requests to Main, the view checks and the bootstrap changes, and the
// header every window names itself with. A bootstrap change made by
// `commit_view_bootstrap` is agreed with Main first, so the desktop side of a
// view always shows a committed state: check, ask Main, check again, store.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/net/request.hpp"
#include "workspace/core/cancellation.hpp"
#include "workspace/host/clients/desktop_clients.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

struct ClientsHost;

template <class T>
using ApiResult = std::expected<T, protocol::WorkspaceApiError>;

//! A failed `ApiResult` of `code`, with the code table's status.
inline std::unexpected<protocol::WorkspaceApiError> api_refusal(std::string_view code) {
  return std::unexpected(protocol::error_for_code(code));
}

//! A failed `ApiResult` whose status the caller picks, not the code table.
inline std::unexpected<protocol::WorkspaceApiError> api_refusal(unsigned status, std::string_view code) {
  return std::unexpected(protocol::api_error(code, status));
}

//! The two classes of view requests.
struct ViewRequestTimings {
  std::chrono::milliseconds release_timeout{3'000};
  std::chrono::milliseconds command_timeout{900'000};
};
inline constexpr std::size_t kReleaseAnswerLimit = 0x4000;
inline constexpr std::size_t kCommandAnswerLimit = 0x800000;
inline constexpr std::string_view kMainViewRequestFailed = "main_view_request_failed";

//! "desktop.release" and "tool.auth.release", exactly.
bool is_release_op(std::string_view op);

//! Asks Main for a view operation on behalf of a client: POST "/view/releases"
//! (release slot) or "/view/commands", body {"args","clientToken","op"}.
//! Main's 2xx answer, else its string "error" as the code, else
//! "main_view_request_failed" (also for every bridge failure). The arguments
//! are moved in and dropped when the request ends. With `cancel` (the token
//! of a caller that can go away, such as an IDE tool call), the wait ends
//! with "request_cancelled" as soon as the token is cancelled.
boost::asio::awaitable<ApiResult<boost::json::value>> request_main_view(
    ClientsHost& host, boost::json::array args, std::string client_token, std::string op,
    std::optional<core::CancellationToken> cancel = std::nullopt);

//! The token in "x-workspace-client": 1 to 256 bytes of 0x21 to 0x7E, else
//! 400 {"error":"workspace_client_required"}.
platform::Result<std::string> read_workspace_client_header(platform::net::Request const& request);

//! The four checks of a view command's target: catalog project (404
//! project_not_found); then, under the project's workspace access, not
//! mutating (409 project_mutating) and the engine's live runtime of the
//! scope has exactly this identity (400 runtime_identity_mismatch); then,
//! with the access given back, the client's view has it (400 view_not_owned).
//! The caller must not hold a workspace access.
boost::asio::awaitable<std::optional<protocol::WorkspaceApiError>> check_view_command_target(
    ClientsHost& host, std::string client_token, std::string view_id, protocol::RuntimeIdentity identity);

boost::asio::awaitable<bool> view_is_attached(ClientsHost& host, ViewRecord view);
boost::asio::awaitable<bool> view_is_current(ClientsHost& host, ViewRecord view, std::uint64_t expected_revision);

//! Tells Main "desktop.update" and stores the bootstrap when the view did not
//! move meanwhile; the new revision, or 409 view_state_changed,
//! view_not_found, view_revision_conflict, or Main's error.
boost::asio::awaitable<ApiResult<std::uint64_t>> commit_view_bootstrap(ClientsHost& host, ViewRecord view,
                                                                       boost::json::value bootstrap);

//! Replaces a view's bootstrap without a revision check or Main;
//! "view_not_found" when no view has the id.
platform::Result<void> view_set_bootstrap(ClientsHost& host, std::string_view view_id, boost::json::value bootstrap);

}  // namespace workspace::host
