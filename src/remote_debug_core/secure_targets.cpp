// DevTools targets of the secure session: attaching a front end, the status
// of the targets, where a front end's command goes, the queue of commands
// that wait for a ready target, and the preparation of each session's
// DevTools back end ("Runtime.enable" and friends, sent as "Client.CDP").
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

bool is_logic(CdpJson const& entry) { return cdp_string(&entry, "type") == "logic"; }

std::string_view step_target_kind(SecureSession const& session, std::uint64_t session_id) {
  auto const entry = session.sessions.find(session_id);
  return entry != session.sessions.end() && is_logic(entry->second) ? "service" : "page";
}

platform::Error attach_error(std::string code) { return platform::Error{std::move(code), 409, "cannot attach"}; }

bool no_capabilities(CdpJson const& entry) {
  CdpJson const* capabilities = entry.get("capabilities");
  if (capabilities == nullptr) return true;
  CdpArray const* list = capabilities->if_array();
  return list != nullptr && list->empty();
}

}  // namespace

platform::Result<CdpJson> attach_target(SecureSession const& session, std::string_view kind,
                                        CdpJson const* requested_session) {
  if (!session.link_ready || session.closed) return platform::fail(attach_error("REMOTE_DWEM_NOT_CONNECTED"));
  if (!session.current_instance) return platform::fail(attach_error("REMOTE_DWEM_NOT_READY"));
  bool const service = kind == "service";
  if (!service && kind != "page" && kind != "widget") {
    return platform::fail(attach_error("REMOTE_DWEM_UNSUPPORTED_TARGET"));
  }
  std::vector<std::uint64_t> candidates;
  for (auto const& [id, entry] : session.sessions) {
    if (cdp_string(&entry, "instance_id") != session.current_instance->instance_id) continue;
    if (service ? is_logic(entry) : target_backend_kind(entry).has_value()) candidates.push_back(id);
  }
  auto const listed = [&](std::uint64_t id) {
    return std::find(candidates.begin(), candidates.end(), id) != candidates.end();
  };
  std::optional<std::uint64_t> chosen;
  if (requested_session != nullptr && !requested_session->is_null()) {
    chosen = secure_support::positive_safe_integer(requested_session);
    if (!chosen) return platform::fail(attach_error("REMOTE_DWEM_INVALID_SESSION"));
    if (!listed(*chosen)) return platform::fail(attach_error("STALE_REMOTE_DWEM_TARGET"));
  } else if (service && candidates.size() == 1) {
    chosen = candidates.front();
  } else if (kind == "page") {
    if (auto const selected = selected_target(session); selected && listed(selected->session_id)) {
      chosen = selected->session_id;
    } else {
      return platform::fail(attach_error("REMOTE_DWEM_TARGET_NOT_READY"));
    }
  } else {
    return platform::fail(attach_error(candidates.empty() ? "REMOTE_DWEM_TARGET_NOT_READY"
                                                          : "REMOTE_DWEM_TARGET_SELECTION_REQUIRED"));
  }
  auto const entry = session.sessions.find(*chosen);
  if (entry == session.sessions.end()) return platform::fail(attach_error("STALE_REMOTE_DWEM_TARGET"));
  CdpJson const& target = entry->second;

  CdpJson descriptor = dwem_hello(session);
  descriptor.object_insert("miniapp_id",
                           session.target_miniapp_id ? cdp_text(*session.target_miniapp_id) : CdpJson());
  descriptor.object_insert("instance_id", cdp_text(session.current_instance->instance_id));
  descriptor.object_insert("operation_id", cdp_text(session.current_instance->operation_id));
  descriptor.object_insert("target", cdp_text(kind));
  descriptor.object_insert("session_id", cdp_number(*chosen));
  descriptor.object_insert("type", cdp_text(is_logic(target) ? "service" : session.widget_targets ? "widget" : "web"));
  if (auto const renderer = target_backend_kind(target)) descriptor.object_insert("rendererType", cdp_text(*renderer));
  CdpJson const* backend = target.get("cdp_backend");
  descriptor.object_insert("cdp_backend", backend != nullptr ? *backend : CdpJson());
  bool const android = session.device_info && cdp_string(&*session.device_info, "platform") == "Android";
  if (is_logic(target) && android && cdp_string(&target, "cdp_backend") == "synthetic" && no_capabilities(target)) {
    CdpArray methods;
    for (std::string_view name : {"Runtime.enable", "Runtime.evaluate", "Runtime.getProperties",
                                  "Runtime.releaseObject"}) {
      methods.push_back(cdp_text(name));
    }
    descriptor.object_insert("capabilities", CdpJson(std::move(methods)));
  } else {
    CdpJson const* capabilities = target.get("capabilities");
    descriptor.object_insert("capabilities", capabilities != nullptr ? *capabilities : CdpJson(CdpArray{}));
  }
  return descriptor;
}

CdpJson target_status(std::vector<std::uint64_t> const& session_ids, bool selected, std::uint64_t selected_id,
                      bool visible) {
  CdpJson status = cdp_object({{"present", CdpJson(!session_ids.empty())},
                               {"ready", CdpJson(selected)},
                               {"visible", CdpJson(visible)},
                               {"selectionRequired", CdpJson(session_ids.size() >= 2 && !selected)}});
  if (selected) status.object_insert("selectedSessionId", cdp_number(selected_id));
  CdpArray ids;
  for (std::uint64_t const id : session_ids) ids.push_back(cdp_number(id));
  status.object_insert("sessionIds", CdpJson(std::move(ids)));
  return status;
}

FrontendRoute route_frontend_command(SecureSession const& session, std::uint64_t frontend_id,
                                     std::string_view method) {
  FrontendRoute route;
  if (auto const attached = session.frontend_targets.find(frontend_id); attached != session.frontend_targets.end()) {
    route.session_id = cdp_u64(&attached->second, "session_id");
    route.ready = route.session_id && session.current_instance &&
                  cdp_string(&attached->second, "instance_id") == session.current_instance->instance_id;
    return route;
  }
  if (!is_page_level_method(method)) {
    auto const logic = current_logic_sessions(session);
    if (!logic.empty()) route.session_id = logic.front();
    route.ready = logic.size() == 1;
    return route;
  }
  if (auto const target = selected_target(session)) {
    route.session_id = target->session_id;
    route.ready = true;
  }
  return route;
}

std::vector<SecureAction> queue_frontend_command(SecureSession& session, std::uint64_t frontend_id, CdpJson command,
                                                 std::uint64_t now) {
  session.clock = now;
  CdpJson const* id = command.get("id");
  auto refuse = [&] {
    return frontend_error_reply(frontend_id, id != nullptr ? std::optional<CdpJson>(*id) : std::nullopt,
                                cdp_error_object("REMOTE_DWEM_PAGE_NOT_READY"));
  };
  if (session.queued_commands.size() >= kMaxQueuedCommands || command.to_string().size() > kMaxQueuedCommandBytes) {
    return refuse();
  }
  std::string const method = cdp_string(&command, "method").value_or("");
  if (method == "Page.getResourceTree" && (id == nullptr || !defer_frontend_request(session, frontend_id, *id))) {
    return refuse();
  }
  QueuedCommand queued;
  queued.frontend_id = frontend_id;
  queued.deadline = saturating_add(now, method == "DOM.getDocument" ? kQueuedDocumentWaitMs : kQueuedCommandWaitMs);
  queued.connection_epoch = session.connection_epoch;
  if (session.current_instance) {
    queued.instance_id = session.current_instance->instance_id;
    queued.operation_id = session.current_instance->operation_id;
  }
  if (!session.frontend_targets.contains(frontend_id)) queued.page_ref = current_page_ref(session);
  if (session.timing.enabled() && is_warm_up_method(method)) queued.timing_start = session.timing.start();
  queued.command = std::move(command);
  session.queued_commands.push_back(std::move(queued));
  return {};
}

std::vector<SecureAction> prepare_backend(SecureSession& session, std::uint64_t session_id, std::uint64_t now) {
  if (session.page_targets.contains(session_id)) return {};
  auto const entry = session.sessions.find(session_id);
  if (entry == session.sessions.end()) return {};
  CdpJson const& target = entry->second;
  std::vector<std::string_view> steps;
  if (target_backend_kind(target) == "native" || cdp_string(&target, "cdp_backend") == "lynx") {
    steps = {"DOM.enable", "CSS.enable", "Overlay.enable"};
  } else if (!is_logic(target)) {
    steps = {"Overlay.enable", "Runtime.enable"};
  } else {
    steps = {"Runtime.enable"};
  }
  PageTarget prepared;
  CdpJson const* device_info = session.device_info ? &*session.device_info : nullptr;
  for (std::string_view step : steps) {
    if (target_supports_method(target, device_info, step)) prepared.init_steps.emplace_back(step);
  }
  session.page_targets.emplace(session_id, std::move(prepared));
  return send_next_init_step(session, session_id, now);
}

std::vector<SecureAction> send_next_init_step(SecureSession& session, std::uint64_t session_id, std::uint64_t now) {
  auto const at = session.page_targets.find(session_id);
  if (at == session.page_targets.end() || !session.current_instance) return {};
  PageTarget& target = at->second;
  if (target.next_step >= target.init_steps.size() || target.init_error) return {};
  if (session.relay_requests.size() >= kMaxRelayRequests || session.relay.wire_id_counter >= kMaxJsonSafeInteger) {
    target.init_error = cdp_error_object("REMOTE_DWEM_CDP_LIMIT");
    return {};
  }
  std::uint64_t const wire_id = ++session.relay.wire_id_counter;
  std::string const request_id = "init-" + std::to_string(session.connection_epoch) + "-" + std::to_string(wire_id);
  std::string const& step = target.init_steps[target.next_step];
  CdpJson const message =
      cdp_object({{"id", cdp_number(wire_id)}, {"method", cdp_text(step)}, {"params", CdpJson(CdpObject{})}});

  CdpJson params = dwem_hello(session);
  params.object_insert("miniapp_id", session.target_miniapp_id ? cdp_text(*session.target_miniapp_id) : CdpJson());
  params.object_insert("instance_id", cdp_text(session.current_instance->instance_id));
  params.object_insert("session_id", cdp_number(session_id));
  params.object_insert("request_id", cdp_text(request_id));
  params.object_insert("message", cdp_text(message.to_string()));

  RelayRequest request;
  request.session_id = session_id;
  request.instance_id = session.current_instance->instance_id;
  request.operation_id = session.current_instance->operation_id;
  request.wire_id = wire_id;
  request.deadline = saturating_add(now, kInitStepTimeoutMs);
  request.init_step = target.next_step;
  request.connection_epoch = session.connection_epoch;
  session.relay_requests.insert_or_assign(request_id, std::move(request));
  session.wire_ids_in_flight.insert(wire_id);

  TimingIds ids;
  ids.request_id = request_id;
  ids.method = step;
  ids.target = std::string(step_target_kind(session, session_id));
  session.timing.record("secure.initialize.send", ids, CdpJson(CdpObject{}));

  std::vector<SecureAction> out;
  out.push_back(to_app_action(cdp_object({{"method", cdp_text("Client.CDP")}, {"params", std::move(params)}})));
  return out;
}

void record_command_schedule(SecureSession const& session, QueuedCommand const& command, std::string_view reason) {
  if (!command.timing_start) return;
  std::string const method = cdp_string(&command.command, "method").value_or("");
  TimingIds ids;
  ids.frontend_id = command.frontend_id;
  ids.original_id = CdpJson::opt_as_u64(command.command.get("id"));
  ids.method = method;
  ids.target = is_page_level_method(method) ? "page" : "service";
  session.timing.record_with_duration("secure.command.schedule", ids, cdp_object({{"reason", cdp_text(reason)}}),
                                      command.timing_start);
}


CdpJson protocol3_status_view(SecureSession const& session) {
  std::vector<std::uint64_t> service_ids;
  std::vector<std::uint64_t> page_ids;
  CdpArray sessions;
  bool const android = session.device_info && cdp_string(&*session.device_info, "platform") == "Android";
  if (session.current_instance) {
    for (auto const& [id, entry] : session.sessions) {
      if (cdp_string(&entry, "instance_id") != session.current_instance->instance_id) continue;
      bool const logic = is_logic(entry);
      if (logic) {
        service_ids.push_back(id);
      } else if (target_backend_kind(entry).has_value()) {
        page_ids.push_back(id);
      }
      CdpJson record = entry;
      record.object_insert("sessionId", cdp_number(id));
      record.object_insert("type", cdp_text(logic ? "service" : session.widget_targets ? "widget" : "web"));
      auto const renderer = target_backend_kind(entry);
      record.object_insert("rendererType",
                           cdp_text(renderer ? *renderer : logic ? std::string_view("service") : "unknown"));
      if (CdpJson const* backend = entry.get("cdp_backend")) record.object_insert("cdpBackend", *backend);
      if (logic && android && cdp_string(&entry, "cdp_backend") == "synthetic" && no_capabilities(entry)) {
        CdpArray methods;
        for (std::string_view name : {"Runtime.enable", "Runtime.evaluate", "Runtime.getProperties",
                                      "Runtime.releaseObject"}) {
          methods.push_back(cdp_text(name));
        }
        record.object_insert("capabilities", CdpJson(std::move(methods)));
      }
      sessions.push_back(std::move(record));
    }
  }
  bool const service_ready = service_ids.size() == 1;
  CdpJson const service =
      target_status(service_ids, service_ready, service_ready ? service_ids.front() : 0, false);
  auto const selected = selected_target(session);
  PageRecord const* page = current_page(session);
  CdpJson const pages = target_status(page_ids, selected.has_value(), selected ? selected->session_id : 0,
                                      page != nullptr);
  CdpJson const empty = target_status({}, false, 0, false);
  CdpJson const instance =
      session.current_instance
          ? cdp_object({{"instance_id", cdp_text(session.current_instance->instance_id)},
                        {"operation_id", cdp_text(session.current_instance->operation_id)}})
          : CdpJson();
  return cdp_object(
      {{"connected", CdpJson(session.link_ready && !session.closed)},
       {"generation", cdp_number(session.connection_epoch)},
       {"handshake", CdpJson(session.device_info.has_value())},
       {"instance", instance},
       {"miniappId", session.target_miniapp_id ? cdp_text(*session.target_miniapp_id) : CdpJson()},
       {"miniappSelected", CdpJson(session.current_instance.has_value())},
       {"sessionGeneration", session.session_generation ? cdp_number(*session.session_generation) : CdpJson()},
       {"sessions", CdpJson(std::move(sessions))},
       {"targets", cdp_object({{"page", session.widget_targets ? empty : pages},
                               {"service", service},
                               {"widget", session.widget_targets ? pages : empty}})}});
}

}  // namespace remote_debug_core
