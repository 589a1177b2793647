// The toolbar's account service. The platform account itself is Main's
// (login by QR code, the account record, logout); what the daemon owns is the
// auth session: a short-lived binding of one owner window to one project,
// kept in the project's toolbar record, checked before and after every
// account call, and released at Main when it ends (queued until Main
// confirms it). Three ops serve it, each with a JSON array of arguments:
//
//   "auth.bind"    [projectId]                    {"sessionId","context"}
//   "auth.invoke"  [sessionId, method, args]      Main's answer (null for
//                                                 "cauth.notifyPlugins")
//   "auth.release" [sessionId]                    {"released": true}
//
// They come from the auth command route, from a toolbar view's account
// calls (one session per view, bound on the first call) and from a view
// that goes. A change of the login state is told to the project's plugins,
// runtimes and, after a login, its simulator (`notify_auth_state`).
//
// Locks: the bind holds the project change lock shared for its whole length
// (a retirement takes it exclusively); nothing else is held across a call to
// Main, a runtime or the file system.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "workspace/host/clients/views.hpp"
#include "workspace/host/toolbars/toolbar_dispatch.hpp"

namespace workspace::host {

struct HostState;

//! What each delivery of a login state change gets.
inline constexpr std::chrono::seconds kAuthStateDeliveryLimit{20};
//! A bound project id is 1 to this many bytes.
inline constexpr std::size_t kMaxAuthProjectIdBytes = 128;
//! A QR code id is 1 to this many bytes.
inline constexpr std::size_t kMaxQrCodeIdBytes = 64;

//! One auth op with its arguments checked.
struct AuthOp {
  enum class Kind { bind, invoke, release };
  Kind kind = Kind::bind;
  //! The project id of a bind, the session id of the others.
  std::string target;
  //! Invoke only: the account method and its arguments.
  std::string account_method;
  boost::json::array account_args;
};

//! The argument rules of the three ops, before anything else runs: an
//! unknown op "unsupported_auth_operation"; arguments that are not an array
//! or of the wrong count "invalid_toolbar_arguments"; then
//! "invalid_project_id", "invalid_auth_session", "invalid_auth_method",
//! "unsupported_auth_method", "invalid_auth_arguments".
ApiResult<AuthOp> read_auth_op(std::string_view op, boost::json::value const& args);

//! Runs one auth op for the client `client_token` (the caller has checked
//! who it is). Failures carry the code table's status: "project_not_found"
//! 404, "project_mutating" 409, the rest of this service 400; Main's codes
//! pass through.
boost::asio::awaitable<ApiResult<boost::json::value>> toolbar_auth(std::shared_ptr<HostState> host,
                                                                  std::string client_token, std::string op,
                                                                  boost::json::value args);

//! One change of a session's login state.
struct AuthStateChange {
  std::string client_token;
  std::string session_id;
  std::string project_id;
  //! "authorized" or "unauthorized".
  std::string state;
};

//! Tells the project's "ready" plugin runtimes ("plugin.authStateChanged"
//! {"plugin","state"}, each registered in the engine; a refused one is
//! skipped), then its "ready" runtimes ("plugin.authStateChanged" [state]),
//! each followed after a login by "loadUrl" [true] when a simulator view of
//! it belongs to a live client. One delivery at a time, each bounded by
//! `kAuthStateDeliveryLimit`, its outcome dropped. The session is checked
//! before each delivery (it must still exist for the same client and
//! project); a failed check ends the notification.
boost::asio::awaitable<void> notify_auth_state(std::shared_ptr<HostState> host, AuthStateChange change);

//! The auth session of the call's view: bound on the view's first account
//! call (one bind at a time per view; the others wait and use its session)
//! and kept for the later ones. The view is checked before, after a bind and
//! before the answer; a check failing after the bind releases the session at
//! Main and answers the check's error.
boost::asio::awaitable<ApiResult<std::string>> view_auth_session(ToolbarCall const& call);

}  // namespace workspace::host
