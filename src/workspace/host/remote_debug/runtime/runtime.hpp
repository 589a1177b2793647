// The session runtime: one actor task per live remote-debug session. It
// alone owns the link to the phone app, the DevTools front ends, the
// protocol state (the legacy engine until the app's protocol-3 hello, then
// the secure engine with its sealed link) and the session's timers. Others
// reach it only through its inbox (session_inbox.hpp) and read it through
// its published status, its event ring and its log.
//
// The actor runs on the daemon's one state thread. "Now" in milliseconds is
// the Unix time taken at start plus the elapsed time of the host `Clock`, so
// tests drive every deadline with a `ManualClock`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/async_lock.hpp"
#include "platform/clock.hpp"
#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/timing_recorder.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/runtime/event_ring.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"
#include "workspace/host/remote_debug/session/session_trace.hpp"
#include "workspace/host/remote_debug/session/transport_queue.hpp"

namespace platform {
class BlockingPool;
}  // namespace platform

namespace workspace::host::remote_debug {

struct ResourceLease;
struct SecurePackageProvider;

inline constexpr std::string_view kFrontendLimit = "REMOTE_DEBUG_FRONTEND_LIMIT";
inline constexpr std::string_view kPeerBusy = "REMOTE_DEBUG_PEER_BUSY";
inline constexpr std::string_view kStaleGeneration = "REMOTE_DEBUG_STALE_GENERATION";
inline constexpr std::string_view kMethodNotFound = "REMOTE_DEBUG_METHOD_NOT_FOUND";
inline constexpr std::string_view kCommandInProgress = "REMOTE_DEBUG_COMMAND_IN_PROGRESS";
inline constexpr std::string_view kSessionRequestLimit = "REMOTE_DEBUG_REQUEST_LIMIT";
inline constexpr std::string_view kInvalidResult = "REMOTE_DEBUG_INVALID_RESULT";
inline constexpr std::string_view kCallerGone = "REMOTE_DEBUG_CALLER_GONE";
inline constexpr std::string_view kRequestTimeout = "REMOTE_DEBUG_REQUEST_TIMEOUT";
inline constexpr std::string_view kSessionInvalidFrame = "REMOTE_DEBUG_INVALID_FRAME";
inline constexpr std::string_view kPairingClosed = "REMOTE_DEBUG_PAIRING_CLOSED";
inline constexpr std::string_view kAuthTimeout = "REMOTE_DEBUG_AUTH_TIMEOUT";
inline constexpr std::string_view kInvalidPlatform = "INVALID_PLATFORM";
inline constexpr std::string_view kUsbResourceNotReady = "USB_RESOURCE_NOT_READY";
inline constexpr std::string_view kResourceOriginUnavailable = "USB_RESOURCE_ORIGIN_UNAVAILABLE";
//! A call waiting on the 2.0 app when its link went away.
inline constexpr std::string_view kLinkReset = "REMOTE_DEBUG_RESET";

//! Ticks of the actor's timer.
inline constexpr std::uint64_t kTickMs = 100;
//! The text heartbeat of protocol 2.0 links.
inline constexpr std::uint64_t kHeartbeatPeriodMs = 2000;
//! How long a hot reload waits for its page to report "Loaded".
inline constexpr std::uint64_t kHotReloadPageWatchMs = 15000;
//! A requested close becomes a hard stop this long after.
inline constexpr std::uint64_t kStopGraceMs = 2000;
inline constexpr std::size_t kMaxFrontends = 128;
inline constexpr std::size_t kFrontendBacklog = 2048;
inline constexpr std::size_t kBacklogPerTick = 64;
inline constexpr std::size_t kFrontendRequestTable = 4096;
inline constexpr std::uint64_t kFrontendRequestAgeMs = 60000;
inline constexpr std::size_t kSecureCommandLimit = 262144;
inline constexpr std::size_t kSecureWaitingCommands = 512;
inline constexpr std::size_t kHostRequestTasks = 16;
inline constexpr std::uint64_t kAppMethodDeadlineMs = 120000;
inline constexpr std::uint64_t kDeviceInfoDeadlineMs = 15000;
inline constexpr std::uint64_t kLanAuthMs = 10000;
inline constexpr std::size_t kLanFrameLimit = 12582912;
//! An app frame or message of a 2.0 link longer than this is reassembled,
//! read, handled by the engine and written for the front ends on the
//! blocking pool, the actor waiting for it before it serves anything else.
inline constexpr std::size_t kPooledAppMessageBytes = 262144;
inline constexpr std::size_t kControlRequestLimit = 256;
//! An accessory resource chunk's bytes, and its params before the data.
inline constexpr std::size_t kResourceChunkLimit = 65536;
inline constexpr std::size_t kResourceChunkParamsLimit = 12288;
//! An automation request waits this long for the app's answer.
inline constexpr std::uint64_t kControlRequestDeadlineMs = 60000;

//! The record the session publishes; the actor is its one writer.
struct PublishedStatus {
  //! "QRcode" at creation, then "Disconnected", "Reconnecting",
  //! "Connected", an engine phase, a fatal code, and "Closed" at the end.
  std::string phase;
  //! "mqtt", "lan" or "usb"; fixed at creation.
  std::string transport;
  //! A fresh UUID on every connect, attach, disconnect and detach.
  std::string connection_generation;
  std::optional<std::string> page_path;
  //! Set while the link speaks protocol 2.0.
  bool relay20 = false;
  bool secure = false;
  std::uint64_t version = 0;
};

struct PublishedStatusCell {
  PublishedStatus value;
  platform::WakeAllNotifier changed;
};

//! What a host-request task is given: the app's request, the session's
//! lease, on a protocol-3 link past its hello the secure package provider,
//! and on an iPhone's USB link the state of its HTTP forward. The task body
//! answers a result or an error code.
struct HostRequestInput {
  std::uint8_t method_code = 0;
  std::string method;
  remote_debug_core::CdpJson params;
  std::shared_ptr<ResourceLease> lease;
  std::stop_token token;
  std::shared_ptr<SecurePackageProvider> provider;
  std::shared_ptr<IosHttpForwardState const> usb_http;
};
using HostRequestBody = std::function<boost::asio::awaitable<std::expected<remote_debug_core::CdpJson, std::string>>(
    HostRequestInput)>;

//! The host-request body of a session made without a package side (tests):
//! every request gets "REMOTE_DEBUG_METHOD_NOT_FOUND".
boost::asio::awaitable<std::expected<remote_debug_core::CdpJson, std::string>> no_package_side(
    HostRequestInput input);

//! A view event ("debug." + name) to the project's windows of the runtime.
using ViewNotifier = std::function<void(std::string_view name, boost::json::array args)>;

//! What a session's creator hands the runtime.
struct SessionRuntimeOptions {
  //! "lan", "usb" or "mqtt".
  std::string transport;
  //! The workspace's project id: routes and records of the daemon.
  std::string project_id;
  //! The project information's "projectId": the mini-program the phone
  //! runs, named wherever the app or a status speaks of its mini-app.
  std::string miniapp_id;
  //! The project information's "projectName"; the project id when absent.
  std::optional<std::string> project_name;
  bool widget_targets = false;
  //! The LAN pairing link's token; compared in constant time, never logged.
  std::string lan_token;
  //! The pairing's session id every sealed envelope carries; the LAN token
  //! when empty (LAN sessions pair under the same id).
  std::string pairing_session_id;
  //! The 32-byte pairing secret; the sealed link's key. Wiped once used.
  std::string secret;
  //! Unix milliseconds at which the pairing lapses; 0 never.
  std::uint64_t pairing_expires_at = 0;
  std::shared_ptr<platform::Clock> clock;
  //! Unix milliseconds at start; taken from the system clock when 0.
  std::uint64_t start_unix_ms = 0;
  std::shared_ptr<ResourceLease> lease;
  //! The package side's seam (the daemon's package requests);
  //! `no_package_side` when empty.
  HostRequestBody host_requests;
  //! The transport used when no app link is attached (cloud and USB).
  std::optional<TransportQueueSender> default_transport;
  ViewNotifier notify_views;
  //! Set when the session's link task reads the app's device information
  //! (USB and iOS links): the actor then hands each record to the handle's
  //! channel of four places.
  bool device_information_channel = false;
  //! Set for a USB session: the runtime makes the session's send queue (its
  //! `default_transport`) and the first link slot with its receiving end.
  bool usb_link_slots = false;
  //! "iOS" for an iPhone: the app must report that platform, and the
  //! session gets the second link slot and its USB HTTP part.
  std::optional<std::string> platform_label;
  //! The daemon's own HTTP port, which an iPhone's HTTP forward must name.
  std::optional<std::uint16_t> usb_http_port;
  //! The pairing object the start answered; kept in the session's project.
  boost::json::value pairing;
  //! The session's trace text in log records.
  std::string session_trace;
  //! The raw capture file; read from `IDE_REMOTE_DEBUG_RAW_LOG` when absent.
  std::optional<std::string> raw_log_path;
  //! Where the capture's appends run (the daemon's blocking pool); in place
  //! when empty.
  std::function<void(std::function<void()>)> blocking_post;
  //! The daemon's blocking pool, where the accessory resource server checks
  //! and reads served files and long app messages are handled; they run in
  //! place without one.
  platform::BlockingPool* blocking_pool = nullptr;
  //! Tests use a fixed seed for the fair order of the loop's sources.
  std::uint64_t seed = 0;
  //! How long a protocol-3 app may go without a ping, in milliseconds; the
  //! engine's own 30 s when 0. Only ever shorter (a daemon setting for tests).
  std::uint64_t heartbeat_ms = 0;
  //! The log forwarder's record channel and lost-record count (cloud and
  //! USB sessions); the session keeps an unread channel of its own without.
  std::shared_ptr<TraceQueue> log_channel;
  std::shared_ptr<std::uint64_t> log_dropped;
  //! The daemon's side of the session's runtime control methods.
  std::shared_ptr<RuntimeControlHooks const> control_hooks;
};

//! Builds the session's handle and spawns its actor on `executor`. The
//! published phase starts as "QRcode".
std::shared_ptr<DebugSession> spawn_session_runtime(boost::asio::any_io_executor executor,
                                                    SessionRuntimeOptions options);

//! A control call on a live session: waits for a place in the inbox (not
//! when the session is closing), checks the ticket, then sends and waits
//! for the answer. "REMOTE_DEBUG_CLOSED" when the session ends first.
boost::asio::awaitable<ControlAnswer> control_call(std::shared_ptr<DebugSession> session, std::string method,
                                                   boost::json::value params,
                                                   std::optional<std::string> expected_generation,
                                                   std::optional<FenceTicket> ticket);

//! Automation's DevTools Protocol call on a live session (`ControlRequest`):
//! the app's JSON-RPC answer, or the error object; {"code":-32000,
//! "message":"REMOTE_DEBUG_CLOSED"} when the session ends first. The
//! ticket is dispatched once the place in the inbox is held. The app gets
//! `timeout_ms` to answer.
boost::asio::awaitable<RpcAnswer> send_automation_control_request(
    std::shared_ptr<DebugSession> session, std::string method, boost::json::value params, std::string target,
    std::optional<std::string> session_id, std::optional<FenceTicket> ticket,
    std::uint64_t timeout_ms = kControlRequestDeadlineMs);

//! {"records": [...]}: the session log's records, oldest first.
boost::json::object read_diagnostic_records(DebugSession const& session);

//! The published status as JSON {"connectionGeneration","pagePath","phase",
//! "relay20","transport","version"}; none without a runtime.
std::optional<boost::json::object> published_status_json(DebugSession const& session);

//! The drained timing samples as records of the session log: each with
//! "stageAtUs", "clockDomain", "rpcId" (from a numeric "wireId"),
//! "requestId" (from a numeric "originalId" of a "host.request." stage) and
//! the batch's "droppedRecords"; a batch of drops alone writes one
//! "timing.samples.dropped".
void flush_timing_samples(SessionTrace& log, remote_debug_core::TimingDrain const& drained);

//! The origin under which an accessory app serves package resources, read
//! from its device information; "USB_AOA_RESOURCE_UNAVAILABLE" otherwise.
std::expected<std::string, std::string> accessory_http_origin(boost::json::value const& device);
//! The code address of a package answer: its "info"'s non-empty
//! "incCodeDownloadUrl", else its non-empty "codeDownloadUrl".
std::optional<std::string> code_download_url(boost::json::value const& answer);

//! The methods whose control calls carry a fence ticket inside a write.
bool control_method_is_fenced(std::string_view method);

//! The session's status object (`RemoteDebugStatus`): the actor's "status"
//! answer with "kind", "device", "connectionGeneration", "stopped",
//! "transportConnected", "transportReady", "secure", "package",
//! "packageCapabilities" and, when the session has a selection, "pairing";
//! keys in ascending byte order. Fails with the "status" query's error
//! ("REMOTE_DEBUG_CLOSED" once the session is closing). Built afresh on
//! every call from the two answers, which may describe two moments.
boost::asio::awaitable<std::expected<boost::json::object, std::string>> status_snapshot(
    std::shared_ptr<DebugSession> session);
//! The snapshot's assembly from the two answers and the session's link and
//! package state (`secure` is the "secure" answer, none when it failed).
boost::json::object assemble_status_snapshot(DebugSession const& session, boost::json::object status,
                                             std::optional<boost::json::value> const& secure);
//! Replaces the package state with {"stage"} or {"stage","error"}.
void set_package_stage(DebugSession& session, std::string_view stage, std::optional<std::string_view> error = {});

}  // namespace workspace::host::remote_debug
