// The runtime control of a live session: the named methods the IDE runs on
// it (status, diagnostics, the readiness wait, the USB mini-program
// commands, reload, reconnect), the readiness wait itself, and the small
// interface automation drives a session through (target queries, the
// reload that falls back to the method "reload" on old phones, event
// pages). Everything here talks to the phone only through the actor's
// inbox; nothing holds a lock across a wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"

namespace workspace::host::remote_debug {

inline constexpr std::string_view kHomeDevicesUnsupported = "REMOTE_DWEM_HOME_DEVICES_UNSUPPORTED";
inline constexpr std::string_view kUsbHandshakeNotReady = "USB_HANDSHAKE_NOT_READY";
inline constexpr std::string_view kStaleUsbConnection = "STALE_USB_CONNECTION";
inline constexpr std::string_view kUsbMiniappBindingMismatch = "USB_MINIAPP_BINDING_MISMATCH";
inline constexpr std::string_view kUsbPanelTargetRequired = "USB_PANEL_TARGET_REQUIRED_OR_NOT_IN_HOME";
inline constexpr std::string_view kUsbMiniappTargetNotAllowed = "USB_MINIAPP_TARGET_NOT_ALLOWED";
inline constexpr std::string_view kUsbMiniappNotReady = "USB_MINIAPP_NOT_READY";
inline constexpr std::string_view kUsbPackageBusy = "USB_PACKAGE_BUSY";
inline constexpr std::string_view kUsbReconnectIsAutomatic = "USB_RECONNECT_IS_AUTOMATIC";
inline constexpr std::string_view kUsbRuntimeReadyTimeout = "USB_RUNTIME_READY_TIMEOUT: ";

//! How long the readiness wait waits when the caller names no time.
inline constexpr std::chrono::milliseconds kRuntimeReadyDefault{10000};
//! How long the readiness wait sleeps between two not-ready answers at most.
inline constexpr std::chrono::milliseconds kRuntimeReadyRetry{100};

//! Whether a reload may hand the phone an incremental package, before the
//! look for native pages: the app takes them, the project is not in vekpack
//! development mode and its "StemKit" is no version of at least 3.41.4.
bool incremental_reload_allowed(DebugProjectRecord const& project, bool app_takes_incremental);

//! The answers of a target query that mean "not yet": the wait goes on.
bool is_not_ready_code(std::string_view code);

//! The project's device-panel target {"targetId","targetType"}: its
//! "hostRemotePanelContext"'s "deviceId", else its "groupId"; none without.
std::optional<boost::json::object> panel_target_of_project(boost::json::object const& project_info);

//! One target query to the actor: the method names the target kind
//! ("service", "page", "widget"), `target` one app session of it.
//! "REMOTE_DEBUG_CLOSED" when the inbox is closed or the actor drops the
//! reply; no time limit of its own.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> runtime_query(
    std::shared_ptr<DebugSession> session, std::string method, std::optional<std::string> target);

//! The automation reload: the target query, then on a protocol-2 answer
//! ("vizudavore_v": 2) the runtime method "reload" instead.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> session_reload(
    std::shared_ptr<DebugSession> session, std::string method, std::optional<std::string> target);

//! {"currentCursor","cursor","events":[{"cursor","event","generation"}]}
//! of the session's ring after `cursor`, at most `limit` (1..200) events;
//! "REMOTE_DEBUG_EVENT_CURSOR_EXPIRED" when events after it were dropped.
//! An empty page at cursor 0 without a ring.
std::expected<boost::json::object, std::string> session_event_page(DebugSession const& session, std::uint64_t cursor,
                                                                   std::uint64_t limit);

//! The session's transport kind ("lan", "mqtt", "usb").
std::string session_link_kind(DebugSession const& session);
//! The connection generation of the session's link at this moment.
std::string session_link_generation(DebugSession const& session);

//! Waits until the runtime target named by `params` ("target", default
//! "widget" for a widget project else "service"; "sessionId"; "timeoutMs",
//! default 10 s) answers its query, then describes it:
//! {"capabilities","runtime"}. "STALE_USB_CONNECTION" when the link changes
//! or the session is cancelled, "USB_RUNTIME_READY_TIMEOUT: <target>" at the
//! deadline, "REMOTE_DEBUG_CLOSED" when cancelled during a retry wait.
boost::asio::awaitable<std::expected<boost::json::object, std::string>> wait_runtime_ready(
    std::shared_ptr<DebugSession> session, boost::json::value params);

class RuntimeHandle;
//! The automation handle of a live session (none for none).
std::shared_ptr<RuntimeHandle> live_runtime_handle(std::shared_ptr<DebugSession> session);

//! The session's method executor: `method` without "debug.", positional
//! `params` (one argument object or none), the write it runs in.
boost::asio::awaitable<DebugOutcome> run_session_method(std::shared_ptr<DebugSession> session, std::string method,
                                                        boost::json::array params,
                                                        std::optional<WriteContext> context);

}  // namespace workspace::host::remote_debug
