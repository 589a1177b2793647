// The control plane of the secure ("dwem") session: the state the daemon
// keeps about the phone's dwem runtime (launch, current instance, stop,
// requests both ways, heartbeat), the dispatch of every opened app message,
// the three app commands, the start results and instance lifecycle, the
// session close, and the pure steps of the session runtime that touch only
// this state (device ready, command acceptance, heartbeat renewal, deadlines).
//
// Every function is synchronous: it takes the session, one input and `now`,
// changes the session and returns `SecureAction`s that the session runtime
// carries out in order. Nothing here sends, waits or locks; one task owns a
// session. Bounds: 512 open requests to the app and 512 host requests; ids
// and request numbers stay below 2^53.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/secure_link_setup.hpp"
#include "remote_debug_core/secure_tables.hpp"
#include "remote_debug_core/timing_recorder.hpp"

namespace remote_debug_core {

//! Most open requests of either table.
inline constexpr std::size_t kMaxOpenRequests = 512;
//! A request to the app must be answered within this time.
inline constexpr std::uint64_t kAppRequestTimeoutMs = 30000;
//! The next "IDE.Ping" must arrive within this time.
inline constexpr std::uint64_t kHeartbeatMs = 30000;
//! A start or relaunch must complete within this time.
inline constexpr std::uint64_t kLaunchTimeoutMs = 120000;
//! A requested close ends the session after this time at the latest.
inline constexpr std::uint64_t kCloseGraceMs = 2000;

//! Codes of the method table; any other name is `kUnknownMethod`.
inline constexpr std::uint8_t kUnknownMethod = 255;
inline constexpr std::uint8_t kMethodGetBasicParams = 1;
inline constexpr std::uint8_t kMethodGetMiniAppPackage = 2;
inline constexpr std::uint8_t kMethodPreparePackage = 25;

//! Code of a method name in the secure protocol's table (0..25, else 255).
std::uint8_t secure_method_code(std::string_view method);
//! Name of a method code; empty for 255 and codes outside the table.
std::string_view secure_method_name(std::uint8_t code);

//! Kinds of requests to the app, stored with each pending request.
enum class AppRequestKind : std::uint8_t { start = 0, relaunch = 1, stop = 2, session_list = 3, other = 4 };

//! Events one input of the app brought, for the session runtime's event
//! ring; the runtime takes them after each of its turns.
inline constexpr std::size_t kMaxTurnEvents = 2000;

//! An app event as the session runtime files it: {"target","generation",
//! "sessionId"} and the DevTools event.
struct TurnEvent {
  CdpJson identity;
  CdpJson event;
};

//! Tag values are part of the contract with the session runtime.
enum class SecureActionTag : std::uint8_t {
  to_frontend = 0,
  to_app = 1,
  host_request = 2,
  notice = 3,
  session_ended = 4,
};

struct SecureAction {
  SecureActionTag tag = SecureActionTag::notice;
  //! `to_frontend`: the DevTools front end.
  std::uint64_t frontend_id = 0;
  //! `host_request`: method code and request number.
  std::uint8_t method_code = 0;
  std::uint64_t request_number = 0;
  //! `to_frontend` and `to_app`: the message (without "jsonrpc");
  //! `host_request`: the params.
  CdpJson message;
  //! `notice`: a status word or an error code. `to_frontend`: empty, or the
  //! message's compact text written ahead by its owner (the session runtime
  //! writes long ones off its thread), `message` then keeping only its "id"
  //! and "error".
  std::string text;
  //! `to_app` made by the relay: a front end's DevTools message that still
  //! has to be wrapped as "Client.CDP" (`expand_app_action`); `frontend_id`
  //! names its front end when `frontend_known`.
  bool frontend_cdp = false;
  bool frontend_known = false;
};

//! What a failed command's outcome tells of the app's side.
enum class CommandEnd {
  //! The app may have acted on it: its own error, a time-out, a close.
  in_doubt,
  //! Refused before its request left for the app, which never saw it.
  not_sent,
  //! The app refused the launch (`record_launch_rejection`): nothing was
  //! launched. Only the engine marks an outcome so: a "confirmedLaunchRejection"
  //! member an app wrote into an error the engine passes on marks nothing.
  launch_rejected,
};

//! A command's result for its waiter: Ok or Err with a JSON value.
struct CommandOutcome {
  std::string name;
  bool ok = false;
  CdpJson value;
  CommandEnd end = CommandEnd::in_doubt;
  //! The number the waiter handed the command in with (`accept_app_command`):
  //! the outcome ends that command and no other of the same name. 0 for a
  //! command no waiter numbered.
  std::uint64_t command = 0;
};

//! A command whose outcome a waiter expects: its name and the waiter's number.
struct PendingCommand {
  std::string name;
  std::uint64_t number = 0;
};

//! A response to a kind-4 request, for its caller.
struct AppResponse {
  std::uint64_t id = 0;
  bool ok = false;
  CdpJson value;
};

struct PendingRequest {
  std::uint64_t deadline = 0;
  AppRequestKind kind = AppRequestKind::other;
};

//! Ids of one dwem instance.
struct InstanceIds {
  std::string instance_id;
  std::string operation_id;

  friend bool operator==(InstanceIds const&, InstanceIds const&) = default;
};

//! The start or relaunch in progress.
struct LaunchRecord {
  //! "Client.Start" or "Client.Relaunch".
  std::string command;
  //! The instance a relaunch replaces; messages naming it are stale.
  std::optional<InstanceIds> replaced_instance;
  //! Ids the app named for the new instance; later messages must match.
  std::optional<InstanceIds> confirmed_ids;
  //! A failure the runtime recorded; it overrides what the app reports.
  std::optional<std::string> failure_code;
  //! An "IDE.StartResult" that arrived before the command's result.
  std::optional<CdpJson> deferred_start_result;
  //! The app has answered the command without error.
  bool acknowledged = false;
};

//! What the runtime needs to answer a host request of the app.
struct HostRequestContext {
  //! The app's JSON-RPC request id.
  CdpJson request_id;
  InstanceIds ids;
};

struct HostRequestEntry {
  std::optional<HostRequestContext> context;
  std::uint64_t epoch = 0;
};

//! One per secure session, owned by the session runtime's task.
struct SecureSession {
  //! Time of the input being handled; set on entry to every call.
  std::uint64_t clock = 0;
  bool link_ready = false;
  bool closed = false;
  std::optional<std::uint64_t> session_generation;
  std::optional<std::string> target_miniapp_id;
  bool widget_targets = false;
  std::int64_t last_ping_seq = -1;
  //! How long the app may go without a ping; `kHeartbeatMs` unless the
  //! runtime shortens it (a daemon setting for tests).
  std::uint64_t heartbeat_ms = kHeartbeatMs;
  std::optional<std::uint64_t> heartbeat_deadline;
  std::optional<CdpJson> device_info;

  std::map<std::uint64_t, PendingRequest> pending_requests;
  std::uint64_t last_request_id = 0;
  std::vector<AppResponse> responses;
  std::map<std::uint64_t, HostRequestEntry> host_requests;
  std::uint64_t last_host_request = 0;
  //! Raised by every close and every new device-ready.
  std::uint64_t connection_epoch = 1;

  //! Commands whose outcome a waiter expects, in order; one per name.
  std::vector<PendingCommand> pending_commands;
  std::vector<CommandOutcome> command_outcomes;

  std::optional<LaunchRecord> launch;
  std::uint64_t launch_deadline = 0;
  std::optional<InstanceIds> current_instance;
  std::optional<InstanceIds> stop_target;

  bool close_requested = false;
  std::optional<std::uint64_t> close_deadline;

  // The app's dwem sessions and pages.
  std::map<std::uint64_t, CdpJson> sessions;
  std::int64_t last_change_seq = -1;
  //! Session events waiting for their turn, by change_seq; at most 512.
  std::map<std::uint64_t, CdpJson> session_events;
  bool list_in_flight = false;
  bool list_wanted = false;
  bool snapshot_received = false;
  std::map<PageKey, PageRecord> pages;
  std::int64_t last_page_seq = -1;
  bool page_seen = false;
  std::optional<std::string> page_seen_instance;

  // DevTools targets and the traffic with the app.
  std::map<std::uint64_t, PageTarget> page_targets;
  //! By request id text; at most 256.
  std::map<std::string, RelayRequest> relay_requests;
  std::set<std::uint64_t> wire_ids_in_flight;
  std::map<std::string, DirectRequest> direct_requests;
  std::vector<CompletedRequest> completed_requests;
  //! At most 512.
  std::vector<QueuedCommand> queued_commands;
  AppEventBudget app_events;
  //! Taken by the session runtime at the end of each of its turns.
  std::vector<TurnEvent> turn_events;
  //! Descriptor of the target each front end is attached to.
  std::map<std::uint64_t, CdpJson> frontend_targets;
  //! Requests forwarded to the app; names their request id texts.
  std::uint64_t request_counter = 0;
  //! The front end each forwarded wire id was sent for.
  std::map<std::uint64_t, std::uint64_t> request_frontends;
  RelayState relay;

  //! Disabled until the runtime installs its recorder.
  TimingRecorder timing;
};

//! A new session: epoch 1, counters 0, sequences -1, every table empty.
SecureSession create_secure_session(std::optional<std::string> target_miniapp_id, bool widget_targets);

// ---- inbound dispatch --------------------------------------------------------

//! Handles one opened app message at `now`. Never fails: problems become an
//! error reply, a `Notice`, or nothing.
std::vector<SecureAction> handle_app_message(SecureSession& session, CdpJson const& message, std::uint64_t now);

//! The per-method dispatch behind `handle_app_message`.
platform::Result<std::vector<SecureAction>> handle_ide_method(SecureSession& session, std::uint8_t code,
                                                              CdpJson const& params, CdpJson const& message,
                                                              std::uint64_t now);

//! Ok, or Err("STALE_REMOTE_DWEM_IDENTITY") when the link is not ready or the
//! params name another protocol, generation, client or mini-program.
platform::Result<void> check_dwem_identity(SecureSession const& session, CdpJson const& params, bool require_client);

SecureAction result_reply(CdpJson const& id, CdpJson result);
SecureAction error_reply(CdpJson const& id, std::string_view text);
//! {"code":-32000,"message":text}
CdpJson rpc_error_object(std::string_view text);
//! The code at the head of an error text ("CODE: detail"), or
//! "REMOTE_DWEM_START_FAILED" when the head is no code.
std::string error_code_from_text(std::string_view text);
//! Records the outcome, under the waiter's number, when a waiter expects
//! `name`; drops it otherwise.
void complete_command(SecureSession& session, std::string_view name, bool ok, CdpJson value,
                      CommandEnd end = CommandEnd::in_doubt);
//! Closes the session and appends a `Notice` with the text's code.
std::vector<SecureAction> fail_session(SecureSession& session, std::string_view text);
//! {"vizudavore_v":2,"session_generation":g|0,"client_id":1}
CdpJson dwem_hello(SecureSession const& session);

// ---- requests to the app and host requests ------------------------------------

struct SentRequest {
  std::uint64_t id = 0;
  SecureAction action;
};

platform::Result<SentRequest> send_app_request(SecureSession& session, std::string_view method, CdpJson params,
                                               AppRequestKind kind, std::uint64_t now);
//! [ToApp], or [Notice(code)].
std::vector<SecureAction> app_request_actions(SecureSession& session, std::string_view method, CdpJson params,
                                              AppRequestKind kind, std::uint64_t now);
//! A kind-4 request for a caller outside the session; "REMOTE_DWEM_NOT_CONNECTED"
//! when the link is not ready or closed.
platform::Result<SentRequest> request_app(SecureSession& session, std::string_view method, CdpJson params,
                                          std::uint64_t now);
//! [HostRequest], or [Notice("REMOTE_DWEM_REQUEST_LIMIT")].
std::vector<SecureAction> register_host_request(SecureSession& session, std::uint8_t method_code, CdpJson params,
                                                std::optional<HostRequestContext> context);
//! Asks the app for its session list (kind 3), or only notes that one is
//! wanted while a request is out or no instance runs.
std::vector<SecureAction> request_session_list(SecureSession& session, std::uint64_t now);
//! [ToFrontend(id, {"id","error"})] when an id is given, else nothing.
std::vector<SecureAction> frontend_error_reply(std::uint64_t frontend_id, std::optional<CdpJson> id, CdpJson error);
CdpJson cdp_error_object(std::string_view text);

// ---- app commands, start results, instance lifecycle ---------------------------

//! "Android", "iOS", "HarmonyOS", exactly.
bool is_known_platform(std::string_view platform);
std::vector<SecureAction> begin_command(SecureSession& session, std::string_view method, std::uint64_t now);
std::vector<SecureAction> begin_stop(SecureSession& session, std::uint64_t now);
//! The runtime's answer to host request `number` once its task is done;
//! nothing when the session no longer holds the request. "preparePackage"
//! stands for no app request: with the package ready the launch's command
//! goes to the app, else the launch fails with the error. Any other request
//! is answered under the app's own id; a failed "IDE.GetBasicParams" or
//! "IDE.2.GetMiniAppPackage" of the launching instance also becomes the
//! launch's failure.
std::vector<SecureAction> answer_host_request(SecureSession& session, std::uint64_t number, std::uint8_t method_code,
                                              std::expected<CdpJson, std::string> outcome, std::uint64_t now);
std::optional<InstanceIds> match_launch_ids(SecureSession& session, CdpJson const& params);
std::vector<SecureAction> apply_start_result(SecureSession& session, CdpJson const& params, std::uint64_t now);
//! The app refused the launch of `command`: its outcome, marked as a launch
//! rejection, under the number of the waiter that expects it (0 when none).
void record_launch_rejection(SecureSession& session, std::string const& command, CdpJson error);
//! The response to a pending request of kind 0 or 1.
std::vector<SecureAction> handle_start_acknowledgement(SecureSession& session, AppRequestKind kind,
                                                       CdpJson const& message, std::uint64_t now);
platform::Result<std::vector<SecureAction>> handle_start_data_request(SecureSession& session, std::uint8_t code,
                                                                      CdpJson const& params, CdpJson const& message);
platform::Result<std::vector<SecureAction>> handle_start_result(SecureSession& session, CdpJson const& params,
                                                                std::uint64_t now);
platform::Result<std::vector<SecureAction>> handle_instance_closed(SecureSession& session, CdpJson const& params);

// ---- close --------------------------------------------------------------------

//! Wipes the secure protocol's tables; ends with Notice("Closed") and
//! SessionEnded; nothing when already closed.
std::vector<SecureAction> close_session(SecureSession& session);
//! Stops a running instance first (closing at the latest 2000 ms later);
//! closes at once when none runs.
std::vector<SecureAction> request_close(SecureSession& session);

// ---- the DevTools relay ----------------------------------------------------------
// Front ends attach to the relay; their requests get session-wide wire ids and
// their answers go back under their own ids. Every `to_app` item the relay
// gives has been through `expand_app_action` already.

//! A fresh record for the front end, then what it has missed.
std::vector<SecureAction> attach_frontend(SecureSession& session, std::uint64_t frontend_id);
//! Drops the front end and its pending requests without any answer.
void detach_frontend(SecureSession& session, std::uint64_t frontend_id);
//! The session was reset: pending requests fail, caches empty.
std::vector<SecureAction> relay_reset(SecureSession& session);
//! {"method":"Runtime.executionContextsCleared"} for every front end.
std::vector<SecureAction> broadcast_contexts_cleared(SecureSession& session);
//! Pending requests fail with "REMOTE_DEBUG_PAGE_CHANGED" ("Runtime." ones
//! stay when `keep_runtime`); holds end.
std::vector<SecureAction> relay_page_changed(SecureSession& session, bool keep_runtime);
//! An event or an answer of the app for the front ends.
std::vector<SecureAction> relay_app_message(SecureSession& session, CdpJson const& message, std::uint64_t now);
//! A front end's command whose target is ready, on its way to the app.
std::vector<SecureAction> relay_frontend_request(SecureSession& session, std::uint64_t frontend_id, CdpJson command,
                                                 std::uint64_t now);
//! The document retry, the time-outs and unfinished replays.
std::vector<SecureAction> relay_tick(SecureSession& session, std::uint64_t now);
//! Holds a "Page.getResourceTree" id for the front end; false when the relay
//! cannot (front end not attached, bad id, id already held).
bool defer_frontend_request(SecureSession& session, std::uint64_t frontend_id, CdpJson const& id);
//! A "Page.getResourceTree" command answered with an error leaves the front
//! end's deferred ids; the last one ends its hold.
std::vector<SecureAction> release_deferred_request(SecureSession& session, std::uint64_t frontend_id,
                                                   CdpJson const& command);
//! True when the relay holds a front end's request under this wire id.
bool relay_holds_request(SecureSession const& session, std::uint64_t wire_id);

// App events and replay to front ends.
std::vector<SecureAction> handle_app_event(SecureSession& session, CdpJson message, std::string_view method);
std::vector<SecureAction> replay_for_frontend(SecureSession& session, std::uint64_t frontend_id);
std::vector<SecureAction> release_replay_hold(SecureSession& session, std::uint64_t frontend_id,
                                              std::uint64_t wire_id);
void record_replay_release(SecureSession& session, std::uint64_t frontend_id, std::string_view reason);
//! {"id":id,"error":{"code":code,"message":text}}
CdpJson jsonrpc_error_response(CdpJson id, double code, std::string_view text);
//! The panel rewrite of an answer's result ("DOM.getDocument",
//! "CSS.getMatchedStylesForNode"); other methods pass. Err holds the text.
platform::Result<void> rewrite_panel_result(SecureSession& session, std::string_view method, CdpJson& result);

// ---- DevTools requests to the app ---------------------------------------------------

//! A front end's DevTools message (its "id" the relay's wire id) wrapped as a
//! "Client.CDP" notification to its target session, or its error reply
//! through the relay; nothing without a current instance or an id.
std::vector<SecureAction> forward_frontend_cdp(SecureSession& session, CdpJson message, std::uint64_t now,
                                               std::optional<std::uint64_t> frontend);
//! {"id","error":{"code","message"}} under the message's id; none without one.
std::optional<CdpJson> cdp_error_answer(CdpJson const& message, double code, std::string_view text);
//! "Method not supported by <cdp_backend|selected> backend: <method>".
std::string unsupported_method_text(CdpJson const& target, std::string_view method);
//! `cdp_error_answer` through the relay's response path.
std::vector<SecureAction> reply_cdp_error(SecureSession& session, CdpJson const& message, double code,
                                          std::string_view text, std::uint64_t now);
//! A relay `to_app` item carrying a front end's message goes through
//! `forward_frontend_cdp`; any other item is given back as it is.
std::vector<SecureAction> expand_app_action(SecureSession& session, SecureAction action, std::uint64_t now);
//! The targets of the current instance as front ends see them.
std::vector<CdpJson> describe_targets(SecureSession const& session);

// ---- sessions and pages ---------------------------------------------------------

//! The rules of a session entry; `allow_missing_backend` on an iOS device.
bool check_session_entry(CdpJson const& entry, std::optional<std::string> const& target_miniapp_id,
                         bool allow_missing_backend);
//! "logic", "view", "web" and "native" entries are stored; others passed over.
bool is_stored_session_type(CdpJson const& entry);
std::vector<SecureAction> apply_session_events(SecureSession& session, std::uint64_t now);
//! "IDE.SessionChanged".
platform::Result<std::vector<SecureAction>> handle_session_changed(SecureSession& session, CdpJson const& params,
                                                                   std::uint64_t now);
//! The result of "Client.GetSessionList".
std::vector<SecureAction> handle_session_snapshot(SecureSession& session, CdpJson const& result, std::uint64_t now);

bool check_page_entry(CdpJson const& entry, std::optional<std::string> const& target_miniapp_id);
std::optional<PageRecord> read_page_record(CdpJson const& entry);
PageRecord const* current_page(SecureSession const& session);
std::optional<CdpJson> current_page_json(SecureSession const& session);
//! "native", "web" or none, by the entry's type and back end.
std::optional<std::string_view> page_backend_kind(CdpJson const& entry);
bool session_serves_page(PageRecord const& page, CdpJson const& entry);
std::vector<std::uint64_t> target_session_candidates(SecureSession const& session, PageRecord const* page);
//! Ids of the "logic" sessions of the current instance, ascending.
std::vector<std::uint64_t> current_logic_sessions(SecureSession const& session);
std::optional<SelectedTarget> selected_target(SecureSession const& session);
std::optional<std::string> current_page_path(SecureSession const& session);
std::optional<PageRef> current_page_ref(SecureSession const& session);
std::vector<SecureAction> handle_target_change(SecureSession& session, std::optional<SelectedTarget> const& previous,
                                               std::uint64_t now);
std::vector<SecureAction> prepare_backends(SecureSession& session, std::uint64_t now);
//! "IDE.PageShow" (visible) and "IDE.PageHide".
platform::Result<std::vector<SecureAction>> handle_page_event(SecureSession& session, CdpJson const& params,
                                                              bool visible, std::uint64_t now);

// ---- DevTools targets -------------------------------------------------------------

//! The descriptor of a target of `kind` ("service", "page", "widget").
platform::Result<CdpJson> attach_target(SecureSession const& session, std::string_view kind,
                                        CdpJson const* requested_session);
CdpJson target_status(std::vector<std::uint64_t> const& session_ids, bool selected, std::uint64_t selected_id,
                      bool visible);
//! The "status" answer of a session on this engine: "connected",
//! "generation", "handshake", "instance", "miniappId", "miniappSelected",
//! "sessionGeneration", "sessions" (those of the selected instance, each
//! with "sessionId", "type", "rendererType", "cdpBackend") and "targets"
//! ("service", "page", "widget" descriptors), keys in byte order.
CdpJson protocol3_status_view(SecureSession const& session);

//! A DevTools request of a caller outside the session, sent as "Client.CDP"
//! under the request id "raw-<generation>-<n>" and answered through
//! `completed_requests` under the wire id n.
struct DirectSent {
  std::uint64_t wire_id = 0;
  std::string request_id;
  std::vector<SecureAction> actions;
};
//! Resolves the target of `kind` (or `requested_session`), takes the next
//! request number and sends; the refusals are the target's, "REMOTE_DWEM_NOT_READY",
//! "STALE_REMOTE_DWEM_TARGET", "REMOTE_DWEM_CDP_LIMIT" and, with the number
//! used, "REMOTE_DWEM_PAGE_NOT_READY" for a page that is not the selected one.
platform::Result<DirectSent> send_direct_request(SecureSession& session, std::string_view kind,
                                                 CdpJson const* requested_session, std::string_view method,
                                                 CdpJson params, std::uint64_t now, std::uint64_t deadline_ms);
//! Forgets a direct request whose caller stopped waiting.
void forget_direct_request(SecureSession& session, std::string const& request_id);

struct FrontendRoute {
  bool ready = false;
  std::optional<std::uint64_t> session_id;
};
FrontendRoute route_frontend_command(SecureSession const& session, std::uint64_t frontend_id, std::string_view method);
std::vector<SecureAction> queue_frontend_command(SecureSession& session, std::uint64_t frontend_id, CdpJson command,
                                                 std::uint64_t now);
std::vector<SecureAction> prepare_backend(SecureSession& session, std::uint64_t session_id, std::uint64_t now);
std::vector<SecureAction> send_next_init_step(SecureSession& session, std::uint64_t session_id, std::uint64_t now);
//! The timing sample of a queued command leaving the queue.
void record_command_schedule(SecureSession const& session, QueuedCommand const& command, std::string_view reason);

// ---- the app's DevTools traffic -------------------------------------------------------

//! "IDE.CDP".
platform::Result<std::vector<SecureAction>> handle_app_cdp(SecureSession& session, CdpJson const& params,
                                                           std::uint64_t now);
std::vector<SecureAction> drain_queued_commands(SecureSession& session, std::uint64_t now);
void fail_direct_requests(SecureSession& session, std::string_view code);
//! Drops the page target of a session and the relay requests routed to it.
void drop_session_target(SecureSession& session, std::uint64_t session_id);
//! Drops the relay requests routed to a session.
void drop_relay_requests_of(SecureSession& session, std::uint64_t session_id);
//! Relay requests past their deadline end with "REMOTE_DWEM_CDP_TIMEOUT".
std::vector<SecureAction> expire_relay_requests(SecureSession& session, std::uint64_t now);

// ---- pure steps of the session runtime ------------------------------------------

//! The `DeviceReady` step: Err "REMOTE_DWEM_ALREADY_STARTED" or
//! "REMOTE_DWEM_V2_REQUIRED", else the link becomes ready and "Client.Start"
//! begins.
platform::Result<std::vector<SecureAction>> accept_device_ready(SecureSession& session, CdpJson const& info,
                                                                std::uint64_t now);
//! A command from a waiter: "Client.Start", "Client.Relaunch" or "Client.Stop".
//! `command` is the waiter's number for it, which its outcome carries. One of
//! the same name already pending refuses it: an Err outcome
//! "REMOTE_DWEM_COMMAND_IN_PROGRESS" under its own number (not sent), and the
//! notice; the pending one goes on.
std::vector<SecureAction> accept_app_command(SecureSession& session, std::string_view method, std::uint64_t now,
                                             std::uint64_t command = 0);
//! The `PongSent` step: renews the heartbeat of a ready, open session.
void renew_heartbeat_after_pong(SecureSession& session, std::uint64_t now);

//! What one deadline check yields, set-up outcomes first.
struct DeadlineCheck {
  std::vector<SetupOutcome> setup;
  std::vector<SecureAction> actions;
};

//! The timer items of the secure session and its link set-up, in order: the
//! iOS metadata poll, the ready and device-info time-outs, the metadata
//! time-out, the close deadline, the heartbeat, the launch deadline, and the
//! pending requests by kind. A deadline passes when `now` is at or after it.
DeadlineCheck secure_deadline_check(SecureSession& session, SecureLinkSetup& setup, std::uint64_t now);

}  // namespace remote_debug_core
