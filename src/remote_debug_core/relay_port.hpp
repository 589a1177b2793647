// The DevTools relay seen from the protocol that carries it. A secure session
// and a legacy session both run the one relay (front ends, pending requests,
// caches, replay); they differ only in how a request the relay made ready for
// the app goes out: as a "Client.CDP" notification or as a legacy JSON-RPC
// request. A `RelayPort` joins the relay's state to that step and to the
// session's timing recorder, so the relay code does not know which protocol
// it serves. Wire ids come from the relay's own counter.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "remote_debug_core/secure_session.hpp"

namespace remote_debug_core {

struct RelayPort {
  RelayState& relay;
  TimingRecorder const& timing;
  //! Turns one relay `to_app` item (a DevTools request under its wire id)
  //! into what the session sends; called at once, in order.
  std::function<std::vector<SecureAction>(SecureAction, std::uint64_t)> to_app;
  //! Time of the input being handled.
  std::uint64_t clock = 0;
};

//! The port of a secure session: requests become "Client.CDP" notifications.
RelayPort secure_relay_port(SecureSession& session);

std::vector<SecureAction> attach_frontend(RelayPort& port, std::uint64_t frontend_id);
void detach_frontend(RelayPort& port, std::uint64_t frontend_id);
std::vector<SecureAction> relay_reset(RelayPort& port);
std::vector<SecureAction> broadcast_contexts_cleared(RelayPort& port);
std::vector<SecureAction> relay_page_changed(RelayPort& port, bool keep_runtime);
std::vector<SecureAction> relay_app_message(RelayPort& port, CdpJson const& message, std::uint64_t now);
std::vector<SecureAction> relay_frontend_request(RelayPort& port, std::uint64_t frontend_id, CdpJson command,
                                                 std::uint64_t now);
std::vector<SecureAction> relay_tick(RelayPort& port, std::uint64_t now);
bool defer_frontend_request(RelayPort& port, std::uint64_t frontend_id, CdpJson const& id);
std::vector<SecureAction> release_deferred_request(RelayPort& port, std::uint64_t frontend_id, CdpJson const& command);
bool relay_holds_request(RelayState const& relay, std::uint64_t wire_id);
std::vector<SecureAction> handle_app_event(RelayPort& port, CdpJson message, std::string_view method);
std::vector<SecureAction> replay_for_frontend(RelayPort& port, std::uint64_t frontend_id);
std::vector<SecureAction> release_replay_hold(RelayPort& port, std::uint64_t frontend_id, std::uint64_t wire_id);
void record_replay_release(RelayPort& port, std::uint64_t frontend_id, std::string_view reason);
platform::Result<void> rewrite_panel_result(RelayState& relay, std::string_view method, CdpJson& result);
//! The ids of the relay's pending request under `wire_id`, for timing.
std::optional<TimingIds> pending_request_ids(RelayState const& relay, std::uint64_t wire_id);
//! The sample "cdp.app.response" for the app's answer `message` to the
//! relay's pending request under `wire_id` (nothing when the relay holds
//! none): its attempt, its error's numeric code and, for "DOM.getDocument",
//! whether a root node came. Taken by both protocols when the app answers.
void record_app_response(RelayState const& relay, TimingRecorder const& timing, CdpJson const& message,
                         std::uint64_t wire_id);

}  // namespace remote_debug_core
