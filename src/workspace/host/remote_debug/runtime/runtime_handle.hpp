// What test automation needs of a live remote runtime, and nothing more.
//
// The automation engine (runtime_automation.hpp) never touches a transport:
// it reaches a phone's runtime through a `RuntimeHandle`, which the session
// side implements over a live `DebugSession`, and a closing signal (the
// session's stop token). Every DevTools call of the engine goes through
// `call_runtime_method`, which races the call against the closing signal
// and turns every failure into one error text.
//
// `remote_cdp_call` and `remote_target_status` are the bodies of a live
// session's `call` and `target_status`: thin senders over the session's
// inbox (`ControlRequest`, `RuntimeQuery`), so a handle implementation only
// forwards to them.
//
// Write contexts are not task-local here: a call made inside a write gets
// the write's `WriteContext` passed in, and only such calls are counted in
// the fence.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "workspace/host/remote_debug/session/session_inbox.hpp"
#include "workspace/host/remote_debug/session/write_fence.hpp"

namespace workspace::host::remote_debug {

struct DebugSession;

//! The longest and the shortest time-out a DevTools call gets.
inline constexpr std::chrono::nanoseconds kCdpCallLongest = std::chrono::seconds(60);
inline constexpr std::chrono::nanoseconds kCdpCallShortest = std::chrono::milliseconds(1);
inline constexpr std::string_view kCdpErrorPrefix = "CDP_ERROR:";

//! A target status, a JSON answer, or an error code text.
using StatusAnswer = std::expected<boost::json::value, std::string>;
//! A native reload: a JSON result when the runtime reloaded itself, none
//! when the engine must send "Page.reload" itself, or an error text.
using NativeReloadAnswer = std::expected<std::optional<boost::json::value>, std::string>;

//! One live remote runtime ("usb", "lan" or "mqtt") as automation sees it.
//! Shared; several callers may use one handle at once.
class RuntimeHandle {
 public:
  virtual ~RuntimeHandle() = default;

  //! "usb", "lan" or "mqtt".
  virtual std::string transport_kind() const = 0;
  //! The session's current connection generation.
  virtual std::string connection_generation() const = 0;
  //! True once the session has been stopped.
  virtual bool is_closed() const = 0;
  //! The status object of `target` (the members `build_runtime_reference`
  //! reads), or an error text ("REMOTE_DEBUG_CLOSED" once closed).
  virtual boost::asio::awaitable<StatusAnswer> target_status(std::string target,
                                                             std::optional<std::string> session_id) = 0;
  //! One DevTools call: the result value, or the DevTools error object.
  //! `context` is the write the call is made in (none outside one); a call
  //! whose write has ended is not sent and answers the closed object.
  virtual boost::asio::awaitable<RpcAnswer> call(std::string target, std::optional<std::string> session_id,
                                                 std::string method, boost::json::object params,
                                                 std::chrono::nanoseconds timeout,
                                                 std::optional<WriteContext> context) = 0;
  //! Reloads the mini-program through the phone app when the target says
  //! it can ("vizudavore_v" 2) and waits until it is ready again.
  virtual boost::asio::awaitable<NativeReloadAnswer> native_reload(std::string target,
                                                                   std::optional<std::string> session_id) = 0;
  //! Up to `limit` recorded events after `cursor`: {"events": [{"cursor",
  //! "event": {"identity", "event"}, ...}], ...}, cursors increasing; an
  //! error text containing "CURSOR_EXPIRED" when the cursor is older than
  //! the kept events.
  virtual std::expected<boost::json::object, std::string> read_events(std::uint64_t cursor, std::size_t limit) = 0;
  //! The cursor of the newest recorded event.
  virtual std::uint64_t event_cursor() const = 0;
  //! Whether `call` itself ends once `closing` is stopped, answering at
  //! once instead of waiting for the reply; `call_runtime_method` then
  //! needs no race of its own against `closing`.
  virtual bool call_ends_on(std::stop_token const& closing) const {
    (void)closing;
    return false;
  }
};

//! {"code":-32000,"message":"REMOTE_DEBUG_CLOSED"}.
boost::json::object remote_debug_closed_object();
//! "CDP_ERROR:" and the compact text of `error`, keys in ascending order.
std::string cdp_error_text(boost::json::value const& error);
//! The time-out clamped to 1 ms .. 60 s.
std::chrono::nanoseconds clamp_cdp_timeout(std::chrono::nanoseconds timeout);

//! Every DevTools call of automation: the handle's `call` raced against
//! `closing` ("RUNTIME_CLOSED" when it fires first, the call dropped); an
//! error object becomes its "CDP_ERROR:" text.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> call_runtime_method(
    std::shared_ptr<RuntimeHandle> handle, std::stop_token closing, std::string target,
    std::optional<std::string> session_id, std::string method, boost::json::object params,
    std::chrono::nanoseconds timeout, std::optional<WriteContext> context);

//! A live session's `call`: the closed object at once for a stopped
//! session; the time-out clamped; a fence ticket issued from `context`,
//! dispatched once the inbox place is held (not sent when that fails);
//! the closed object when the inbox closes or the reply is dropped.
boost::asio::awaitable<RpcAnswer> remote_cdp_call(std::shared_ptr<DebugSession> session, std::string target,
                                                  std::optional<std::string> session_id, std::string method,
                                                  boost::json::object params, std::chrono::nanoseconds timeout,
                                                  std::optional<WriteContext> context);

//! A live session's `target_status`: the runtime query of `target`;
//! "REMOTE_DEBUG_CLOSED" when the inbox or the reply closes.
boost::asio::awaitable<StatusAnswer> remote_target_status(std::shared_ptr<DebugSession> session, std::string target,
                                                          std::optional<std::string> session_id);

}  // namespace workspace::host::remote_debug
