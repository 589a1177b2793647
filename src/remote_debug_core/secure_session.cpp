#include "remote_debug_core/secure_session.hpp"

#include <algorithm>
#include <array>

#include "remote_debug_core/cdp_build.hpp"
#include "remote_debug_core/secure_support.hpp"

namespace remote_debug_core {
namespace {

using secure_support::notice_action;

constexpr std::array<std::string_view, 26> kMethods = {
    "IDE.2.PostEvent",       "IDE.GetBasicParams", "IDE.2.GetMiniAppPackage", "IDE.CloseConnect",
    "IDE.Package.Open",      "IDE.Package.ReadChunk", "IDE.Package.GetManifest", "Client.2.MainEvent",
    "Client.2.DomChange",    "Client.2.HotReload", "Client.CloseConnect",     "IDE.TransportReady",
    "IDE.Ping",              "IDE.StartResult",    "IDE.SessionChanged",      "IDE.PageShow",
    "IDE.PageHide",          "IDE.CDP",            "IDE.InstanceClosed",      "Client.GetDeviceInfo",
    "Client.Start",          "Client.Relaunch",    "Client.Stop",             "Client.GetSessionList",
    "Client.CDP",            "preparePackage"};

enum : std::uint8_t {
  kGetBasicParams = 1,
  kGetMiniAppPackage = 2,
  kCloseConnect = 3,
  kPackageOpen = 4,
  kPackageGetManifest = 6,
  kPing = 12,
  kStartResult = 13,
  kSessionChanged = 14,
  kPageShow = 15,
  kPageHide = 16,
  kCdp = 17,
  kInstanceClosed = 18,
};

std::uint64_t const kIdLimit = kMaxJsonSafeInteger + 1;  // 2^53

bool acknowledged_code(std::uint8_t code) {
  return code == kCloseConnect || (code >= kStartResult && code <= kInstanceClosed);
}

SecureAction to_app(CdpJson message) {
  SecureAction action;
  action.tag = SecureActionTag::to_app;
  action.message = std::move(message);
  return action;
}

bool is_request_method_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// A response id: 1 to 16 ASCII digits below 2^53, or an integral number in
// 0..2^53-1.
std::optional<std::uint64_t> response_id_of(CdpJson const* id) {
  if (id == nullptr) return std::nullopt;
  if (id->if_number() != nullptr) {
    auto value = CdpJson::opt_as_u64(id);
    if (!value || *value >= kIdLimit) return std::nullopt;
    return value;
  }
  auto text = CdpJson::as_string(id);
  if (!text || text->empty() || text->size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char const c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value >= kIdLimit) return std::nullopt;
  return value;
}

// The code text of an error member: its "code" when a text, else its
// "message" when a text, else "REMOTE_DWEM_RPC_FAILED".
std::string error_code_text(CdpJson const& error) {
  if (auto code = cdp_string(&error, "code")) return *code;
  if (auto message = cdp_string(&error, "message")) return *message;
  return "REMOTE_DWEM_RPC_FAILED";
}

std::vector<SecureAction> heartbeat(SecureSession& session, CdpJson const& params, CdpJson const* id,
                                    std::uint64_t now) {
  auto reply_error = [&](std::string_view text) {
    std::vector<SecureAction> out;
    if (id != nullptr) out.push_back(error_reply(*id, text));
    return out;
  };
  if (auto identity = check_dwem_identity(session, params, false); !identity) return reply_error(identity.error().code);
  auto const seq = CdpJson::opt_as_u64(params.get("ping_seq"));
  if (!seq || *seq >= kIdLimit) return reply_error("REMOTE_DWEM_INVALID_PING");
  if (!cdp_is_integer(params.get("client_id"), 1) || session.last_ping_seq >= static_cast<std::int64_t>(*seq)) {
    return reply_error("REMOTE_DWEM_INVALID_PING");
  }
  session.last_ping_seq = static_cast<std::int64_t>(*seq);
  session.heartbeat_deadline = saturating_add(now, session.heartbeat_ms);
  std::vector<SecureAction> out;
  if (id == nullptr) return out;
  CdpJson result = dwem_hello(session);
  result.object_insert("ping_seq", cdp_number(*seq));
  result.object_insert("pong", CdpJson(true));
  out.push_back(result_reply(*id, std::move(result)));
  return out;
}

std::vector<SecureAction> handle_response(SecureSession& session, CdpJson const& message, std::uint64_t now) {
  auto const id = response_id_of(message.get("id"));
  if (!id) return {};
  auto const entry = session.pending_requests.find(*id);
  if (entry == session.pending_requests.end()) return {};
  PendingRequest const request = entry->second;
  session.pending_requests.erase(entry);
  if (request.deadline <= now) return {};  // late: dropped, its entry gone

  CdpJson const* error = message.get("error");
  CdpJson const* result = message.get("result");
  switch (request.kind) {
    case AppRequestKind::other:
      if (error != nullptr) {
        session.responses.push_back(AppResponse{*id, false, *error});
      } else {
        session.responses.push_back(AppResponse{*id, true, result != nullptr ? *result : CdpJson(CdpObject{})});
      }
      return {};
    case AppRequestKind::start:
    case AppRequestKind::relaunch:
      return handle_start_acknowledgement(session, request.kind, message, now);
    case AppRequestKind::stop: {
      std::vector<SecureAction> out;
      if (error != nullptr) {
        session.stop_target.reset();
        complete_command(session, "Client.Stop", false, *error);
        out.push_back(notice_action(error_code_from_text(error_code_text(*error))));
        return out;
      }
      CdpJson const* stopped = result != nullptr ? result->get("stopped") : nullptr;
      if (stopped != nullptr && stopped->if_bool() != nullptr && *stopped->if_bool()) return out;
      session.stop_target.reset();
      complete_command(session, "Client.Stop", false, rpc_error_object("REMOTE_DWEM_STOP_REJECTED"));
      out.push_back(notice_action("REMOTE_DWEM_STOP_REJECTED"));
      return out;
    }
    case AppRequestKind::session_list: {
      session.list_in_flight = false;
      std::vector<SecureAction> out;
      if (error != nullptr) {
        out.push_back(notice_action(error_code_from_text(error_code_text(*error))));
        return out;
      }
      return handle_session_snapshot(session, result != nullptr ? *result : CdpJson(CdpObject{}), now);
    }
  }
  return {};
}

}  // namespace

std::uint8_t secure_method_code(std::string_view method) {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return static_cast<std::uint8_t>(i);
  }
  return kUnknownMethod;
}

std::string_view secure_method_name(std::uint8_t code) { return code < kMethods.size() ? kMethods[code] : ""; }

SecureSession create_secure_session(std::optional<std::string> target_miniapp_id, bool widget_targets) {
  SecureSession session;
  session.target_miniapp_id = std::move(target_miniapp_id);
  session.widget_targets = widget_targets;
  return session;
}

std::vector<SecureAction> handle_app_message(SecureSession& session, CdpJson const& message, std::uint64_t now) {
  session.clock = now;
  if (session.closed) return {};
  auto const method = CdpJson::as_string(message.get("method"));
  std::uint8_t const code = method ? secure_method_code(*method) : kUnknownMethod;
  if (code == kUnknownMethod) return handle_response(session, message, now);

  // The params member as it stands, or the value its text holds.
  CdpJson const null_params;
  CdpJson parsed_params;
  CdpJson const* raw = message.get("params");
  CdpJson const* params_ptr = raw != nullptr ? raw : &null_params;
  if (auto text = CdpJson::as_string(raw)) {
    if (auto parsed = CdpJson::parse(*text)) {
      parsed_params = std::move(*parsed);
      params_ptr = &parsed_params;
    }
  }
  CdpJson const& params = *params_ptr;
  CdpJson const* id = message.get("id");
  if (code == kPing) return heartbeat(session, params, id, now);

  auto handled = handle_ide_method(session, code, params, message, now);
  std::vector<SecureAction> out;
  if (!handled) {
    if (id != nullptr) out.push_back(error_reply(*id, handled.error().code));
    return out;
  }
  out = std::move(*handled);
  bool const host_request = std::any_of(out.begin(), out.end(), [](SecureAction const& action) {
    return action.tag == SecureActionTag::host_request;
  });
  if (acknowledged_code(code) && !host_request && id != nullptr) out.push_back(result_reply(*id, CdpJson(CdpObject{})));
  return out;
}

platform::Result<std::vector<SecureAction>> handle_ide_method(SecureSession& session, std::uint8_t code,
                                                              CdpJson const& params, CdpJson const& message,
                                                              std::uint64_t now) {
  switch (code) {
    case kGetBasicParams:
    case kGetMiniAppPackage:
      return handle_start_data_request(session, code, params, message);
    case kCloseConnect:
      return request_close(session);
    case kPackageOpen:
    case kPackageOpen + 1:
    case kPackageGetManifest:
      return platform::fail("REMOTE_DEBUG_PACKAGE_API_RETIRED", 410, "the package API of older apps is retired");
    case kStartResult:
      return handle_start_result(session, params, now);
    case kSessionChanged:
      return handle_session_changed(session, params, now);
    case kPageShow:
    case kPageHide:
      return handle_page_event(session, params, code == kPageShow, now);
    case kCdp:
      return handle_app_cdp(session, params, now);
    case kInstanceClosed:
      return handle_instance_closed(session, params);
    default:
      return std::vector<SecureAction>{};
  }
}

platform::Result<void> check_dwem_identity(SecureSession const& session, CdpJson const& params, bool require_client) {
  auto stale = [] { return platform::fail("STALE_REMOTE_DWEM_IDENTITY", 409, "message of another link or instance"); };
  if (!session.link_ready) return stale();
  if (!cdp_is_integer(params.get("vizudavore_v"), 2)) return stale();
  if (cdp_u64(&params, "session_generation") != session.session_generation) return stale();
  CdpJson const* client = params.get("client_id");
  if (client != nullptr ? !cdp_is_integer(client, 1) : require_client) return stale();
  if (cdp_string(&params, "miniapp_id") != session.target_miniapp_id) return stale();
  return {};
}

SecureAction result_reply(CdpJson const& id, CdpJson result) {
  return to_app(cdp_object({{"id", id}, {"result", std::move(result)}}));
}

SecureAction error_reply(CdpJson const& id, std::string_view text) {
  return to_app(cdp_object({{"id", id}, {"error", rpc_error_object(text)}}));
}

CdpJson rpc_error_object(std::string_view text) {
  return cdp_object({{"code", CdpJson(-32000)}, {"message", cdp_text(text)}});
}

CdpJson cdp_error_object(std::string_view text) { return rpc_error_object(text); }

std::string error_code_from_text(std::string_view text) {
  std::string_view const head = text.substr(0, text.find(':'));
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  bool valid = head.size() >= 2 && head.size() <= 80 && letter(head.front());
  for (char const c : head) valid = valid && (letter(c) || (c >= '0' && c <= '9') || c == '_');
  return valid ? std::string(head) : std::string("REMOTE_DWEM_START_FAILED");
}

void complete_command(SecureSession& session, std::string_view name, bool ok, CdpJson value, CommandEnd end) {
  auto const at = std::find_if(session.pending_commands.begin(), session.pending_commands.end(),
                               [&](PendingCommand const& pending) { return pending.name == name; });
  if (at == session.pending_commands.end()) return;
  auto const number = at->number;
  session.pending_commands.erase(at);
  session.command_outcomes.push_back(CommandOutcome{std::string(name), ok, std::move(value), end, number});
}

std::vector<SecureAction> fail_session(SecureSession& session, std::string_view text) {
  // The reason goes just before the end: the runtime applies nothing after
  // the session has ended, so a notice behind it would be lost, and after
  // the close's own "Closed" it stays the published phase until the stop.
  auto out = close_session(session);
  auto const end = std::find_if(out.begin(), out.end(),
                                [](SecureAction const& action) { return action.tag == SecureActionTag::session_ended; });
  out.insert(end, notice_action(error_code_from_text(text)));
  return out;
}

CdpJson dwem_hello(SecureSession const& session) {
  return cdp_object({{"vizudavore_v", cdp_number(2)},
                     {"session_generation", cdp_number(session.session_generation.value_or(0))},
                     {"client_id", cdp_number(1)}});
}

platform::Result<SentRequest> send_app_request(SecureSession& session, std::string_view method, CdpJson params,
                                               AppRequestKind kind, std::uint64_t now) {
  if (session.pending_requests.size() >= kMaxOpenRequests || session.last_request_id >= kMaxJsonSafeInteger) {
    return platform::fail("REMOTE_DWEM_REQUEST_LIMIT", 429, "too many open requests to the app");
  }
  if (method.empty() || method.size() > 128 || !std::all_of(method.begin(), method.end(), is_request_method_char)) {
    return platform::fail("REMOTE_DWEM_INVALID_METHOD", 400, "method name outside [A-Za-z0-9_.-]{1,128}");
  }
  std::uint64_t const id = ++session.last_request_id;
  session.pending_requests[id] = PendingRequest{saturating_add(now, kAppRequestTimeoutMs), kind};
  return SentRequest{id, to_app(cdp_object({{"id", cdp_number(id)}, {"method", cdp_text(method)}, {"params", std::move(params)}}))};
}

std::vector<SecureAction> app_request_actions(SecureSession& session, std::string_view method, CdpJson params,
                                              AppRequestKind kind, std::uint64_t now) {
  std::vector<SecureAction> out;
  auto sent = send_app_request(session, method, std::move(params), kind, now);
  out.push_back(sent ? std::move(sent->action) : notice_action(error_code_from_text(sent.error().code)));
  return out;
}

platform::Result<SentRequest> request_app(SecureSession& session, std::string_view method, CdpJson params,
                                          std::uint64_t now) {
  session.clock = now;
  if (!session.link_ready || session.closed) {
    return platform::fail("REMOTE_DWEM_NOT_CONNECTED", 409, "the app is not connected");
  }
  return send_app_request(session, method, std::move(params), AppRequestKind::other, now);
}

std::vector<SecureAction> register_host_request(SecureSession& session, std::uint8_t method_code, CdpJson params,
                                                std::optional<HostRequestContext> context) {
  std::vector<SecureAction> out;
  if (session.host_requests.size() >= kMaxOpenRequests || session.last_host_request >= kMaxJsonSafeInteger) {
    out.push_back(notice_action("REMOTE_DWEM_REQUEST_LIMIT"));
    return out;
  }
  std::uint64_t const number = ++session.last_host_request;
  session.host_requests[number] = HostRequestEntry{std::move(context), session.connection_epoch};
  SecureAction action;
  action.tag = SecureActionTag::host_request;
  action.method_code = method_code;
  action.request_number = number;
  action.message = std::move(params);
  out.push_back(std::move(action));
  return out;
}

std::vector<SecureAction> request_session_list(SecureSession& session, std::uint64_t now) {
  if (session.list_in_flight || !session.current_instance) {
    session.list_wanted = true;
    return {};
  }
  session.list_in_flight = true;
  session.list_wanted = false;
  return app_request_actions(session, "Client.GetSessionList", CdpJson(CdpObject{}), AppRequestKind::session_list, now);
}

std::vector<SecureAction> frontend_error_reply(std::uint64_t frontend_id, std::optional<CdpJson> id, CdpJson error) {
  std::vector<SecureAction> out;
  if (!id) return out;
  SecureAction action;
  action.tag = SecureActionTag::to_frontend;
  action.frontend_id = frontend_id;
  action.message = cdp_object({{"id", std::move(*id)}, {"error", std::move(error)}});
  out.push_back(std::move(action));
  return out;
}

std::vector<SecureAction> close_session(SecureSession& session) {
  if (session.closed) return {};
  session.link_ready = false;
  session.closed = true;
  session.connection_epoch = session.connection_epoch == UINT64_MAX ? 1 : session.connection_epoch + 1;
  session.session_generation.reset();
  session.device_info.reset();
  session.current_instance.reset();
  session.launch.reset();
  session.app_events = {};
  session.sessions.clear();
  session.session_events.clear();
  session.pages.clear();
  session.page_seen = false;
  session.page_seen_instance.reset();
  for (auto const& command : session.queued_commands) record_command_schedule(session, command, "stale");
  session.queued_commands.clear();
  session.relay_requests.clear();
  session.page_targets.clear();
  fail_direct_requests(session, "REMOTE_DWEM_CLOSED");
  session.frontend_targets.clear();
  session.wire_ids_in_flight.clear();
  session.request_frontends.clear();
  session.host_requests.clear();
  session.pending_requests.clear();
  session.responses.clear();
  for (auto const& pending : session.pending_commands) {
    session.command_outcomes.push_back(CommandOutcome{pending.name, false, rpc_error_object("REMOTE_DWEM_CLOSED"),
                                                      CommandEnd::in_doubt, pending.number});
  }
  session.pending_commands.clear();
  session.stop_target.reset();
  session.close_requested = false;
  session.close_deadline.reset();
  session.list_in_flight = false;
  session.list_wanted = false;
  session.snapshot_received = false;
  session.heartbeat_deadline.reset();

  auto out = relay_reset(session);
  out.push_back(notice_action("Closed"));
  SecureAction ended;
  ended.tag = SecureActionTag::session_ended;
  out.push_back(std::move(ended));
  return out;
}

std::vector<SecureAction> request_close(SecureSession& session) {
  if (session.closed) return {};
  if (!session.current_instance) return close_session(session);
  session.close_requested = true;
  session.close_deadline = saturating_add(session.clock, kCloseGraceMs);
  return begin_stop(session, session.clock);
}

void TimingRecorder::install(SecureSession& session) const { session.timing = *this; }

}  // namespace remote_debug_core
