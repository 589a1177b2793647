// The app's DevTools traffic ("IDE.CDP"): answers to preparation steps, to
// direct requests and to relayed requests, page and runtime events under the
// per-target budget, and the draining of front-end commands that wait for a
// ready target.
#include <algorithm>

#include "remote_debug_core/cdp_build.hpp"
#include "remote_debug_core/relay_port.hpp"
#include "remote_debug_core/secure_session.hpp"
#include "remote_debug_core/secure_support.hpp"

namespace remote_debug_core {
namespace {

using secure_support::append_actions;
using secure_support::to_frontend_action;

platform::Error stale_cdp() { return platform::Error{"STALE_REMOTE_DWEM_CDP", 409, "DevTools message of another target"}; }
platform::Error invalid_cdp() { return platform::Error{"REMOTE_DWEM_INVALID_CDP", 400, "invalid DevTools message"}; }

void complete_direct(SecureSession& session, std::map<std::string, DirectRequest>::iterator at, bool ok, CdpJson value,
                     bool synthesized) {
  session.completed_requests.push_back(CompletedRequest{ok, std::move(value), at->second.wire_id, synthesized});
  session.direct_requests.erase(at);
}

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string target_kind_of(SecureSession const& session, std::uint64_t session_id) {
  auto const entry = session.sessions.find(session_id);
  return entry != session.sessions.end() && cdp_string(&entry->second, "type") == "logic" ? "service" : "page";
}

std::vector<SecureAction> lifecycle_event(SecureSession& session, std::string_view method) {
  DocumentRetry& retry = session.relay.document_retry;
  std::vector<SecureAction> out;
  if (ends_with(method, ".init")) {
    retry = DocumentRetry{};
  } else if (ends_with(method, ".onShow") && retry.armed && retry.nudges < 3) {
    ++retry.nudges;
    retry.due.reset();
    for (auto const& [frontend, record] : session.relay.frontends) {
      out.push_back(to_frontend_action(frontend, cdp_object({{"method", cdp_text("DOM.documentUpdated")}})));
    }
  }
  return out;
}

platform::Result<std::vector<SecureAction>> app_event(SecureSession& session, std::uint64_t session_id,
                                                      CdpJson const& message, std::uint64_t now) {
  auto const method = cdp_string(&message, "method");
  if (!method) return platform::fail(invalid_cdp());
  if (method->starts_with("Remote.lifecycleEvent.")) return lifecycle_event(session, *method);

  auto const entry = session.sessions.find(session_id);
  if (entry == session.sessions.end()) return platform::fail(stale_cdp());
  std::string_view const kind = cdp_string(&entry->second, "type") == "logic" ? "service"
                                : session.widget_targets                       ? "widget"
                                                                               : "page";
  CdpJson const id_value = cdp_number(session_id);
  auto descriptor = attach_target(session, kind, &id_value);
  if (!descriptor) return platform::fail(descriptor.error());

  std::uint64_t const size = saturating_add(message.compact_size(), descriptor->compact_size());
  std::uint64_t const total = saturating_add(session.app_events.bytes, size);
  if (session.app_events.count > kMaxAppEvents - 1 || total > kMaxAppEventBytes) {
    return platform::fail("REMOTE_DWEM_EVENT_QUEUE_LIMIT", 429, "too many app events for this target");
  }
  ++session.app_events.count;
  session.app_events.bytes = total;
  // The identity the session runtime files the event under in its ring.
  if (session.turn_events.size() < kMaxTurnEvents) {
    CdpJson identity = cdp_object({{"target", cdp_text(kind)},
                                   {"generation", cdp_number(session.session_generation.value_or(0))},
                                   {"sessionId", id_value}});
    session.turn_events.push_back(TurnEvent{std::move(identity), message});
  }

  auto out = relay_app_message(session, message, now);
  bool const cleared = *method == "Runtime.executionContextsCleared";
  auto const target = session.page_targets.find(session_id);
  bool const document_updated =
      *method == "DOM.documentUpdated" && target != session.page_targets.end() && target->second.ready();
  if (cleared || document_updated) drop_relay_requests_of(session, session_id);
  if (cleared) {
    if (target != session.page_targets.end()) target->second.init_error = cdp_error_object("STALE_REMOTE_DWEM_CDP");
    append_actions(out, drain_queued_commands(session, now));
  } else if (document_updated) {
    session.page_targets.erase(target);
  }
  return out;
}

std::vector<SecureAction> init_answer(SecureSession& session, std::uint64_t session_id, std::string const& request_id,
                                      CdpJson const& message, std::uint64_t now) {
  auto const wire_id = CdpJson::opt_as_u64(message.get("id"));
  if (!wire_id || *wire_id > kMaxJsonSafeInteger) return {};
  auto const request = session.relay_requests.find(request_id);
  auto const target = session.page_targets.find(session_id);
  if (request == session.relay_requests.end() || target == session.page_targets.end()) return {};
  RelayRequest const& sent = request->second;
  PageTarget& prepared = target->second;
  if (!sent.init_step || *sent.init_step != prepared.next_step || sent.session_id != session_id ||
      sent.connection_epoch != session.connection_epoch || sent.wire_id != *wire_id || prepared.init_error ||
      prepared.next_step >= prepared.init_steps.size()) {
    return {};
  }
  std::uint64_t const sent_at = sent.deadline > kInitStepTimeoutMs ? sent.deadline - kInitStepTimeoutMs : 0;
  std::uint64_t const duration = now > sent_at ? now - sent_at : 0;
  session.wire_ids_in_flight.erase(sent.wire_id);
  session.relay_requests.erase(request);

  TimingIds ids;
  ids.request_id = request_id;
  ids.method = prepared.init_steps[prepared.next_step];
  ids.target = target_kind_of(session, session_id);
  CdpJson fields = cdp_object({{"durationMs", cdp_number(duration)}});
  std::vector<SecureAction> out;
  if (CdpJson const* error = message.get("error")) {
    fields.object_insert("reason", cdp_text("cdp-error"));
    session.timing.record("secure.initialize.failed", ids, std::move(fields));
    prepared.init_error = *error;
    append_actions(out, drain_queued_commands(session, now));
    return out;
  }
  session.timing.record("secure.initialize.ack", ids, std::move(fields));
  ++prepared.next_step;
  if (prepared.next_step < prepared.init_steps.size()) append_actions(out, send_next_init_step(session, session_id, now));
  auto const after = session.page_targets.find(session_id);
  if (after != session.page_targets.end() && (after->second.ready() || after->second.init_error)) {
    append_actions(out, drain_queued_commands(session, now));
  }
  return out;
}

void direct_answer(SecureSession& session, std::map<std::string, DirectRequest>::iterator at,
                   std::uint64_t session_id, CdpJson const& message, std::uint64_t now) {
  DirectRequest const& request = at->second;
  auto const wire_id = CdpJson::opt_as_u64(message.get("id"));
  bool const stale = !wire_id || *wire_id != request.wire_id || request.connection_epoch != session.connection_epoch ||
                     !session.current_instance || request.instance_id != session.current_instance->instance_id ||
                     request.operation_id != session.current_instance->operation_id ||
                     request.session_id != session_id || request.deadline <= now;
  if (stale) return complete_direct(session, at, false, cdp_error_object("STALE_REMOTE_DWEM_CDP"), true);
  if (CdpJson const* error = message.get("error")) return complete_direct(session, at, false, *error, false);
  if (CdpJson const* result = message.get("result")) return complete_direct(session, at, true, *result, false);
  complete_direct(session, at, false, cdp_error_object("REMOTE_DWEM_INVALID_CDP_RESPONSE"), true);
}

platform::Result<std::vector<SecureAction>> relay_answer(SecureSession& session, std::uint64_t session_id,
                                                         std::optional<std::string> const& request_id,
                                                         CdpJson const& message, std::uint64_t now) {
  if (!request_id) return platform::fail(stale_cdp());
  auto const at = session.relay_requests.find(*request_id);
  if (at == session.relay_requests.end()) return platform::fail(stale_cdp());
  RelayRequest const& request = at->second;
  auto const wire_id = CdpJson::opt_as_u64(message.get("id"));
  bool valid = request.deadline > now && request.session_id == session_id && session.current_instance &&
               request.instance_id == session.current_instance->instance_id &&
               request.operation_id == session.current_instance->operation_id && wire_id &&
               *wire_id == request.wire_id;
  if (valid && request.page_seq) {
    PageRecord const* page = current_page(session);
    valid = page != nullptr && page->page_seq == *request.page_seq;
  }
  if (!valid) return platform::fail(stale_cdp());
  session.wire_ids_in_flight.erase(request.wire_id);
  session.relay_requests.erase(at);
  record_app_response(session.relay, session.timing, message, *wire_id);
  return relay_app_message(session, message, now);
}

// A queued command answered with an error here.
void refuse_queued(SecureSession& session, QueuedCommand const& command, std::string_view reason, CdpJson error,
                   std::vector<SecureAction>& out) {
  record_command_schedule(session, command, reason);
  CdpJson const* id = command.command.get("id");
  append_actions(out, frontend_error_reply(command.frontend_id, id != nullptr ? std::optional<CdpJson>(*id) : std::nullopt,
                                           std::move(error)));
  append_actions(out, release_deferred_request(session, command.frontend_id, command.command));
}

}  // namespace

platform::Result<std::vector<SecureAction>> handle_app_cdp(SecureSession& session, CdpJson const& params,
                                                           std::uint64_t now) {
  if (auto identity = check_dwem_identity(session, params, true); !identity) return platform::fail(identity.error());
  auto const instance = cdp_string(&params, "instance_id");
  auto const session_id = CdpJson::opt_as_u64(params.get("session_id"));
  if (!instance || !session_id) return platform::fail(stale_cdp());
  auto const request_id = cdp_string(&params, "request_id");

  auto const operation = cdp_string(&params, "operation_id");
  auto const entry = session.sessions.find(*session_id);
  bool const current = session.current_instance && session.current_instance->instance_id == *instance &&
                       (!operation || *operation == session.current_instance->operation_id) &&
                       entry != session.sessions.end() && cdp_string(&entry->second, "instance_id") == *instance;
  if (!current) {
    if (request_id) {
      if (auto const direct = session.direct_requests.find(*request_id); direct != session.direct_requests.end()) {
        complete_direct(session, direct, false, cdp_error_object("STALE_REMOTE_DWEM_CDP"), true);
      }
    }
    return platform::fail(stale_cdp());
  }

  auto const text = cdp_string(&params, "message");
  if (!text) return platform::fail(invalid_cdp());
  auto message = CdpJson::parse(*text);
  if (!message || message->if_object() == nullptr) return platform::fail(invalid_cdp());

  if (message->get("id") == nullptr && !request_id) return app_event(session, *session_id, *message, now);
  if (request_id && request_id->starts_with("init-")) {
    return init_answer(session, *session_id, *request_id, *message, now);
  }
  if (request_id) {
    auto const direct = session.direct_requests.find(*request_id);
    if (direct != session.direct_requests.end()) {
      direct_answer(session, direct, *session_id, *message, now);
      return std::vector<SecureAction>{};
    }
    if (request_id->starts_with("raw-")) return std::vector<SecureAction>{};
  }
  return relay_answer(session, *session_id, request_id, *message, now);
}

std::vector<SecureAction> drain_queued_commands(SecureSession& session, std::uint64_t now) {
  std::vector<QueuedCommand> queued = std::move(session.queued_commands);
  session.queued_commands.clear();
  std::vector<SecureAction> out;
  auto const page = current_page_ref(session);
  for (auto& command : queued) {
    if (command.deadline <= now) {
      refuse_queued(session, command, "timeout", cdp_error_object("RUNTIME_READY_TIMEOUT"), out);
      continue;
    }
    bool const stale_ids = command.connection_epoch != session.connection_epoch ||
                           ((command.instance_id || command.operation_id) && !session.current_instance) ||
                           (command.instance_id && session.current_instance &&
                            *command.instance_id != session.current_instance->instance_id) ||
                           (command.operation_id && session.current_instance &&
                            *command.operation_id != session.current_instance->operation_id);
    bool const stale_page = command.page_ref && (!page || page->instance_id != command.page_ref->instance_id ||
                                                 page->page_id != command.page_ref->page_id);
    if (stale_ids || stale_page) {
      refuse_queued(session, command, "stale", cdp_error_object("STALE_REMOTE_DWEM_CDP"), out);
      continue;
    }
    std::string const method = cdp_string(&command.command, "method").value_or("");
    auto const route = route_frontend_command(session, command.frontend_id, method);
    auto const target = route.session_id ? session.page_targets.find(*route.session_id) : session.page_targets.end();
    if (target != session.page_targets.end() && target->second.init_error) {
      refuse_queued(session, command, "error", *target->second.init_error, out);
      continue;
    }
    if (route.ready && target != session.page_targets.end() && target->second.ready()) {
      record_command_schedule(session, command, "success");
      append_actions(out, relay_frontend_request(session, command.frontend_id, std::move(command.command), now));
      continue;
    }
    bool const prepare = route.ready && route.session_id.has_value();
    std::uint64_t const prepare_id = route.session_id.value_or(0);
    session.queued_commands.push_back(std::move(command));
    if (prepare) append_actions(out, prepare_backend(session, prepare_id, now));
  }
  // Failed targets are prepared again once nothing waits for them.
  for (auto at = session.page_targets.begin(); at != session.page_targets.end();) {
    bool waited_for = false;
    if (at->second.init_error) {
      for (auto const& command : session.queued_commands) {
        auto const method = cdp_string(&command.command, "method").value_or("");
        waited_for = waited_for || route_frontend_command(session, command.frontend_id, method).session_id == at->first;
      }
    }
    at = at->second.init_error && !waited_for ? session.page_targets.erase(at) : std::next(at);
  }
  return out;
}

void fail_direct_requests(SecureSession& session, std::string_view code) {
  for (auto& [request_id, request] : session.direct_requests) {
    session.completed_requests.push_back(CompletedRequest{false, cdp_error_object(code), request.wire_id, true});
  }
  session.direct_requests.clear();
}

void drop_relay_requests_of(SecureSession& session, std::uint64_t session_id) {
  for (auto at = session.relay_requests.begin(); at != session.relay_requests.end();) {
    if (at->second.session_id == session_id) {
      session.wire_ids_in_flight.erase(at->second.wire_id);
      at = session.relay_requests.erase(at);
    } else {
      ++at;
    }
  }
}

void drop_session_target(SecureSession& session, std::uint64_t session_id) {
  session.page_targets.erase(session_id);
  drop_relay_requests_of(session, session_id);
}

std::vector<SecureAction> expire_relay_requests(SecureSession& session, std::uint64_t now) {
  for (auto at = session.relay_requests.begin(); at != session.relay_requests.end();) {
    if (at->second.deadline > now) {
      ++at;
      continue;
    }
    RelayRequest const request = at->second;
    session.wire_ids_in_flight.erase(request.wire_id);
    at = session.relay_requests.erase(at);
    // An unanswered preparation step fails its target, so that the commands
    // waiting for it are answered instead of waiting for their own deadline.
    auto const target = session.page_targets.find(request.session_id);
    if (request.init_step && target != session.page_targets.end() && !target->second.init_error &&
        target->second.next_step == *request.init_step) {
      target->second.init_error = cdp_error_object("REMOTE_DWEM_CDP_TIMEOUT");
    }
  }
  return {};
}


platform::Result<DirectSent> send_direct_request(SecureSession& session, std::string_view kind,
                                                 CdpJson const* requested_session, std::string_view method,
                                                 CdpJson params, std::uint64_t now, std::uint64_t deadline_ms) {
  auto refuse = [](std::string code) { return platform::fail(platform::Error{std::move(code), 409, "refused"}); };
  session.clock = now;
  auto target = attach_target(session, kind, requested_session);
  if (!target) return platform::fail(target.error());
  if (!session.current_instance) return refuse("REMOTE_DWEM_NOT_READY");
  auto const session_id = CdpJson::opt_as_u64(target->get("session_id"));
  if (!session_id) return refuse("STALE_REMOTE_DWEM_TARGET");
  if (session.request_counter >= kMaxJsonSafeInteger) return refuse("REMOTE_DWEM_CDP_LIMIT");
  std::uint64_t const counter = ++session.request_counter;
  std::string request_id =
      "raw-" + std::to_string(session.session_generation.value_or(0)) + "-" + std::to_string(counter);
  // The params go in by move: a member list would copy them twice.
  CdpJson message = cdp_object({{"id", cdp_number(counter)}, {"method", cdp_text(method)}});
  message.object_insert("params", std::move(params));
  // The number stays used: the page may have moved on between the target's
  // resolution and the send.
  if (kind == "page") {
    auto const selected = selected_target(session);
    if (!selected || selected->session_id != *session_id) return refuse("REMOTE_DWEM_PAGE_NOT_READY");
  }
  DirectRequest request;
  request.wire_id = counter;
  request.connection_epoch = session.connection_epoch;
  request.instance_id = session.current_instance->instance_id;
  request.operation_id = session.current_instance->operation_id;
  request.session_id = *session_id;
  request.deadline = saturating_add(now, deadline_ms);
  session.direct_requests.insert_or_assign(request_id, std::move(request));

  // The link's hello members go first, as on every "Client.CDP".
  CdpJson out_params = dwem_hello(session);
  out_params.object_insert("miniapp_id",
                           session.target_miniapp_id ? cdp_text(*session.target_miniapp_id) : CdpJson());
  out_params.object_insert("instance_id", cdp_text(session.current_instance->instance_id));
  out_params.object_insert("operation_id", cdp_text(session.current_instance->operation_id));
  out_params.object_insert("session_id", cdp_number(*session_id));
  out_params.object_insert("request_id", cdp_text(request_id));
  out_params.object_insert("message", cdp_text(message.to_string()));
  DirectSent sent;
  sent.wire_id = counter;
  sent.request_id = std::move(request_id);
  sent.actions.push_back(secure_support::to_app_action(cdp_object({{"method", cdp_text("Client.CDP")}, {"params", std::move(out_params)}})));
  return sent;
}

void forget_direct_request(SecureSession& session, std::string const& request_id) {
  session.direct_requests.erase(request_id);
}

}  // namespace remote_debug_core
