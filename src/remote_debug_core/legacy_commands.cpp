// The legacy session's DevTools side: front-end commands and the wait for a
// page, the page preparation, re-sending of unanswered ".enable" requests,
// the app's messages for the front ends, target attachment, the building of
// legacy requests to the app, the timer and the choice of protocol per link.
#include <cmath>
#include <string>

#include "platform/crypto.hpp"
#include "remote_debug_core/cdp_build.hpp"
#include "remote_debug_core/legacy_session.hpp"
#include "remote_debug_core/secure_support.hpp"

namespace remote_debug_core {
namespace {

using secure_support::append_actions;
using secure_support::to_app_action;
using secure_support::to_frontend_action;

//! The last JSON-RPC id of a legacy request.
constexpr std::uint64_t kLastLegacyRequestId = kMaxJsonSafeInteger;

bool waits_for_page(std::string_view method) {
  return method.ends_with(".enable") || method == "DOM.getDocument" || method == "Page.getResourceTree";
}

bool is_timed_wait(std::string_view method) {
  for (std::string_view name : {"Runtime.enable", "DOM.enable", "CSS.enable", "Overlay.enable", "Page.enable",
                                "Page.getResourceTree", "DOM.getDocument"}) {
    if (method == name) return true;
  }
  return false;
}

std::string_view legacy_method_name(std::uint8_t target_code) {
  return target_code == kLegacyMainEvent ? "Client.2.MainEvent" : "Client.2.DomChange";
}

std::optional<CdpJson> current_page_value(LegacySession const& session) {
  return page_id_value(session.page_id, session.page_id_form);
}

// A waiting command leaves the queue unanswered by the app.
void expire_one(LegacySession& session, WaitingCommand const& waiting, std::vector<SecureAction>& out) {
  record_wait_sample(session, waiting, "timeout");
  append_actions(out, legacy_error_reply(waiting.frontend_id, waiting.command.get("id"), "REMOTE_DEBUG_PAGE_NOT_READY"));
  RelayPort port = legacy_relay_port(session);
  append_actions(out, release_deferred_request(port, waiting.frontend_id, waiting.command));
}

struct BuiltRequest {
  CdpJson request;
  std::vector<SecureAction> actions;
};

BuiltRequest build_legacy_cdp(LegacySession& session, std::uint8_t target_code, CdpJson const& request,
                              std::optional<CdpJson> const& page_id) {
  std::optional<TimingIds> ids;
  if (auto const wire_id = CdpJson::opt_as_u64(request.get("id"))) ids = pending_request_ids(session.relay, *wire_id);
  BuiltRequest built{request, {}};
  if (page_id) built.request.object_insert("thingPageId", *page_id);
  auto sent = send_legacy_rpc(session, legacy_method_name(target_code), cdp_text(built.request.to_string()),
                              session.clock);
  if (!sent) return built;  // the relay's time-out answers the front end
  if (ids) {
    ids->target = target_code == kLegacyMainEvent ? "service" : "page";
    session.timing.remember("rpc:" + std::to_string(sent->id), *ids);
    session.timing.record("cdp.adapter.dispatch", *ids, cdp_object({{"rpcId", cdp_number(sent->id)}}));
  }
  built.actions = std::move(sent->actions);
  return built;
}

}  // namespace

RelayPort legacy_relay_port(LegacySession& session) {
  return RelayPort{session.relay, session.timing,
                   [&session](SecureAction action, std::uint64_t) {
                     return dispatch_legacy_cdp(session, std::move(action));
                   },
                   session.clock};
}

void record_wait_sample(LegacySession const& session, WaitingCommand const& command, std::string_view reason) {
  if (!command.timing_start) return;
  TimingIds ids;
  ids.frontend_id = command.frontend_id;
  ids.original_id = command.id;
  ids.method = cdp_string(&command.command, "method");
  ids.target = "page";
  session.timing.record_with_duration("legacy.command.wait-page", ids, cdp_object({{"reason", cdp_text(reason)}}),
                                      command.timing_start);
}

std::vector<SecureAction> legacy_error_reply(std::uint64_t frontend_id, CdpJson const* id, std::string_view code) {
  if (id == nullptr) return {};
  return {to_frontend_action(frontend_id, jsonrpc_error_response(*id, -32000, code))};
}

std::vector<SecureAction> legacy_frontend_command(LegacySession& session, std::uint64_t frontend_id, CdpJson command,
                                                  std::uint64_t now) {
  session.clock = now;
  if (session.closed) return {};
  auto out = expire_waiting_commands(session, now);
  auto const method = cdp_string(&command, "method");
  if (!method) return out;
  CdpJson const* id = command.get("id");

  if (session.page_id_form == PageIdForm::none && (session.widget_targets || !method->starts_with("Runtime."))) {
    if (!waits_for_page(*method) || session.waiting_commands.size() >= kMaxWaitingCommands) {
      append_actions(out, legacy_error_reply(frontend_id, id, "REMOTE_DEBUG_PAGE_NOT_READY"));
      return out;
    }
    if (*method == "Page.getResourceTree" && id != nullptr) {
      RelayPort port = legacy_relay_port(session);
      defer_frontend_request(port, frontend_id, *id);
    }
    WaitingCommand waiting;
    waiting.frontend_id = frontend_id;
    waiting.id = CdpJson::opt_as_u64(id);
    waiting.deadline = saturating_add(now, kWaitingCommandMs);
    if (session.timing.enabled() && is_timed_wait(*method)) waiting.timing_start = session.timing.start();
    TimingIds ids;
    ids.frontend_id = frontend_id;
    ids.original_id = waiting.id;
    ids.method = *method;
    ids.target = "page";
    session.timing.record("legacy.command.wait-page", ids,
                          cdp_object({{"reason", cdp_text("page")}, {"queuedAtMs", cdp_number(now)}}));
    waiting.command = std::move(command);
    session.waiting_commands.push_back(std::move(waiting));
    return out;
  }

  if (auto const command_id = CdpJson::opt_as_u64(id)) {
    if (session.in_flight_ids.size() >= kMaxInFlightIds && !session.in_flight_ids.contains(*command_id)) {
      append_actions(out, legacy_error_reply(frontend_id, id, "REMOTE_DEBUG_PAGE_COMMAND_LIMIT"));
      RelayPort port = legacy_relay_port(session);
      append_actions(out, release_deferred_request(port, frontend_id, command));
      return out;
    }
    if (session.page_id_form != PageIdForm::none) session.in_flight_ids[*command_id] = session.page_id;
  }
  if (*method == "DOM.getDocument") append_actions(out, retry_legacy_requests(session, now));
  RelayPort port = legacy_relay_port(session);
  append_actions(out, relay_frontend_request(port, frontend_id, std::move(command), now));
  return out;
}

std::vector<SecureAction> expire_waiting_commands(LegacySession& session, std::uint64_t now) {
  std::vector<SecureAction> out;
  std::deque<WaitingCommand> kept;
  auto queue = std::move(session.waiting_commands);
  session.waiting_commands.clear();
  for (auto& waiting : queue) {
    if (waiting.deadline > now) {
      kept.push_back(std::move(waiting));
    } else {
      expire_one(session, waiting, out);
    }
  }
  // Nothing above queues a command, but keep any that did in their order.
  for (auto& added : session.waiting_commands) kept.push_back(std::move(added));
  session.waiting_commands = std::move(kept);
  return out;
}

std::vector<SecureAction> flush_waiting_commands(LegacySession& session, std::uint64_t now) {
  std::vector<SecureAction> out;
  auto queue = std::move(session.waiting_commands);
  session.waiting_commands.clear();
  for (auto& waiting : queue) {
    bool const attached = session.relay.frontends.contains(waiting.frontend_id);
    if (attached && waiting.deadline > now) {
      record_wait_sample(session, waiting, "success");
      append_actions(out, legacy_frontend_command(session, waiting.frontend_id, std::move(waiting.command), now));
    } else if (attached) {
      expire_one(session, waiting, out);
    }
    // A front end that left gets nothing.
  }
  return out;
}

std::vector<SecureAction> prepare_legacy_page(LegacySession& session, std::uint64_t now) {
  session.clock = now;
  std::vector<SecureAction> out;
  bool runtime_enable_open = false;
  for (auto const& waiting : session.waiting_commands) {
    if (cdp_string(&waiting.command, "method") == "Runtime.enable" && waiting.deadline > now) runtime_enable_open = true;
  }
  for (auto const& [wire_id, retry] : session.retry_requests) {
    if (retry.target_code == kLegacyMainEvent && retry.deadline > now &&
        cdp_string(&retry.request, "method") == "Runtime.enable") {
      runtime_enable_open = true;
    }
  }
  if (!session.widget_targets && !runtime_enable_open) {
    append_actions(out, send_legacy_cdp(session, kLegacyMainEvent, cdp_object({{"method", cdp_text("Runtime.enable")}}),
                                        std::nullopt));
  }
  auto const page = current_page_value(session);
  append_actions(out, send_legacy_cdp(session, kLegacyDomChange, cdp_object({{"method", cdp_text("Overlay.enable")}}),
                                      page));
  append_actions(out, send_legacy_cdp(session, kLegacyDomChange, cdp_object({{"method", cdp_text("Runtime.enable")}}),
                                      page));
  return out;
}

std::vector<SecureAction> retry_legacy_requests(LegacySession& session, std::uint64_t now) {
  session.clock = now;
  std::vector<SecureAction> out;
  for (auto& [wire_id, retry] : session.retry_requests) {
    if (retry.deadline <= now || retry.attempts > kMaxLegacyAttempts || now < retry.last_sent_at ||
        now - retry.last_sent_at < kLegacyRetryGapMs) {
      continue;
    }
    append_actions(out, send_legacy_cdp(session, retry.target_code, retry.request, std::nullopt));
    ++retry.attempts;
    retry.last_sent_at = now;
  }
  return out;
}

std::vector<SecureAction> forward_legacy_app_message(LegacySession& session, CdpJson const& message,
                                                     std::uint64_t now) {
  auto const id = CdpJson::opt_as_u64(message.get("id"));
  auto const method = cdp_string(&message, "method");
  if (id) {
    if (!method) record_app_response(session.relay, session.timing, message, *id);
    // The app answers under the wire id; the front end's command went in
    // under its own id, so both leave the ids in flight.
    session.in_flight_ids.erase(*id);
    if (auto const at = session.relay.pending.find(*id); at != session.relay.pending.end()) {
      session.in_flight_ids.erase(at->second.original_id);
    }
  }
  RelayPort port = legacy_relay_port(session);
  auto out = relay_app_message(port, message, now);
  if (method == "DOM.setChildNodes") {
    CdpJson const* params = message.get("params");
    CdpJson const* parent = params != nullptr ? params->get("parentId") : nullptr;
    CdpJson request = cdp_object({{"method", cdp_text("CSS.getMatchedStylesForNode")},
                                  {"params", cdp_object({{"nodeId", parent != nullptr ? *parent : CdpJson(5)}})}});
    append_actions(out, send_legacy_cdp(session, kLegacyDomChange, request, current_page_value(session)));
  }
  return out;
}

platform::Result<CdpJson> attach_legacy_target(LegacySession const& session, std::string_view kind,
                                               CdpJson const* requested_session) {
  auto const refuse = [](char const* code) { return platform::fail(code, 409, "the legacy target cannot attach"); };
  if (session.closed || !session.connected) return refuse("REMOTE_DEBUG_NOT_READY");
  bool const requested = requested_session != nullptr && !requested_session->is_null();
  auto const requested_id = requested ? secure_support::positive_safe_integer(requested_session) : std::nullopt;
  // 0 is a valid session id as well.
  bool const requested_valid =
      requested && (requested_id || CdpJson::opt_as_u64(requested_session) == std::optional<std::uint64_t>{0});
  if (kind == "service") {
    if (requested && !requested_valid) return refuse("INVALID_SESSION_ID");
    if (requested) return refuse("STALE_REMOTE_DEBUG_TARGET");
    return cdp_object({{"target", cdp_text(kind)},
                       {"generation", cdp_number(session.link_generation)},
                       {"sessionId", CdpJson()}});
  }
  if ((kind == "page" && !session.widget_targets) || (kind == "widget" && session.widget_targets)) {
    if (session.page_id_form == PageIdForm::none) return refuse("REMOTE_DEBUG_PAGE_NOT_READY");
    if (!session.page_known) return refuse("REMOTE_DEBUG_PAGE_ID_NOT_READY");
    if (requested && !requested_valid) return refuse("INVALID_SESSION_ID");
    if (requested && CdpJson::opt_as_u64(requested_session) != session.page_id) return refuse("STALE_REMOTE_DEBUG_TARGET");
    return cdp_object({{"target", cdp_text(kind)},
                       {"generation", cdp_number(session.link_generation)},
                       {"sessionId", current_page_value(session).value_or(CdpJson())}});
  }
  return refuse("REMOTE_DEBUG_TARGET_NOT_READY");
}

std::vector<SecureAction> dispatch_legacy_cdp(LegacySession& session, SecureAction item) {
  if (item.tag != SecureActionTag::to_app) return {std::move(item)};
  auto const page = current_page_value(session);
  std::string const method = cdp_string(&item.message, "method").value_or("");
  bool const main = !session.widget_targets && method.starts_with("Runtime.");
  std::uint8_t const code = main ? kLegacyMainEvent : kLegacyDomChange;
  BuiltRequest built = build_legacy_cdp(session, code, item.message, main ? std::nullopt : page);
  auto const wire_id = CdpJson::opt_as_u64(item.message.get("id"));
  if (method.ends_with(".enable") && wire_id && relay_holds_request(session.relay, *wire_id)) {
    LegacyRetry retry;
    retry.request = std::move(built.request);
    if (item.frontend_known) retry.frontend_id = item.frontend_id;
    retry.deadline = saturating_add(session.clock, kLegacyRequestTimeoutMs);
    retry.last_sent_at = session.clock;
    retry.target_code = code;
    retry.attempts = 1;
    session.retry_requests.insert_or_assign(*wire_id, std::move(retry));
  }
  return std::move(built.actions);
}

std::vector<SecureAction> send_legacy_cdp(LegacySession& session, std::uint8_t target_code, CdpJson const& request,
                                          std::optional<CdpJson> const& page_id) {
  return build_legacy_cdp(session, target_code, request, page_id).actions;
}

platform::Result<LegacyRpc> send_legacy_rpc(LegacySession& session, std::string_view method, CdpJson params,
                                            std::uint64_t now) {
  if (session.closed) return platform::fail("REMOTE_DEBUG_CLOSED", 409, "the legacy session is closed");
  if (session.pending_app_requests.size() >= kMaxLegacyPendingRequests ||
      session.legacy_request_counter >= kLastLegacyRequestId) {
    return platform::fail("REMOTE_DEBUG_REQUEST_LIMIT", 429, "too many requests to the app");
  }
  session.clock = now;
  std::uint64_t const id = ++session.legacy_request_counter;
  session.pending_app_requests.insert_or_assign(
      id, LegacyPendingRequest{session.link_generation, saturating_add(now, kLegacyRequestTimeoutMs)});
  LegacyRpc out;
  out.id = id;
  // The params go in by move: a member list would copy them twice.
  CdpJson message = cdp_object({{"jsonrpc", cdp_text("2.0")}, {"id", cdp_number(id)}, {"method", cdp_text(method)}});
  message.object_insert("params", std::move(params));
  out.actions.push_back(to_app_action(std::move(message)));
  return out;
}

platform::Result<std::vector<SecureAction>> send_legacy_direct_request(LegacySession& session, CdpJson request,
                                                                       std::uint64_t now) {
  session.clock = now;
  CdpJson const* id = request.get("id");
  double const* number = id != nullptr ? id->if_number() : nullptr;
  if (number == nullptr || !std::isfinite(*number) || std::floor(*number) != *number || *number >= 0 ||
      *number < -static_cast<double>(kMaxJsonSafeInteger)) {
    return platform::fail("INVALID_REQUEST_ID", 400, "a direct request needs a negative id");
  }
  auto const key = static_cast<std::int64_t>(*number);
  if (session.closed) return platform::fail("REMOTE_DEBUG_CLOSED", 409, "the legacy session is closed");
  if (session.direct_requests.contains(key)) return platform::fail("REQUEST_ID_IN_USE", 409, "the id is in use");
  std::string const method = cdp_string(&request, "method").value_or("");
  bool const main = !session.widget_targets && method.starts_with("Runtime.");
  auto const page = current_page_value(session);
  auto sent = build_legacy_cdp(session, main ? kLegacyMainEvent : kLegacyDomChange, request,
                               main ? std::nullopt : page);
  if (sent.actions.empty()) return platform::fail("REMOTE_DEBUG_REQUEST_LIMIT", 429, "too many requests to the app");
  session.direct_requests.insert_or_assign(
      key, LegacyDirectRequest{session.link_generation, saturating_add(now, kLegacyRequestTimeoutMs),
                               LegacyPageId{session.page_id, session.page_id_form}});
  return std::move(sent.actions);
}

std::vector<SecureAction> legacy_timer_check(LegacySession& session, std::uint64_t now) {
  session.clock = now;
  RelayPort port = legacy_relay_port(session);
  auto out = relay_tick(port, now);
  append_actions(out, expire_waiting_commands(session, now));
  // Requests the app never answered give way, so that they cannot use up the
  // table for good.
  for (auto at = session.pending_app_requests.begin(); at != session.pending_app_requests.end();) {
    if (at->second.deadline > now) {
      ++at;
      continue;
    }
    session.responses.push_back(AppResponse{at->first, false, cdp_error_object("REMOTE_DEBUG_REQUEST_TIMEOUT")});
    at = session.pending_app_requests.erase(at);
  }
  return out;
}

RoutedAppMessage route_app_message(AppLinkRoute& route, SecureLinkSetup& setup, std::string_view text,
                                   std::uint64_t now) {
  RoutedAppMessage out;
  if (!route.legacy) {
    bool turn = false;
    if (!route.sealed_frame_accepted && !route.pairing_token.empty()) {
      // Only a message that names the token is read here; the set-up checks
      // everything else itself.
      if (auto parsed = CdpJson::parse(text); parsed) {
        auto const token = cdp_string(&*parsed, "token");
        turn = token && platform::crypto::constant_time_equal(*token, route.pairing_token);
        if (turn) {
          fail_setup(setup, "REMOTE_DEBUG_LEGACY_LINK");  // closes the set-up; nothing to report
          route.legacy = create_legacy_session(route.widget_targets);
          out.turned_legacy = true;
        }
      }
    }
    if (!turn) {
      out.setup = handle_setup_frame(setup, text, now);
      if (setup.last_inbound_counter > 0) route.sealed_frame_accepted = true;
      return out;
    }
  }
  auto message = CdpJson::parse(text);
  if (!message || message->if_object() == nullptr) return out;
  auto const method = cdp_string(&*message, "method");
  CdpJson const* id = message->get("id");
  if ((method == "IDE.2.PostEvent" || method == "IDE.CloseConnect") && id != nullptr && !id->is_null()) {
    out.actions.push_back(to_app_action(cdp_object({{"id", *id}})));
  }
  append_actions(out.actions, handle_legacy_app_message(*route.legacy, *message, now));
  return out;
}

}  // namespace remote_debug_core
