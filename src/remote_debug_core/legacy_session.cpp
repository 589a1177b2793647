// The legacy session's app messages, page tracking, recorded events, host
// requests and close.
#include "remote_debug_core/legacy_session.hpp"

#include <cmath>
#include <string>

#include "remote_debug_core/cdp_build.hpp"
#include "remote_debug_core/number_text.hpp"
#include "remote_debug_core/secure_support.hpp"

namespace remote_debug_core {
namespace {

using secure_support::append_actions;
using secure_support::notice_action;
using secure_support::to_app_action;

constexpr std::size_t kMaxWidgetIdUnits = 256;

// The page an event names: its params' "pageId", else (widgets) "widgetId".
std::optional<CdpJson> event_page(LegacySession const& session, CdpJson const* params) {
  CdpJson const* page = params != nullptr ? params->get("pageId") : nullptr;
  LegacyPageId const parsed = parse_page_id(page);
  if (parsed.form != PageIdForm::none) return *page;
  if (!session.widget_targets || params == nullptr) return std::nullopt;
  CdpJson const* widget = params->get("widgetId");
  if (widget == nullptr) return std::nullopt;
  if (double const* number = widget->if_number(); number != nullptr && std::isfinite(*number) &&
                                                  std::floor(*number) == *number) {
    return *widget;
  }
  if (secure_support::text_units_within(widget, 1, kMaxWidgetIdUnits)) return *widget;
  return std::nullopt;
}

// A negative integer from -1 to -(2^53 - 1).
std::optional<std::int64_t> negative_safe_integer(CdpJson const* value) {
  double const* number = value != nullptr ? value->if_number() : nullptr;
  if (number == nullptr || !std::isfinite(*number) || std::floor(*number) != *number || *number >= 0 ||
      *number < -static_cast<double>(kMaxJsonSafeInteger)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*number);
}

bool same_page(LegacyPageId const& a, LegacyPageId const& b) {
  if (a.form == PageIdForm::none || b.form == PageIdForm::none) return a.form == b.form;
  return a.form == b.form && a.id == b.id;
}

void record_legacy_event(LegacySession& session, CdpJson const& event) {
  if (!session.connected || event.get("id") != nullptr) return;
  auto const method = cdp_string(&event, "method");
  if (!method || method->starts_with("Remote.lifecycleEvent.")) return;
  std::string_view target = "page";
  if (method->starts_with("Runtime.")) {
    target = "service";
  } else if (session.widget_targets) {
    target = "widget";
  }
  if (target != "service" && !session.page_known) return;
  CdpJson session_id;
  if (target != "service") session_id = page_id_value(session.page_id, session.page_id_form).value_or(CdpJson());
  CdpJson record = cdp_object({{"target", cdp_text(target)},
                               {"generation", cdp_number(session.link_generation)},
                               {"sessionId", std::move(session_id)}});
  std::uint64_t const size = record.compact_size() + event.compact_size();
  if (session.turn_events.size() < kMaxTurnEvents) session.turn_events.push_back(TurnEvent{record, event});
  if (session.legacy_events.size() >= kMaxLegacyEvents || size > kMaxLegacyEventBytes - session.legacy_event_bytes) {
    return;
  }
  session.legacy_events.push_back(LegacyEvent{std::move(record), event, size});
  session.legacy_event_bytes += size;
}

// The app's answer to a direct request, or a stale one.
void complete_direct_request(LegacySession& session, std::int64_t id, CdpJson const& event, std::uint64_t now) {
  auto const at = session.direct_requests.find(id);
  if (at == session.direct_requests.end()) return;
  LegacyDirectRequest const request = at->second;
  session.direct_requests.erase(at);
  LegacyPageId const current{session.page_id, session.page_id_form};
  LegacyCompletedRequest done;
  done.id = id;
  if (request.link_generation != session.link_generation) {
    done.value = cdp_error_object("REMOTE_DEBUG_STALE_GENERATION");
  } else if (request.deadline <= now) {
    done.value = cdp_error_object("REMOTE_DEBUG_REQUEST_TIMEOUT");
  } else if (!same_page(request.page, current)) {
    done.value = cdp_error_object("REMOTE_DEBUG_PAGE_CHANGED");
  } else if (CdpJson const* error = event.get("error")) {
    done.value = *error;
  } else if (CdpJson const* result = event.get("result")) {
    done.ok = true;
    done.value = *result;
  } else {
    done.value = cdp_error_object("REMOTE_DEBUG_INVALID_CDP_RESPONSE");
  }
  session.completed_requests.push_back(std::move(done));
}

std::vector<SecureAction> adopt_page_and_forward(LegacySession& session, LegacyPageId page, CdpJson const& event,
                                                 std::uint64_t now) {
  session.page_id = page.id;
  session.page_id_form = page.form;
  session.page_known = true;
  auto out = flush_waiting_commands(session, now);
  record_legacy_event(session, event);
  append_actions(out, forward_legacy_app_message(session, event, now));
  return out;
}

std::vector<SecureAction> lifecycle_event(LegacySession& session, std::string_view method, CdpJson const& event,
                                          std::uint64_t now) {
  CdpJson const* params = event.get("params");
  std::optional<CdpJson> const page = event_page(session, params);
  if (method == "Remote.lifecycleEvent.init") {
    if (session.lifecycle_generation != UINT64_MAX) ++session.lifecycle_generation;
    session.loaded_page.reset();
    session.shown_matches_loaded = false;
  } else if (method == "Remote.lifecycleEvent.onLoad") {
    session.loaded_page = page;
  } else if (method == "Remote.lifecycleEvent.onShow") {
    session.shown_matches_loaded =
        session.lifecycle_generation != 0 && page && session.loaded_page && *session.loaded_page == *page;
    session.shown_generation = session.lifecycle_generation;
  }

  std::vector<SecureAction> out;
  LegacyPageId const named = page ? parse_page_id(&*page) : LegacyPageId{};
  if (method.find("onShow") != std::string_view::npos) {
    LegacyPageId shown = named;
    if (shown.form == PageIdForm::none) {
      // A widget id that is no page number, or no page at all: keep the
      // current page, else page 1.
      shown = session.page_id_form != PageIdForm::none ? LegacyPageId{session.page_id, session.page_id_form}
                                                       : LegacyPageId{1, PageIdForm::number};
    }
    if (session.page_id_form == PageIdForm::none || shown.id != session.page_id) {
      fail_direct_requests_legacy(session, "REMOTE_DEBUG_PAGE_CHANGED");
      clear_legacy_events(session);
      session.in_flight_ids.clear();
      std::erase_if(session.retry_requests,
                    [](auto const& entry) { return entry.second.target_code != kLegacyMainEvent; });
      session.page_id = shown.id;
      session.page_id_form = shown.form;
      session.page_known = true;
      RelayPort port = legacy_relay_port(session);
      out = relay_page_changed(port, !session.widget_targets);
    } else {
      session.page_id_form = shown.form;
      session.page_known = true;
    }
    session.status_text = "Loaded";
    out.push_back(notice_action("Loaded"));
    append_actions(out, prepare_legacy_page(session, now));
    RelayPort port = legacy_relay_port(session);
    append_actions(out, relay_app_message(port, cdp_object({{"method", cdp_text("DOM.documentUpdated")}}), now));
    append_actions(out, flush_waiting_commands(session, now));
    append_actions(out, retry_legacy_requests(session, now));
    return out;
  }
  if (named.form != PageIdForm::none && session.page_id_form == PageIdForm::none) {
    session.page_id = named.id;
    session.page_id_form = named.form;
    session.page_known = true;
    return flush_waiting_commands(session, now);
  }
  return out;
}

std::vector<SecureAction> post_event(LegacySession& session, CdpJson const& event, std::uint64_t now) {
  auto const method = cdp_string(&event, "method");
  if (method && method->find("Remote.lifecycleEvent.") != std::string::npos) {
    return lifecycle_event(session, *method, event, now);
  }
  CdpJson const* id = event.get("id");
  if (method && id != nullptr) return {};
  if (auto const direct = negative_safe_integer(id)) {
    complete_direct_request(session, *direct, event, now);
    return {};
  }
  if (session.page_id_form == PageIdForm::none) {
    CdpJson const* params = event.get("params");
    LegacyPageId page = parse_page_id(params != nullptr ? params->get("pageId") : nullptr);
    if (page.form == PageIdForm::none) page = parse_page_id(event.get("pageId"));
    if (page.form != PageIdForm::none) return adopt_page_and_forward(session, page, event, now);
  }
  if (auto const answered = CdpJson::opt_as_u64(id)) session.retry_requests.erase(*answered);
  record_legacy_event(session, event);
  return forward_legacy_app_message(session, event, now);
}

// The code a refused answer fails its request with.
std::string_view refusal_code(LegacySession const& session, CdpJson const& id, platform::Error const& error) {
  if (!CdpJson::is_nesting_error(error)) return "REMOTE_DEBUG_INVALID_CDP_RESPONSE";
  // A document too deep to read is the panel's refusal, as one a little
  // less deep that the panel does not convert.
  auto const wire_id = CdpJson::opt_as_u64(&id);
  auto const pending = wire_id ? session.relay.pending.find(*wire_id) : session.relay.pending.end();
  bool const dom = pending != session.relay.pending.end() && pending->second.method.starts_with("DOM.");
  return dom ? "REMOTE_DEBUG_DOM_TOO_DEEP" : "REMOTE_DEBUG_MESSAGE_TOO_DEEP";
}

// A DevTools message inside "IDE.2.PostEvent" that the reader refused: when
// it answers a request (an id and no method), that request gets an error
// answer, just as if the app had answered with one.
std::vector<SecureAction> refuse_event(LegacySession& session, std::string_view text, platform::Error const& error,
                                       std::uint64_t now) {
  if (CdpJson::top_level_member(text, "method")) return {};
  auto const id = CdpJson::top_level_member(text, "id");
  if (!id || id->is_null()) return {};
  CdpJson const answer = cdp_object({{"id", *id}, {"error", cdp_error_object(refusal_code(session, *id, error))}});
  return post_event(session, answer, now);
}

// The request to the app under `id`, answered by a message that could not
// be read, fails with `code` (in `responses`).
void fail_app_request(LegacySession& session, std::optional<CdpJson> const& id_value, std::string_view code) {
  auto const id = id_value ? CdpJson::opt_as_u64(&*id_value) : std::nullopt;
  if (!id) return;
  auto const at = session.pending_app_requests.find(*id);
  if (at == session.pending_app_requests.end()) return;
  session.pending_app_requests.erase(at);
  session.responses.push_back(AppResponse{*id, false, cdp_error_object(code)});
}

// The last member named `key` of an opening, if any.
CdpJson::OpeningMember const* opening_member(std::vector<CdpJson::OpeningMember> const& members, std::string_view key) {
  CdpJson::OpeningMember const* found = nullptr;
  for (auto const& member : members) {
    if (member.key == key) found = &member;
  }
  return found;
}

// A whole member's value, read.
std::optional<CdpJson> whole_value(CdpJson::OpeningMember const* member) {
  if (member == nullptr || !member->whole) return std::nullopt;
  auto value = CdpJson::parse(member->value_text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

void refuse_legacy_app_message(LegacySession& session, std::string_view text, platform::Error const& error) {
  if (session.closed || CdpJson::top_level_member(text, "method")) return;
  fail_app_request(session, CdpJson::top_level_member(text, "id"),
                   CdpJson::is_nesting_error(error) ? "REMOTE_DEBUG_MESSAGE_TOO_DEEP" : "REMOTE_DEBUG_INVALID_CDP_RESPONSE");
}

std::vector<SecureAction> refuse_long_legacy_app_message(LegacySession& session, std::string_view opening,
                                                         std::uint64_t now) {
  constexpr std::string_view kCode = "REMOTE_DEBUG_FRAME_TOO_LARGE";
  if (session.closed) return {};
  auto const outer = CdpJson::opening_members(opening);
  CdpJson::OpeningMember const* method = opening_member(outer, "method");
  if (method == nullptr) {
    fail_app_request(session, whole_value(opening_member(outer, "id")), kCode);
    return {};
  }
  auto const method_value = whole_value(method);
  if (!method_value || CdpJson::as_string(&*method_value) != "IDE.2.PostEvent") return {};
  CdpJson::OpeningMember const* params = opening_member(outer, "params");
  auto const text = params != nullptr ? CdpJson::string_opening(params->value_text) : std::nullopt;
  if (!text) return {};
  // The DevTools message: an answer has no method.
  auto const inner = CdpJson::opening_members(*text);
  if (inner.empty() || opening_member(inner, "method") != nullptr) return {};
  // Only the request the opening names: an answer whose id comes after its
  // result may answer a request that has already ended, and the one still
  // in flight then waits for its own answer or its time-out.
  std::optional<CdpJson> id;
  if (CdpJson::OpeningMember const* id_member = opening_member(inner, "id")) id = whole_value(id_member);
  if (!id || id->is_null()) return {};
  return post_event(session, cdp_object({{"id", *id}, {"error", cdp_error_object(kCode)}}), now);
}

LegacySession create_legacy_session(bool widget_targets) {
  LegacySession session;
  session.widget_targets = widget_targets;
  return session;
}

LegacyPageId parse_page_id(CdpJson const* value) {
  if (value == nullptr) return {};
  if (auto const number = CdpJson::opt_as_u64(value)) return {*number, PageIdForm::number};
  if (auto const text = CdpJson::as_string(value)) {
    // Plain decimal digits only: no sign, space or exponent.
    if (text->empty() || text->size() > 20) return {};
    std::uint64_t id = 0;
    for (char const c : *text) {
      if (c < '0' || c > '9') return {};
      std::uint64_t const digit = static_cast<std::uint64_t>(c - '0');
      if (id > (UINT64_MAX - digit) / 10) return {};
      id = id * 10 + digit;
    }
    return {id, PageIdForm::text};
  }
  return {};
}

std::optional<CdpJson> page_id_value(std::uint64_t id, PageIdForm form) {
  switch (form) {
    case PageIdForm::number:
      return CdpJson(static_cast<double>(id));
    case PageIdForm::text:
      return cdp_text(std::to_string(id));
    case PageIdForm::none:
      break;
  }
  return std::nullopt;
}

std::vector<SecureAction> handle_legacy_app_message(LegacySession& session, CdpJson const& message,
                                                    std::uint64_t now) {
  session.clock = now;
  if (session.closed) return {};
  auto const method = cdp_string(&message, "method");
  std::uint8_t const code = method ? secure_method_code(*method) : kUnknownMethod;
  if (code == kUnknownMethod) {
    auto const id = CdpJson::opt_as_u64(message.get("id"));
    if (!id) return {};
    auto const at = session.pending_app_requests.find(*id);
    if (at == session.pending_app_requests.end()) return {};
    session.pending_app_requests.erase(at);
    if (CdpJson const* error = message.get("error")) {
      session.responses.push_back(AppResponse{*id, false, *error});
    } else if (CdpJson const* result = message.get("result")) {
      session.responses.push_back(AppResponse{*id, true, *result});
    }
    return {};
  }
  CdpJson const* params = message.get("params");
  CdpJson const empty{CdpObject{}};
  switch (code) {
    case 0: {
      if (params == nullptr) return {};
      if (params->if_object() != nullptr) return post_event(session, *params, now);
      auto const text = CdpJson::as_string(params);
      if (!text) return {};
      auto inner = CdpJson::parse(*text);
      if (!inner) return refuse_event(session, *text, inner.error(), now);
      return post_event(session, *inner, now);
    }
    case 1: {
      session.connected = true;
      session.status_text = "Connected";
      std::vector<SecureAction> out{notice_action("Connected")};
      append_actions(out, register_legacy_host_request(session, message, 1, params != nullptr ? *params : empty));
      return out;
    }
    case 2:
      return register_legacy_host_request(session, message, 2, params != nullptr ? *params : empty);
    case 3:
      return close_legacy_session(session);
    default:
      return {};
  }
}

std::vector<SecureAction> register_legacy_host_request(LegacySession& session, CdpJson const& message,
                                                       std::uint8_t method_code, CdpJson const& params) {
  CdpJson const* id = message.get("id");
  if (id == nullptr || id->is_null()) return {};
  std::vector<SecureAction> out;
  if (session.host_requests.size() < kMaxLegacyHostRequests && session.last_host_request < kMaxJsonSafeInteger) {
    std::uint64_t const number = ++session.last_host_request;
    session.host_requests.emplace(number, *id);
    SecureAction action;
    action.tag = SecureActionTag::host_request;
    action.method_code = method_code;
    action.request_number = number;
    action.message = params;
    out.push_back(std::move(action));
    return out;
  }
  out.push_back(to_app_action(cdp_object({{"jsonrpc", cdp_text("2.0")},
                                          {"id", *id},
                                          {"error", cdp_error_object("REMOTE_DEBUG_REQUEST_LIMIT")}})));
  return out;
}

void fail_direct_requests_legacy(LegacySession& session, std::string_view code) {
  for (auto const& [id, request] : session.direct_requests) {
    session.completed_requests.push_back(LegacyCompletedRequest{id, false, cdp_error_object(code)});
  }
  session.direct_requests.clear();
}

void clear_legacy_events(LegacySession& session) {
  session.legacy_events.clear();
  session.legacy_event_bytes = 0;
}

std::vector<SecureAction> close_legacy_session(LegacySession& session) {
  if (session.closed) return {};
  session.closed = true;
  session.status_text = "Closed";
  session.link_generation = session.link_generation == UINT64_MAX ? 1 : session.link_generation + 1;
  session.page_id_form = PageIdForm::none;
  session.page_known = false;
  for (auto const& waiting : session.waiting_commands) record_wait_sample(session, waiting, "stale");
  session.waiting_commands.clear();
  session.in_flight_ids.clear();
  session.retry_requests.clear();
  session.pending_app_requests.clear();
  session.responses.clear();
  session.host_requests.clear();
  session.connected = false;
  fail_direct_requests_legacy(session, "REMOTE_DEBUG_CLOSED");
  clear_legacy_events(session);
  RelayPort port = legacy_relay_port(session);
  auto out = relay_reset(port);
  out.push_back(to_app_action(cdp_object({{"method", cdp_text("Client.CloseConnect")}})));
  out.push_back(notice_action("Closed"));
  SecureAction ended;
  ended.tag = SecureActionTag::session_ended;
  out.push_back(std::move(ended));
  return out;
}

}  // namespace remote_debug_core
