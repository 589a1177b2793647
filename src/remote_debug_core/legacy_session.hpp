// The legacy session: older phone apps speak plain JSON-RPC 2.0 without
// sealing. They report the mini-program's page life cycle, carry DevTools
// traffic inside "IDE.2.PostEvent", ask for their start data with
// "IDE.GetBasicParams" / "IDE.2.GetMiniAppPackage" and end the link with
// "IDE.CloseConnect". DevTools requests reach them as "Client.2.MainEvent"
// (script context) or "Client.2.DomChange" (page) requests whose params are
// the DevTools request as a JSON text.
//
// Front ends share the same relay as in a secure session (relay_port.hpp);
// only the last step differs. Many commands make sense only once the app has
// named a page, so they wait for one.
//
// Every function is synchronous on the session and returns `SecureAction`s
// for the session runtime; nothing here sends, waits or locks. Bounds: 2000
// recorded events / 2 MiB, fewer than 4096 open host requests, 4096 pending
// requests to the app, 256 waiting commands, 4096 ids in flight; ids stay
// below 2^53.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/relay_port.hpp"
#include "remote_debug_core/secure_link_setup.hpp"
#include "remote_debug_core/secure_session.hpp"
#include "remote_debug_core/timing_recorder.hpp"

namespace remote_debug_core {

inline constexpr std::size_t kMaxLegacyEvents = 2000;
inline constexpr std::uint64_t kMaxLegacyEventBytes = 2097152;
inline constexpr std::size_t kMaxLegacyHostRequests = 4096;
inline constexpr std::size_t kMaxLegacyPendingRequests = 4096;
inline constexpr std::uint64_t kLegacyRequestTimeoutMs = 15000;
inline constexpr std::size_t kMaxWaitingCommands = 256;
inline constexpr std::uint64_t kWaitingCommandMs = 15000;
inline constexpr std::size_t kMaxInFlightIds = 4096;
inline constexpr std::uint32_t kMaxLegacyAttempts = 3;
inline constexpr std::uint64_t kLegacyRetryGapMs = 300;

//! Target codes of the method table: the script context and the page.
inline constexpr std::uint8_t kLegacyMainEvent = 7;
inline constexpr std::uint8_t kLegacyDomChange = 8;

//! How the app wrote a page id; replies use the same form.
enum class PageIdForm : std::uint8_t { number = 0, text = 1, none = 2 };

struct LegacyPageId {
  std::uint64_t id = 0;
  PageIdForm form = PageIdForm::none;
};

//! An app event kept for front ends that attach later.
struct LegacyEvent {
  //! {"target","generation","sessionId"}
  CdpJson record;
  CdpJson event;
  std::uint64_t size = 0;
};

//! A request to the app, answered at the top level.
struct LegacyPendingRequest {
  std::uint64_t link_generation = 0;
  std::uint64_t deadline = 0;
};

//! A DevTools request of a caller outside the relay (negative id).
struct LegacyDirectRequest {
  std::uint64_t link_generation = 0;
  std::uint64_t deadline = 0;
  LegacyPageId page;
};

struct LegacyCompletedRequest {
  std::int64_t id = 0;
  bool ok = false;
  CdpJson value;
};

//! A relayed ".enable" request, sent again until answered.
struct LegacyRetry {
  //! The DevTools request as sent (with its "thingPageId" when it had one).
  CdpJson request;
  std::optional<std::uint64_t> frontend_id;
  std::uint64_t deadline = 0;
  std::uint64_t last_sent_at = 0;
  std::uint8_t target_code = kLegacyMainEvent;
  std::uint32_t attempts = 1;
};

//! A front end's command waiting for a page.
struct WaitingCommand {
  std::uint64_t frontend_id = 0;
  CdpJson command;
  std::optional<std::uint64_t> id;
  std::uint64_t deadline = 0;
  std::optional<TimingRecorder::Clock::time_point> timing_start;
};

//! One per legacy link, owned by the session runtime's task.
struct LegacySession {
  std::uint64_t clock = 0;
  bool closed = false;
  //! The app has asked for its start data.
  bool connected = false;
  //! "Connected", "Loaded" or "Closed"; empty before.
  std::string status_text;
  std::uint64_t page_id = 0;
  PageIdForm page_id_form = PageIdForm::none;
  //! A page id has been adopted since the last close.
  bool page_known = false;
  //! The mini-program's pages are widgets.
  bool widget_targets = false;
  std::uint64_t lifecycle_generation = 0;
  std::optional<CdpJson> loaded_page;
  bool shown_matches_loaded = false;
  std::uint64_t shown_generation = 0;
  //! Raised by the close; stamped on requests and recorded events.
  std::uint64_t link_generation = 1;

  std::deque<LegacyEvent> legacy_events;
  //! The events recorded since the session runtime last took them.
  std::vector<TurnEvent> turn_events;
  std::uint64_t legacy_event_bytes = 0;
  //! Request number to the app's own request id.
  std::map<std::uint64_t, CdpJson> host_requests;
  std::uint64_t last_host_request = 0;
  //! By JSON-RPC id.
  std::map<std::uint64_t, LegacyPendingRequest> pending_app_requests;
  std::uint64_t legacy_request_counter = 0;
  std::map<std::int64_t, LegacyDirectRequest> direct_requests;
  std::vector<AppResponse> responses;
  std::vector<LegacyCompletedRequest> completed_requests;

  //! By wire id.
  std::map<std::uint64_t, LegacyRetry> retry_requests;
  //! Front-end command id to the page it was sent on.
  std::map<std::uint64_t, std::uint64_t> in_flight_ids;
  std::deque<WaitingCommand> waiting_commands;

  //! The relay keeps the session's one wire id counter.
  RelayState relay;
  TimingRecorder timing;
};

LegacySession create_legacy_session(bool widget_targets);

//! The relay seen from a legacy session: requests become legacy requests.
RelayPort legacy_relay_port(LegacySession& session);

// ---- app messages and close ------------------------------------------------------

//! A DevTools message inside "IDE.2.PostEvent" that the reader refuses
//! (too deep, not JSON) and that answers a request is that request's error
//! answer {"code": -32000, "message": code}: "REMOTE_DEBUG_DOM_TOO_DEEP" for
//! a "DOM." request nested too deep, "REMOTE_DEBUG_MESSAGE_TOO_DEEP" for
//! another, "REMOTE_DEBUG_INVALID_CDP_RESPONSE" for any other refusal.
std::vector<SecureAction> handle_legacy_app_message(LegacySession& session, CdpJson const& message,
                                                    std::uint64_t now);
//! The app's message `text` that the reader refused with `error`: when it
//! answers a request to the app (an id and no method), that request fails
//! with "REMOTE_DEBUG_MESSAGE_TOO_DEEP" or
//! "REMOTE_DEBUG_INVALID_CDP_RESPONSE" (in `responses`), instead of waiting
//! for its time-out.
void refuse_legacy_app_message(LegacySession& session, std::string_view text, platform::Error const& error);
//! The opening (first piece) of an app message refused for its size before
//! the rest arrived: the request it answers fails now with
//! "REMOTE_DEBUG_FRAME_TOO_LARGE" rather than at its time-out. A DevTools
//! answer inside "IDE.2.PostEvent" is known by the id the opening shows; its
//! error answer goes the way the app's own would. An answer whose id has not
//! come yet fails nothing (it may answer a request that has already ended).
//! An answer to a request to the app is known by its id (in `responses`).
//! Anything else changes nothing.
std::vector<SecureAction> refuse_long_legacy_app_message(LegacySession& session, std::string_view opening,
                                                         std::uint64_t now);
std::vector<SecureAction> register_legacy_host_request(LegacySession& session, CdpJson const& message,
                                                       std::uint8_t method_code, CdpJson const& params);
//! Ends with Notice("Closed") and SessionEnded; nothing when already closed.
std::vector<SecureAction> close_legacy_session(LegacySession& session);
void fail_direct_requests_legacy(LegacySession& session, std::string_view code);
void clear_legacy_events(LegacySession& session);
//! An integer 0..2^64-1 (form number) or a text holding one (form text).
LegacyPageId parse_page_id(CdpJson const* value);
std::optional<CdpJson> page_id_value(std::uint64_t id, PageIdForm form);

// ---- front-end commands and the page wait -----------------------------------------

std::vector<SecureAction> legacy_frontend_command(LegacySession& session, std::uint64_t frontend_id, CdpJson command,
                                                  std::uint64_t now);
std::vector<SecureAction> expire_waiting_commands(LegacySession& session, std::uint64_t now);
std::vector<SecureAction> flush_waiting_commands(LegacySession& session, std::uint64_t now);
std::vector<SecureAction> prepare_legacy_page(LegacySession& session, std::uint64_t now);
std::vector<SecureAction> retry_legacy_requests(LegacySession& session, std::uint64_t now);
std::vector<SecureAction> forward_legacy_app_message(LegacySession& session, CdpJson const& message,
                                                     std::uint64_t now);
//! The descriptor {"target","generation","sessionId"} of a legacy target.
platform::Result<CdpJson> attach_legacy_target(LegacySession const& session, std::string_view kind,
                                               CdpJson const* requested_session);
//! "legacy.command.wait-page" with the reason; none without a timing start.
void record_wait_sample(LegacySession const& session, WaitingCommand const& command, std::string_view reason);
std::vector<SecureAction> legacy_error_reply(std::uint64_t frontend_id, CdpJson const* id, std::string_view code);

// ---- requests to the app -----------------------------------------------------------

std::vector<SecureAction> dispatch_legacy_cdp(LegacySession& session, SecureAction item);
std::vector<SecureAction> send_legacy_cdp(LegacySession& session, std::uint8_t target_code, CdpJson const& request,
                                          std::optional<CdpJson> const& page_id);

struct LegacyRpc {
  std::uint64_t id = 0;
  std::vector<SecureAction> actions;
};
//! Errors "REMOTE_DEBUG_CLOSED", "REMOTE_DEBUG_REQUEST_LIMIT".
platform::Result<LegacyRpc> send_legacy_rpc(LegacySession& session, std::string_view method, CdpJson params,
                                            std::uint64_t now);
//! A DevTools request of a caller outside the relay under its negative id
//! (-1 .. -(2^53 - 1)); its outcome arrives in `completed_requests`.
platform::Result<std::vector<SecureAction>> send_legacy_direct_request(LegacySession& session, CdpJson request,
                                                                       std::uint64_t now);

// ---- the timer -----------------------------------------------------------------------

//! The legacy items of the runtime's periodic check: the relay's tick, then
//! the expired waits, then the requests to the app past their deadline.
std::vector<SecureAction> legacy_timer_check(LegacySession& session, std::uint64_t now);

// ---- the link: secure until the app presents the pairing token -------------------------

//! What the runtime keeps per pairing to choose the protocol of a link.
struct AppLinkRoute {
  //! Given: the pairing token an old app sends in the clear. Never logged.
  std::string pairing_token;
  //! Given: taken over by a legacy session.
  bool widget_targets = false;
  //! Some link of this pairing has accepted a sealed frame; from then on
  //! the token can no longer turn a link legacy.
  bool sealed_frame_accepted = false;
  std::optional<LegacySession> legacy;
};

struct RoutedAppMessage {
  //! This message turned the link legacy.
  bool turned_legacy = false;
  //! Secure link: what the set-up gave.
  std::vector<SetupOutcome> setup;
  //! Legacy link: the early acknowledgement first, then the handler's.
  std::vector<SecureAction> actions;
};

//! One inbound message of the app. A secure link hands it to the set-up,
//! unless it carries the pairing token before any sealed frame was accepted:
//! then the link turns legacy for good (its set-up is closed) and this and
//! every later message go to the legacy session.
RoutedAppMessage route_app_message(AppLinkRoute& route, SecureLinkSetup& setup, std::string_view text,
                                   std::uint64_t now);

}  // namespace remote_debug_core
