// The DevTools relay of the secure session: several front ends share one app,
// so every front-end request gets a session-wide wire id and its answer goes
// back to that front end under its own id. The relay also retries a document
// that came back empty, times requests out, and keeps every front end
// consistent across page changes and resets.
//
// Bounds: 4096 pending requests; wire ids stay below 2^53 - 1; a document
// request is tried at most 3 more times, an empty document gets at most 3
// nudges and 3 child requests.
#include <algorithm>
#include <array>

#include "remote_debug_core/cdp_build.hpp"
#include "remote_debug_core/relay_port.hpp"
#include "remote_debug_core/secure_session.hpp"
#include "remote_debug_core/secure_support.hpp"
#include "remote_debug_core/selectors.hpp"

namespace remote_debug_core {
namespace {

using secure_support::append_actions;
using secure_support::to_frontend_action;
using secure_support::frontend_ids;
using secure_support::saturating_sum;

constexpr std::uint64_t kDocumentDeadlineMs = 7500;
constexpr std::uint64_t kRequestDeadlineMs = 15000;
constexpr std::uint32_t kDocumentAttempts = 3;
constexpr std::uint64_t kRetryBaseMs = 300;
constexpr std::array<std::uint64_t, 3> kNudgeDelaysMs = {2000, 5000, 10000};
constexpr std::uint32_t kMaxNudges = 3;
constexpr std::uint32_t kMaxChildAttempts = 3;
//! The last wire id the relay gives.
constexpr std::uint64_t kLastWireId = kMaxJsonSafeInteger - 1;

bool is_timed_method(std::string_view method) {
  for (std::string_view name : {"Runtime.enable", "DOM.enable", "CSS.enable", "Overlay.enable", "Page.enable",
                                "Page.getResourceTree", "DOM.getDocument"}) {
    if (method == name) return true;
  }
  return false;
}

TimingIds request_ids(PendingFrontendRequest const& request) {
  TimingIds ids;
  ids.frontend_id = request.frontend_id;
  ids.original_id = request.original_id;
  ids.wire_id = request.wire_id;
  ids.method = request.method;
  return ids;
}

// Relay-made requests go out in the session's own protocol.
void append_expanded(RelayPort& port, std::vector<SecureAction>& out, SecureAction action, std::uint64_t now) {
  append_actions(out, port.to_app(std::move(action), now));
}

SecureAction relay_to_app(CdpJson message, std::optional<std::uint64_t> frontend_id) {
  SecureAction action = secure_support::to_app_action(std::move(message));
  action.frontend_cdp = true;
  if (frontend_id) {
    action.frontend_known = true;
    action.frontend_id = *frontend_id;
  }
  return action;
}

void to_every_frontend(RelayPort const& port, CdpJson const& message, std::vector<SecureAction>& out) {
  for (auto const& [id, record] : port.relay.frontends) out.push_back(to_frontend_action(id, message));
}

CdpJson with_id(CdpJson message, std::uint64_t id) {
  message.object_insert("id", cdp_number(id));
  return message;
}

CdpJson* params_object(CdpJson& message) {
  CdpJson* params = message.get_mut("params");
  if (params == nullptr) {
    message.object_insert("params", CdpJson(CdpObject{}));
    params = message.get_mut("params");
  }
  return params != nullptr && params->if_object() != nullptr ? params : nullptr;
}

void rewrite_request_params(PanelDomState const& panel, std::string_view method, CdpJson& message) {
  if (method == "CSS.getInlineStylesForNode") {
    // A pseudo element's styles are asked of its host's parent.
    CdpJson* params = message.get_mut("params");
    CdpJson const* node = params != nullptr ? params->get("nodeId") : nullptr;
    if (node == nullptr || node->if_number() == nullptr) return;
    auto const at = panel.nodes_by_id.find(json_opt_as_i64_lossy(node));
    if (at != panel.nodes_by_id.end() && at->second.pseudo && at->second.parent_id != 0) {
      params->object_insert("nodeId", CdpJson(static_cast<double>(at->second.parent_id)));
    }
  } else if (method == "DOM.getDocument") {
    if (CdpJson* params = params_object(message)) {
      params->object_insert("depth", CdpJson(-1));
      params->object_insert("pierce", CdpJson(true));
    }
  } else if (method == "DOM.requestChildNodes") {
    if (CdpJson* params = params_object(message)) params->object_insert("depth", CdpJson(10));
  } else if (method == "Overlay.highlightNode" || method == "Overlay.setInspectMode") {
    CdpJson* params = params_object(message);
    if (params == nullptr) return;
    CdpJson* config = params->get_mut("highlightConfig");
    if (config == nullptr) {
      params->object_insert("highlightConfig", CdpJson(CdpObject{}));
      config = params->get_mut("highlightConfig");
    }
    if (config != nullptr && config->if_object() != nullptr) config->object_insert("showInfo", CdpJson(true));
  }
}

//! A "DOM.getDocument" result whose root has a node name.
bool has_root(CdpJson const* result) {
  CdpJson const* root = result != nullptr ? result->get("root") : nullptr;
  return root != nullptr && root->get("nodeName") != nullptr;
}

void relay_response_sample(RelayPort const& port, PendingFrontendRequest const& request,
                           CdpJson const& answer) {
  if (!port.timing.enabled() || !is_timed_method(request.method)) return;
  CdpJson const* error = answer.get("error");
  CdpJson fields = cdp_object({{"success", CdpJson(error == nullptr)}, {"attempt", cdp_number(request.attempts + 1)}});
  if (request.method == "DOM.getDocument") fields.object_insert("hasRoot", CdpJson(has_root(answer.get("result"))));
  if (CdpJson const* code = error != nullptr ? error->get("code") : nullptr; code != nullptr && code->if_number()) {
    fields.object_insert("errorCode", *code);
  }
  port.timing.record_with_duration("cdp.relay.response", request_ids(request), std::move(fields), request.started);
}

// Some element below the root has children, or the root's first child cannot
// be asked for its own.
struct DocumentCheck {
  bool full = true;
  std::uint64_t node_id = 0;
};

DocumentCheck check_document(CdpJson const* result) {
  CdpJson const* root = result != nullptr ? result->get("root") : nullptr;
  if (root == nullptr) return {};
  std::vector<CdpJson const*> stack{root};
  while (!stack.empty()) {
    CdpJson const* node = stack.back();
    stack.pop_back();
    CdpArray const* children = CdpJson::as_array(node->get("children"));
    if (cdp_is_integer(node->get("nodeType"), 1)) {
      auto const count = CdpJson::opt_as_u64(node->get("childNodeCount"));
      if ((count && *count > 0) || (children != nullptr && !children->empty())) return {};
    }
    if (children != nullptr) {
      for (auto const& child : *children) stack.push_back(&child);
    }
  }
  CdpArray const* children = CdpJson::as_array(root->get("children"));
  if (children == nullptr || children->empty()) return {};
  auto const first = CdpJson::opt_as_u64(children->front().get("nodeId"));
  if (!first) return {};
  return DocumentCheck{false, *first};
}

void after_document(RelayPort& port, CdpJson const* result, std::uint64_t now, std::vector<SecureAction>& out) {
  DocumentRetry& retry = port.relay.document_retry;
  auto const check = check_document(result);
  if (check.full) {
    retry = DocumentRetry{};
    return;
  }
  retry.waiting = true;
  if (retry.nudges < kMaxNudges) {
    retry.armed = true;
    retry.due = saturating_sum(now, kNudgeDelaysMs[retry.nudges]);
  }
  if (retry.child_attempts >= kMaxChildAttempts || port.relay.wire_id_counter >= kLastWireId) return;
  std::uint64_t const wire_id = ++port.relay.wire_id_counter;
  ++retry.child_attempts;
  port.relay.child_requests[wire_id] = check.node_id;
  TimingIds ids;
  ids.wire_id = wire_id;
  ids.method = "DOM.getDocument";
  port.timing.record("cdp.relay.child-request", ids,
                        cdp_object({{"reason", cdp_text("empty-document")},
                                    {"nodeId", cdp_number(check.node_id)},
                                    {"attempt", cdp_number(retry.child_attempts)}}));
  CdpJson request = cdp_object({{"id", cdp_number(wire_id)},
                                {"method", cdp_text("DOM.getDocument")},
                                {"params", cdp_object({{"depth", CdpJson(100)}, {"pierce", CdpJson(true)}})}});
  append_expanded(port, out, relay_to_app(std::move(request), std::nullopt), now);
}

std::vector<SecureAction> child_answer(RelayPort& port, std::uint64_t wire_id, CdpJson const& message) {
  auto const at = port.relay.child_requests.find(wire_id);
  std::uint64_t const node_id = at->second;
  port.relay.child_requests.erase(at);
  TimingIds ids;
  ids.wire_id = wire_id;
  ids.method = "DOM.getDocument";
  auto const sample = [&](std::string_view reason, CdpJson fields) {
    fields.object_insert("reason", cdp_text(reason));
    port.timing.record("cdp.relay.child-request", ids, std::move(fields));
  };
  std::vector<SecureAction> out;
  if (message.get("error") != nullptr) {
    sample("fallback-error", CdpJson(CdpObject{}));
    return out;
  }
  CdpJson const* given = message.get("result");
  if (given == nullptr) {
    sample("fallback-no-result", CdpJson(CdpObject{}));
    return out;
  }
  CdpJson result = *given;
  if (auto rewritten = rewrite_panel_result(port.relay, "DOM.getDocument", result); !rewritten) {
    sample("fallback-panel-error", cdp_object({{"errorCode", cdp_text(rewritten.error().code)}}));
    return out;
  }
  CdpJson const* root = result.get("root");
  CdpJson const* children = root != nullptr ? root->get("children") : nullptr;
  CdpJson nodes = children != nullptr && children->if_array() != nullptr ? *children : CdpJson(CdpArray{});
  sample("fallback-result", CdpJson(CdpObject{}));
  to_every_frontend(port,
                    cdp_object({{"method", cdp_text("DOM.setChildNodes")},
                                {"params", cdp_object({{"parentId", cdp_number(node_id)}, {"nodes", std::move(nodes)}})}}),
                    out);
  return out;
}

// The answer reaches its front end under the front end's own id.
void deliver(RelayPort& port, PendingFrontendRequest const& request, CdpJson answer,
             std::vector<SecureAction>& out) {
  out.push_back(to_frontend_action(request.frontend_id, with_id(std::move(answer), request.original_id)));
  append_actions(out, release_replay_hold(port, request.frontend_id, request.wire_id));
}

void fail_request(PendingFrontendRequest const& request, std::string_view text,
                  std::vector<SecureAction>& out) {
  out.push_back(to_frontend_action(request.frontend_id,
                                   jsonrpc_error_response(cdp_number(request.original_id), -32000, text)));
}

std::vector<SecureAction> pending_answer(RelayPort& port, std::uint64_t wire_id, CdpJson const& message,
                                         std::uint64_t now) {
  auto& pending = port.relay.pending;
  auto const at = pending.find(wire_id);
  std::vector<SecureAction> out;
  if (message.get("error") != nullptr) {
    PendingFrontendRequest const request = std::move(at->second);
    pending.erase(at);
    relay_response_sample(port, request, message);
    deliver(port, request, message, out);
    return out;
  }
  PendingFrontendRequest& held = at->second;
  bool const document = held.method == "DOM.getDocument";
  if (document && !has_root(message.get("result"))) {
    if (held.attempts >= kDocumentAttempts) {
      PendingFrontendRequest const request = std::move(held);
      pending.erase(at);
      fail_request(request, "DOM.getDocument failed: target page root node not found after 3 retries", out);
      append_actions(out, release_replay_hold(port, request.frontend_id, request.wire_id));
      return out;
    }
    port.timing.record("cdp.relay.retry", request_ids(held),
                          cdp_object({{"reason", cdp_text("empty-document")}, {"attempt", cdp_number(held.attempts + 2)}}));
    std::uint64_t const delay = kRetryBaseMs << held.attempts;
    ++held.attempts;
    held.resend = true;
    held.started = port.timing.start();
    held.deadline = saturating_sum(now, delay);
    return out;
  }
  PendingFrontendRequest const request = std::move(held);
  pending.erase(at);
  relay_response_sample(port, request, message);
  CdpJson answer = message;
  bool const panel = document || request.method == "CSS.getMatchedStylesForNode";
  if (CdpJson* result = panel ? answer.get_mut("result") : nullptr) {
    auto rewritten = rewrite_panel_result(port.relay, request.method, *result);
    if (is_timed_method(request.method)) {
      port.timing.record("cdp.panel.after", request_ids(request),
                            cdp_object({{"success", CdpJson(static_cast<bool>(rewritten))}}));
    }
    if (!rewritten) {
      // The rewrite's error code is the whole message text.
      fail_request(request, rewritten.error().code, out);
      append_actions(out, release_replay_hold(port, request.frontend_id, request.wire_id));
      return out;
    }
  }
  CdpJson const* result = answer.get("result");
  CdpJson const kept = document && result != nullptr ? *result : CdpJson();
  deliver(port, request, std::move(answer), out);
  if (document) after_document(port, result != nullptr ? &kept : nullptr, now, out);
  return out;
}

// A front end's hold ends when its last deferred id goes.
void end_deferred(RelayPort& port, std::uint64_t frontend_id, std::uint64_t id, std::vector<SecureAction>& out) {
  auto const at = port.relay.frontends.find(frontend_id);
  if (at == port.relay.frontends.end() || at->second.deferred.erase(id) == 0) return;
  if (at->second.replay_hold || !at->second.deferred.empty()) return;
  append_actions(out, replay_for_frontend(port, frontend_id));
  record_replay_release(port, frontend_id, "cancelled");
}

}  // namespace

CdpJson jsonrpc_error_response(CdpJson id, double code, std::string_view text) {
  return cdp_object(
      {{"id", std::move(id)}, {"error", cdp_object({{"code", CdpJson(code)}, {"message", cdp_text(text)}})}});
}

platform::Result<void> rewrite_panel_result(RelayState& relay, std::string_view method, CdpJson& result) {
  if (method == "DOM.getDocument") return rewrite_panel_document(relay.panel, result);
  if (method == "CSS.getMatchedStylesForNode") return rewrite_matched_styles_result(result);
  return {};
}

std::vector<SecureAction> attach_frontend(RelayPort& port, std::uint64_t frontend_id) {
  RelayState& relay = port.relay;
  if (relay.frontends.empty()) {
    relay.panel = PanelDomState{};
    relay.child_requests.clear();
    relay.document_retry = DocumentRetry{};
  }
  relay.frontends.insert_or_assign(frontend_id, RelayFrontend{});
  return replay_for_frontend(port, frontend_id);
}

void detach_frontend(RelayPort& port, std::uint64_t frontend_id) {
  record_replay_release(port, frontend_id, "cancelled");
  port.relay.frontends.erase(frontend_id);
  std::erase_if(port.relay.pending, [&](auto const& entry) { return entry.second.frontend_id == frontend_id; });
}

bool relay_holds_request(RelayState const& relay, std::uint64_t wire_id) { return relay.pending.contains(wire_id); }

std::optional<TimingIds> pending_request_ids(RelayState const& relay, std::uint64_t wire_id) {
  auto const at = relay.pending.find(wire_id);
  if (at == relay.pending.end()) return std::nullopt;
  return request_ids(at->second);
}

void record_app_response(RelayState const& relay, TimingRecorder const& timing, CdpJson const& message,
                         std::uint64_t wire_id) {
  if (!timing.enabled()) return;
  auto const at = relay.pending.find(wire_id);
  if (at == relay.pending.end()) return;
  CdpJson fields = cdp_object({{"attempt", cdp_number(at->second.attempts + 1)}});
  CdpJson const* error = message.get("error");
  if (CdpJson const* code = error != nullptr ? error->get("code") : nullptr; code != nullptr && code->if_number()) {
    fields.object_insert("errorCode", *code);
  }
  if (at->second.method == "DOM.getDocument") {
    CdpJson const* result = message.get("result");
    CdpJson const* root = result != nullptr ? result->get("root") : nullptr;
    fields.object_insert("hasRoot", CdpJson(root != nullptr && root->get("nodeName") != nullptr));
  }
  timing.record("cdp.app.response", request_ids(at->second), std::move(fields));
}

bool defer_frontend_request(RelayPort& port, std::uint64_t frontend_id, CdpJson const& id) {
  auto const at = port.relay.frontends.find(frontend_id);
  auto const number = CdpJson::opt_as_u64(&id);
  if (at == port.relay.frontends.end() || !number || *number > kMaxJsonSafeInteger) return false;
  RelayFrontend& record = at->second;
  bool const holding = record.replay_hold.has_value() || !record.deferred.empty();
  if (!record.deferred.insert(*number).second) return false;
  if (!holding) {
    record.hold_started = port.timing.start();
    port.timing.record("cdp.replay.hold", frontend_ids(frontend_id), cdp_object({{"reason", cdp_text("deferred")}}));
  }
  return true;
}

std::vector<SecureAction> release_deferred_request(RelayPort& port, std::uint64_t frontend_id,
                                                   CdpJson const& command) {
  std::vector<SecureAction> out;
  if (cdp_string(&command, "method") != "Page.getResourceTree") return out;
  if (auto const id = CdpJson::opt_as_u64(command.get("id"))) end_deferred(port, frontend_id, *id, out);
  return out;
}

std::vector<SecureAction> relay_frontend_request(RelayPort& port, std::uint64_t frontend_id, CdpJson command,
                                                 std::uint64_t now) {
  RelayState& relay = port.relay;
  auto const method = cdp_string(&command, "method");
  auto const at = relay.frontends.find(frontend_id);
  if (!method || at == relay.frontends.end()) return {};
  if (*method == "Runtime.enable") at->second.runtime_enabled = true;
  if (*method == "DOM.enable" || *method == "DOM.getDocument") at->second.dom_enabled = true;
  CdpJson const* id = command.get("id");
  if (id == nullptr) return replay_for_frontend(port, frontend_id);

  std::vector<SecureAction> out;
  auto const original = CdpJson::opt_as_u64(id);
  if (relay.pending.size() >= kMaxRelayPending || !original || *original > kMaxJsonSafeInteger ||
      port.relay.wire_id_counter >= kLastWireId) {
    out.push_back(to_frontend_action(frontend_id, jsonrpc_error_response(*id, -32000, "Remote command limit reached")));
    if (original) end_deferred(port, frontend_id, *original, out);
    return out;
  }
  PendingFrontendRequest request;
  request.frontend_id = frontend_id;
  request.original_id = *original;
  request.method = *method;
  request.wire_id = ++port.relay.wire_id_counter;
  bool const timed = is_timed_method(*method);
  if (timed) request.started = port.timing.start();
  command.object_insert("id", cdp_number(request.wire_id));
  rewrite_request_params(relay.panel, *method, command);
  if (timed) port.timing.record("cdp.panel.before", request_ids(request), CdpJson(CdpObject{}));

  if (*method == "Page.getResourceTree") {
    RelayFrontend& record = at->second;
    bool const holding = record.replay_hold.has_value() || !record.deferred.empty();
    record.deferred.erase(*original);
    record.replay_hold = request.wire_id;
    if (!holding) {
      record.hold_started = port.timing.start();
      port.timing.record("cdp.replay.hold", frontend_ids(frontend_id),
                            cdp_object({{"reason", cdp_text("inflight")}}));
    }
  }
  request.deadline = saturating_sum(now, *method == "DOM.getDocument" ? kDocumentDeadlineMs : kRequestDeadlineMs);
  request.message = command;
  if (timed) {
    port.timing.record("cdp.relay.dispatch", request_ids(request),
                          cdp_object({{"queuedAtMs", cdp_number(now)}}));
  }
  std::uint64_t const wire_id = request.wire_id;
  relay.pending.insert_or_assign(wire_id, std::move(request));
  append_expanded(port, out, relay_to_app(std::move(command), frontend_id), now);
  append_actions(out, replay_for_frontend(port, frontend_id));
  return out;
}

std::vector<SecureAction> relay_app_message(RelayPort& port, CdpJson const& message, std::uint64_t now) {
  auto const wire_id = CdpJson::opt_as_u64(message.get("id"));
  if (!wire_id) {
    auto const method = cdp_string(&message, "method");
    if (!method) return {};
    std::vector<SecureAction> out;
    for (auto& action : handle_app_event(port, message, *method)) append_expanded(port, out, std::move(action), now);
    return out;
  }
  if (port.relay.child_requests.contains(*wire_id)) return child_answer(port, *wire_id, message);
  if (port.relay.pending.contains(*wire_id)) return pending_answer(port, *wire_id, message, now);
  return {};
}

std::vector<SecureAction> relay_tick(RelayPort& port, std::uint64_t now) {
  RelayState& relay = port.relay;
  std::vector<SecureAction> out;
  DocumentRetry& retry = relay.document_retry;
  if (retry.armed && retry.due && *retry.due <= now && retry.waiting) {
    ++retry.nudges;
    if (retry.nudges < kMaxNudges) {
      retry.due = saturating_sum(now, kNudgeDelaysMs[retry.nudges]);
    } else {
      retry.armed = false;
      retry.due.reset();
    }
    to_every_frontend(port, cdp_object({{"method", cdp_text("DOM.documentUpdated")}, {"params", CdpJson(CdpObject{})}}),
                      out);
  }

  std::vector<std::uint64_t> due;
  for (auto const& [wire_id, request] : relay.pending) {
    if (request.deadline <= now) due.push_back(wire_id);
  }
  for (std::uint64_t const wire_id : due) {
    auto const at = relay.pending.find(wire_id);
    if (at == relay.pending.end()) continue;
    PendingFrontendRequest& request = at->second;
    bool const document = request.method == "DOM.getDocument";
    if (document && (request.resend || request.attempts < kDocumentAttempts)) {
      if (!request.resend) {
        ++request.attempts;
        port.timing.record("cdp.relay.retry", request_ids(request),
                              cdp_object({{"reason", cdp_text("timeout")}, {"attempt", cdp_number(request.attempts + 1)}}));
      }
      request.resend = false;
      request.deadline = saturating_sum(now, kDocumentDeadlineMs);
      append_expanded(port, out, relay_to_app(request.message, request.frontend_id), now);
      continue;
    }
    PendingFrontendRequest const expired = std::move(request);
    relay.pending.erase(at);
    port.timing.record("cdp.timeout", request_ids(expired),
                          cdp_object({{"reason", cdp_text("timeout")}, {"attempt", cdp_number(expired.attempts + 1)}}));
    fail_request(expired,
                 document ? "DOM.getDocument timed out: no response from device after 3 retries"
                          : "Remote command timed out",
                 out);
    append_actions(out, release_replay_hold(port, expired.frontend_id, expired.wire_id));
  }

  std::vector<std::uint64_t> truncated;
  for (auto const& [id, record] : relay.frontends) {
    if (record.replay_truncated) truncated.push_back(id);
  }
  for (std::uint64_t const id : truncated) append_actions(out, replay_for_frontend(port, id));
  return out;
}

std::vector<SecureAction> relay_page_changed(RelayPort& port, bool keep_runtime) {
  RelayState& relay = port.relay;
  std::vector<SecureAction> out;
  auto pending = std::move(relay.pending);
  relay.pending.clear();
  for (auto& [wire_id, request] : pending) {
    if (keep_runtime && request.method.starts_with("Runtime.")) {
      relay.pending.emplace(wire_id, std::move(request));
    } else {
      fail_request(request, "REMOTE_DEBUG_PAGE_CHANGED", out);
    }
  }
  for (auto& [id, record] : relay.frontends) {
    record.replay_hold.reset();
    record_replay_release(port, id, "cancelled");
  }
  relay.panel = PanelDomState{};
  relay.page_generation = saturating_sum(relay.page_generation, 1);
  return out;
}

std::vector<SecureAction> relay_reset(RelayPort& port) {
  RelayState& relay = port.relay;
  std::vector<SecureAction> out;
  for (auto const& [id, record] : relay.frontends) record_replay_release(port, id, "cancelled");
  auto pending = std::move(relay.pending);
  relay.pending.clear();
  for (auto const& [wire_id, request] : pending) fail_request(request, "Remote debugging session reset", out);
  relay.execution_contexts.clear();
  relay.console_entries.clear();
  relay.console_seq = 0;
  relay.console_bytes = 0;
  relay.document_updates = 0;
  relay.context_event_sampled = false;
  relay.console_event_sampled = false;
  relay.child_requests.clear();
  for (auto& [id, record] : relay.frontends) {
    bool const had_contexts = !record.replayed_contexts.empty();
    RelayFrontend fresh;
    fresh.runtime_enabled = record.runtime_enabled;
    fresh.dom_enabled = record.dom_enabled;
    record = std::move(fresh);
    if (had_contexts) {
      out.push_back(to_frontend_action(id, cdp_object({{"method", cdp_text("Runtime.executionContextsCleared")},
                                                       {"params", CdpJson(CdpObject{})}})));
    }
  }
  relay.panel = PanelDomState{};
  relay.reset_count = saturating_sum(relay.reset_count, 1);
  return out;
}

std::vector<SecureAction> broadcast_contexts_cleared(RelayPort& port) {
  return relay_app_message(port, cdp_object({{"method", cdp_text("Runtime.executionContextsCleared")}}),
                           port.clock);
}

// ---- the secure session's entry points -------------------------------------------

RelayPort secure_relay_port(SecureSession& session) {
  return RelayPort{session.relay, session.timing,
                   [&session](SecureAction action, std::uint64_t now) {
                     return expand_app_action(session, std::move(action), now);
                   },
                   session.clock};
}

std::vector<SecureAction> attach_frontend(SecureSession& session, std::uint64_t frontend_id) {
  RelayPort port = secure_relay_port(session);
  return attach_frontend(port, frontend_id);
}

void detach_frontend(SecureSession& session, std::uint64_t frontend_id) {
  RelayPort port = secure_relay_port(session);
  detach_frontend(port, frontend_id);
}

std::vector<SecureAction> relay_reset(SecureSession& session) {
  RelayPort port = secure_relay_port(session);
  return relay_reset(port);
}

std::vector<SecureAction> broadcast_contexts_cleared(SecureSession& session) {
  RelayPort port = secure_relay_port(session);
  return broadcast_contexts_cleared(port);
}

std::vector<SecureAction> relay_page_changed(SecureSession& session, bool keep_runtime) {
  RelayPort port = secure_relay_port(session);
  return relay_page_changed(port, keep_runtime);
}

std::vector<SecureAction> relay_app_message(SecureSession& session, CdpJson const& message, std::uint64_t now) {
  RelayPort port = secure_relay_port(session);
  return relay_app_message(port, message, now);
}

std::vector<SecureAction> relay_frontend_request(SecureSession& session, std::uint64_t frontend_id, CdpJson command,
                                                 std::uint64_t now) {
  RelayPort port = secure_relay_port(session);
  return relay_frontend_request(port, frontend_id, std::move(command), now);
}

std::vector<SecureAction> relay_tick(SecureSession& session, std::uint64_t now) {
  RelayPort port = secure_relay_port(session);
  return relay_tick(port, now);
}

bool defer_frontend_request(SecureSession& session, std::uint64_t frontend_id, CdpJson const& id) {
  RelayPort port = secure_relay_port(session);
  return defer_frontend_request(port, frontend_id, id);
}

std::vector<SecureAction> release_deferred_request(SecureSession& session, std::uint64_t frontend_id,
                                                   CdpJson const& command) {
  RelayPort port = secure_relay_port(session);
  return release_deferred_request(port, frontend_id, command);
}

bool relay_holds_request(SecureSession const& session, std::uint64_t wire_id) {
  return relay_holds_request(session.relay, wire_id);
}

std::vector<SecureAction> handle_app_event(SecureSession& session, CdpJson message, std::string_view method) {
  RelayPort port = secure_relay_port(session);
  return handle_app_event(port, std::move(message), method);
}

std::vector<SecureAction> replay_for_frontend(SecureSession& session, std::uint64_t frontend_id) {
  RelayPort port = secure_relay_port(session);
  return replay_for_frontend(port, frontend_id);
}

std::vector<SecureAction> release_replay_hold(SecureSession& session, std::uint64_t frontend_id,
                                              std::uint64_t wire_id) {
  RelayPort port = secure_relay_port(session);
  return release_replay_hold(port, frontend_id, wire_id);
}

void record_replay_release(SecureSession& session, std::uint64_t frontend_id, std::string_view reason) {
  RelayPort port = secure_relay_port(session);
  record_replay_release(port, frontend_id, reason);
}

platform::Result<void> rewrite_panel_result(SecureSession& session, std::string_view method, CdpJson& result) {
  return rewrite_panel_result(session.relay, method, result);
}

}  // namespace remote_debug_core
