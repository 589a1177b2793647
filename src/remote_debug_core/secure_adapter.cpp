// DevTools requests of front ends on their way to the app: the choice of the
// target session, the checks and limits before anything travels, and the
// "Client.CDP" request that carries the message; and the target list that the
// session shows to front ends.
#include <algorithm>

#include "remote_debug_core/cdp_build.hpp"
#include "remote_debug_core/method_support.hpp"
#include "remote_debug_core/secure_session.hpp"
#include "remote_debug_core/secure_support.hpp"

namespace remote_debug_core {
namespace {

using secure_support::is_page_level_method;
using secure_support::to_app_action;
using secure_support::is_warm_up_method;

//! A forwarded request must be answered within this time.
constexpr std::uint64_t kForwardedRequestTimeoutMs = 60000;
constexpr std::size_t kMaxRequestFrontends = 8192;

}  // namespace

std::optional<CdpJson> cdp_error_answer(CdpJson const& message, double code, std::string_view text) {
  CdpJson const* id = message.get("id");
  if (id == nullptr) return std::nullopt;
  CdpJson error = cdp_object({{"code", CdpJson(code)}, {"message", cdp_text(text)}});
  return cdp_object({{"id", *id}, {"error", std::move(error)}});
}

std::string unsupported_method_text(CdpJson const& target, std::string_view method) {
  return "Method not supported by " + cdp_string(&target, "cdp_backend").value_or("selected") + " backend: " +
         std::string(method);
}

std::vector<SecureAction> reply_cdp_error(SecureSession& session, CdpJson const& message, double code,
                                          std::string_view text, std::uint64_t now) {
  auto answer = cdp_error_answer(message, code, text);
  if (!answer) return {};
  return relay_app_message(session, *answer, now);
}

std::vector<SecureAction> forward_frontend_cdp(SecureSession& session, CdpJson message, std::uint64_t now,
                                               std::optional<std::uint64_t> frontend) {
  if (!session.current_instance) return {};
  auto const id = CdpJson::opt_as_u64(message.get("id"));
  std::string const method = cdp_string(&message, "method").value_or("");
  if (!frontend && id) {
    if (auto const known = session.request_frontends.find(*id); known != session.request_frontends.end()) {
      frontend = known->second;
    }
  }
  auto const stale = [&] { return reply_cdp_error(session, message, -32000, "STALE_REMOTE_DWEM_CDP", now); };

  std::optional<std::uint64_t> target;
  std::optional<std::uint64_t> page_seq;
  auto const bound = frontend ? session.frontend_targets.find(*frontend) : session.frontend_targets.end();
  bool const page_level = is_page_level_method(method);
  if (bound != session.frontend_targets.end()) {
    target = cdp_u64(&bound->second, "session_id");
  } else if (page_level) {
    auto const selected = selected_target(session);
    if (!selected) return stale();
    target = selected->session_id;
    if (selected->has_page) page_seq = selected->page_seq;
  } else {
    auto const logic = current_logic_sessions(session);
    if (logic.size() != 1) return stale();
    target = logic.front();
  }
  auto const entry = target ? session.sessions.find(*target) : session.sessions.end();
  if (entry == session.sessions.end() ||
      cdp_string(&entry->second, "instance_id") != session.current_instance->instance_id) {
    return stale();
  }
  CdpJson const* device_info = session.device_info ? &*session.device_info : nullptr;
  if (!target_supports_method(entry->second, device_info, method)) {
    return reply_cdp_error(session, message, -32601, unsupported_method_text(entry->second, method), now);
  }
  std::string const text = message.to_string();
  if (message.get("id") == nullptr) return {};
  if (text.size() > kMaxQueuedCommandBytes || session.relay_requests.size() >= kMaxRelayRequests ||
      session.request_counter >= kMaxJsonSafeInteger) {
    return reply_cdp_error(session, message, -32000, "REMOTE_DWEM_CDP_LIMIT", now);
  }
  std::uint64_t const counter = ++session.request_counter;
  std::string const request_id =
      std::to_string(session.session_generation.value_or(0)) + "-" + std::to_string(counter);

  if (id && frontend && is_warm_up_method(method) && relay_holds_request(session, *id)) {
    TimingIds ids;
    ids.frontend_id = frontend;
    ids.wire_id = id;
    ids.request_id = request_id;
    ids.method = method;
    ids.target = page_level ? "page" : "service";
    session.timing.remember("request:" + request_id, ids);
    session.timing.record("cdp.adapter.dispatch", ids, cdp_object({{"requestId", cdp_text(request_id)}}));
  }

  RelayRequest request;
  request.session_id = *target;
  request.instance_id = session.current_instance->instance_id;
  request.operation_id = session.current_instance->operation_id;
  request.wire_id = id.value_or(0);
  request.deadline = saturating_add(now, kForwardedRequestTimeoutMs);
  request.page_seq = page_level ? page_seq : std::nullopt;
  request.connection_epoch = session.connection_epoch;
  if (auto const replaced = session.relay_requests.find(request_id); replaced != session.relay_requests.end()) {
    session.wire_ids_in_flight.erase(replaced->second.wire_id);
  }
  session.relay_requests.insert_or_assign(request_id, std::move(request));
  if (id) {
    session.wire_ids_in_flight.insert(*id);
    if (frontend) {
      session.request_frontends[*id] = *frontend;
      // Wire ids only grow and the relay keeps at most 4096 requests, so the
      // oldest entries beyond twice that belong to requests long gone.
      while (session.request_frontends.size() > kMaxRequestFrontends) {
        session.request_frontends.erase(session.request_frontends.begin());
      }
    }
  }

  CdpJson params = dwem_hello(session);
  params.object_insert("miniapp_id", session.target_miniapp_id ? cdp_text(*session.target_miniapp_id) : CdpJson());
  params.object_insert("instance_id", cdp_text(session.current_instance->instance_id));
  params.object_insert("session_id", cdp_number(*target));
  params.object_insert("request_id", cdp_text(request_id));
  params.object_insert("message", cdp_text(text));
  std::vector<SecureAction> out;
  out.push_back(to_app_action(cdp_object({{"method", cdp_text("Client.CDP")}, {"params", std::move(params)}})));
  return out;
}

std::vector<SecureAction> expand_app_action(SecureSession& session, SecureAction action, std::uint64_t now) {
  if (action.tag != SecureActionTag::to_app || !action.frontend_cdp) {
    std::vector<SecureAction> out;
    out.push_back(std::move(action));
    return out;
  }
  std::optional<std::uint64_t> frontend;
  if (action.frontend_known) frontend = action.frontend_id;
  return forward_frontend_cdp(session, std::move(action.message), now, frontend);
}

std::vector<CdpJson> describe_targets(SecureSession const& session) {
  std::vector<CdpJson> out;
  if (!session.current_instance) return out;
  bool const android = session.device_info && cdp_string(&*session.device_info, "platform") == "Android";
  for (auto const& [id, entry] : session.sessions) {
    if (cdp_string(&entry, "instance_id") != session.current_instance->instance_id) continue;
    bool const logic = cdp_string(&entry, "type") == "logic";
    CdpJson target = entry;
    target.object_insert("sessionId", cdp_number(id));
    target.object_insert("type", cdp_text(logic ? "service" : session.widget_targets ? "widget" : "web"));
    auto const kind = target_backend_kind(entry);
    target.object_insert("rendererType", cdp_text(kind ? *kind : logic ? "service" : "unknown"));
    CdpJson const* capabilities = entry.get("capabilities");
    bool const none = capabilities == nullptr || (capabilities->if_array() != nullptr && capabilities->if_array()->empty());
    if (logic && android && cdp_string(&entry, "cdp_backend") == "synthetic" && none) {
      CdpArray methods;
      for (std::string_view name : {"Runtime.enable", "Runtime.evaluate", "Runtime.getProperties",
                                    "Runtime.releaseObject"}) {
        methods.push_back(cdp_text(name));
      }
      target.object_insert("capabilities", CdpJson(std::move(methods)));
    }
    if (CdpJson const* backend = entry.get("cdp_backend")) target.object_insert("cdpBackend", *backend);
    out.push_back(std::move(target));
  }
  return out;
}

}  // namespace remote_debug_core
