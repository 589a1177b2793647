// The toolbar dispatcher: the one door through which a toolbar window (the
// view command "toolbar.invoke") and the IDE tools drive a project's
// runtime, simulator, remote debugging, release and account login. A call
// names a method and an argument array for one runtime on behalf of one
// view; the dispatcher checks the view, picks the method's row, checks its
// arguments, and answers one JSON value or one error code.
//
// Most rows end in one of two outward calls: a method on the project's
// runtime (`toolbar_runtime_call`, 20 seconds) or a "tool.project" request
// to Main (`toolbar_project_call`). The view is checked before and after
// every such call, so that no answer is given for a runtime that was
// replaced meanwhile or a view that lost its binding.
//
// Operation contexts have no task-local slot in this code base: the
// context the caller runs in is handed to the entries, which build the
// call scope from it, and the scope travels inside the call to every
// runtime call it makes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/core/operations.hpp"
#include "workspace/host/clients/views.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct HostState;

//! What one runtime call of a toolbar method gets.
inline constexpr std::chrono::seconds kToolbarRuntimeCallLimit{20};
inline constexpr std::string_view kUnsupportedToolbarMethod = "unsupported_workspace_toolbar_method";
inline constexpr std::string_view kWorkspaceOwnerRequired = "workspace_owner_required";

//! One toolbar call.
struct ToolbarCall {
  std::shared_ptr<HostState> host;
  //! The desktop client the call acts for.
  std::string client_token;
  //! The toolbar view that issued it.
  std::string view_id;
  //! The runtime it addresses.
  protocol::RuntimeIdentity identity;
  std::string method;
  boost::json::array args;
  //! Set only by `invoke_toolbar_as_owner`, and only when the caller's
  //! context has an owner.
  core::OperationCaller owner;
  //! The call scope the entries install; every runtime call of the
  //! dispatch runs in it.
  core::OperationContext scope;
};

//! {"projectId","checkoutId","canonicalRoot","resourceId","epoch"}, in this
//! order: the first element of every request to Main about the project.
boost::json::object toolbar_identity_json(protocol::RuntimeIdentity const& identity);

//! The owner of the caller's context: none outside a context, after it
//! ended, or when it carries no owner.
core::OperationCaller current_operation_owner(std::optional<core::OperationContext> const& calling);

//! The scope of one call: active, empty scope and claims, the call's
//! owner, and only when there is no owner the token of the caller's live
//! context (so a job started from an IDE tool call is cancelled with it,
//! and one started by a window has a token of its own).
core::OperationContext toolbar_call_scope(core::OperationCaller const& owner,
                                          std::optional<core::OperationContext> const& calling);

//! The answer of a runtime reply: its text "error" through the code table,
//! else a copy of "result" (absent: null); an "error" that is not a text is
//! ignored.
ApiResult<boost::json::value> toolbar_runtime_answer(boost::json::value const& reply);

//! The entry of windows: the token must name an open owner client (else 403
//! "workspace_owner_required" and nothing runs); the call has that owner
//! when `calling` has one. Then `toolbar_dispatch` in the call scope.
//! `call.owner` and `call.scope` are set here.
boost::asio::awaitable<ApiResult<boost::json::value>> invoke_toolbar_as_owner(
    ToolbarCall call, std::optional<core::OperationContext> calling);

//! The entry of IDE tools: no owner check, no owner.
boost::asio::awaitable<ApiResult<boost::json::value>> invoke_toolbar(ToolbarCall call,
                                                                     std::optional<core::OperationContext> calling);

//! The view check, then the method's row: its arguments, its calls, its
//! answer.
boost::asio::awaitable<ApiResult<boost::json::value>> toolbar_dispatch(ToolbarCall call);

//! One method on the project's runtime in the call scope: view check, the
//! call (20 seconds), view check again, then the reply's answer.
boost::asio::awaitable<ApiResult<boost::json::value>> toolbar_runtime_call(ToolbarCall const& call,
                                                                           std::string method,
                                                                           boost::json::array args);

//! One "tool.project" request to Main, [identity, method, args]: view
//! check, the request, view check again, then Main's value as it came.
boost::asio::awaitable<ApiResult<boost::json::value>> toolbar_project_call(ToolbarCall const& call,
                                                                           std::string method,
                                                                           boost::json::array args);

//! Every method beginning "cauth.": the view's account session
//! (toolbar_auth.hpp), then "auth.invoke" [session id, method, args] in it;
//! the account service's answer, value or error, is the call's.
boost::asio::awaitable<ApiResult<boost::json::value>> view_account_call(ToolbarCall call);

// "preview.getPreviewCode" and the six "release." methods: `run_release_command`
// (toolbar_release.hpp).

}  // namespace workspace::host
