// App commands ("Client.Start", "Client.Relaunch", "Client.Stop"), the start
// acknowledgement and start results, and the instance lifecycle.
#include <algorithm>

#include "remote_debug_core/cdp_build.hpp"
#include "remote_debug_core/secure_session.hpp"
#include "remote_debug_core/secure_support.hpp"

namespace remote_debug_core {
namespace {

using secure_support::notice_action;

constexpr std::size_t kMaxInstanceIdUnits = 256;
constexpr std::size_t kMaxLangKey = 64;

std::vector<SecureAction> notice_list(std::string text) {
  std::vector<SecureAction> out;
  out.push_back(notice_action(std::move(text)));
  return out;
}

void append(std::vector<SecureAction>& out, std::vector<SecureAction> more) {
  for (auto& item : more) out.push_back(std::move(item));
}

// An instance id member: a text of 1 to 256 UTF-16 units, else missing.
std::optional<std::string> instance_text(CdpJson const& params, std::string_view key) {
  CdpJson const* value = params.get(key);
  std::u16string const* units = value != nullptr ? value->if_string() : nullptr;
  if (units == nullptr || units->empty() || units->size() > kMaxInstanceIdUnits) return std::nullopt;
  return CdpJson::as_string(value);
}

std::optional<InstanceIds> instance_ids_of(CdpJson const& params) {
  auto instance = instance_text(params, "instance_id");
  auto operation = instance_text(params, "operation_id");
  if (!instance || !operation) return std::nullopt;
  return InstanceIds{std::move(*instance), std::move(*operation)};
}

// dwem_hello + "miniapp_id" (the target, null when none) + the instance ids.
CdpJson command_params(SecureSession const& session, InstanceIds const* ids) {
  CdpJson params = dwem_hello(session);
  params.object_insert("miniapp_id", session.target_miniapp_id ? cdp_text(*session.target_miniapp_id) : CdpJson());
  if (ids != nullptr) {
    params.object_insert("instance_id", cdp_text(ids->instance_id));
    params.object_insert("operation_id", cdp_text(ids->operation_id));
  }
  return params;
}

// A command refused before its request to the app was made: the app never
// saw it.
std::vector<SecureAction> refuse(SecureSession& session, std::string_view command, std::string_view code,
                                 bool with_notice) {
  complete_command(session, command, false, rpc_error_object(code), CommandEnd::not_sent);
  return with_notice ? notice_list(error_code_from_text(code)) : std::vector<SecureAction>{};
}

std::string code_text_of(CdpJson const& error) {
  if (auto code = cdp_string(&error, "code")) return *code;
  if (auto message = cdp_string(&error, "message")) return *message;
  return "REMOTE_DWEM_RPC_FAILED";
}

bool is_lang_key(std::optional<std::string> const& key) {
  if (!key || key->empty() || key->size() > kMaxLangKey) return false;
  return std::all_of(key->begin(), key->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The launch taken out of the session with its stale-result outcome.
std::vector<SecureAction> stale_launch(SecureSession& session) {
  std::string const command = session.launch->command;
  session.launch.reset();
  complete_command(session, command, false, rpc_error_object("STALE_REMOTE_DWEM_INSTANCE"));
  return notice_list("STALE_REMOTE_DWEM_INSTANCE");
}

}  // namespace

bool is_known_platform(std::string_view platform) {
  return platform == "Android" || platform == "iOS" || platform == "HarmonyOS";
}

std::vector<SecureAction> begin_command(SecureSession& session, std::string_view method, std::uint64_t now) {
  if (!session.link_ready) return refuse(session, method, "REMOTE_DWEM_NOT_CONNECTED", true);
  if (session.launch) {
    // The running launch of the same command produces the one outcome.
    if (session.launch->command == method) return {};
    return refuse(session, method, "REMOTE_DWEM_COMMAND_IN_PROGRESS", false);
  }
  if (method == "Client.Relaunch" && !session.current_instance) {
    return refuse(session, method, "STALE_REMOTE_DWEM_INSTANCE", true);
  }
  LaunchRecord launch;
  launch.command = std::string(method);
  launch.replaced_instance = session.current_instance;
  session.launch = std::move(launch);
  session.launch_deadline = saturating_add(now, kLaunchTimeoutMs);

  auto out = register_host_request(session, kMethodPreparePackage,
                                    command_params(session, session.current_instance ? &*session.current_instance : nullptr),
                                    std::nullopt);
  if (out.front().tag == SecureActionTag::notice) {
    // No package request was made, so nothing would ever complete the launch:
    // take it out and answer the waiter now (the notice stays).
    session.launch.reset();
    complete_command(session, method, false, rpc_error_object("REMOTE_DWEM_REQUEST_LIMIT"), CommandEnd::not_sent);
  }
  return out;
}

std::vector<SecureAction> begin_stop(SecureSession& session, std::uint64_t now) {
  if (!session.current_instance) return refuse(session, "Client.Stop", "STALE_REMOTE_DWEM_INSTANCE", true);
  if (session.stop_target) return refuse(session, "Client.Stop", "REMOTE_DWEM_COMMAND_IN_PROGRESS", false);
  session.stop_target = session.current_instance;
  auto out = app_request_actions(session, "Client.Stop", command_params(session, &*session.current_instance),
                                 AppRequestKind::stop, now);
  if (out.front().tag == SecureActionTag::notice) {
    // The stop was never sent: no answer or time-out would ever end it, so it
    // ends now (the notice stays) and a later stop may begin.
    session.stop_target.reset();
    complete_command(session, "Client.Stop", false, rpc_error_object(out.front().text), CommandEnd::not_sent);
  }
  return out;
}

std::vector<SecureAction> answer_host_request(SecureSession& session, std::uint64_t number, std::uint8_t method_code,
                                              std::expected<CdpJson, std::string> outcome, std::uint64_t now) {
  session.clock = now;
  auto const found = session.host_requests.find(number);
  if (found == session.host_requests.end()) return {};
  std::optional<HostRequestContext> context = std::move(found->second.context);
  session.host_requests.erase(found);

  if (method_code == kMethodPreparePackage) {
    // The launch may have ended meanwhile (time-out, close): nothing to send.
    if (!session.launch) return {};
    if (!outcome) {
      std::string const command = session.launch->command;
      std::string const text = session.launch->failure_code.value_or(outcome.error());
      session.launch.reset();
      return refuse(session, command, text, true);
    }
    auto const& launch = *session.launch;
    AppRequestKind const kind = launch.command == "Client.Start" ? AppRequestKind::start : AppRequestKind::relaunch;
    std::string const command = launch.command;
    auto out = app_request_actions(
        session, command, command_params(session, launch.replaced_instance ? &*launch.replaced_instance : nullptr),
        kind, now);
    if (out.front().tag == SecureActionTag::notice) {
      // Never sent, so no answer or time-out would end it: it ends now.
      session.launch.reset();
      complete_command(session, command, false, rpc_error_object(out.front().text), CommandEnd::not_sent);
    }
    return out;
  }

  if (!context) return {};
  std::vector<SecureAction> out;
  if (outcome) {
    out.push_back(result_reply(context->request_id, std::move(*outcome)));
    return out;
  }
  bool const launch_data = method_code == kMethodGetBasicParams || method_code == kMethodGetMiniAppPackage;
  if (launch_data && session.launch && session.launch->confirmed_ids == context->ids && !session.launch->failure_code) {
    session.launch->failure_code = error_code_from_text(outcome.error());
  }
  out.push_back(error_reply(context->request_id, outcome.error()));
  return out;
}

std::optional<InstanceIds> match_launch_ids(SecureSession& session, CdpJson const& params) {
  auto ids = instance_ids_of(params);
  if (!ids || !session.launch) return std::nullopt;
  auto const& launch = *session.launch;
  if (launch.replaced_instance && launch.replaced_instance->instance_id == ids->instance_id) return std::nullopt;
  if (launch.confirmed_ids && *launch.confirmed_ids != *ids) return std::nullopt;
  return ids;
}

void record_launch_rejection(SecureSession& session, std::string const& command, CdpJson error) {
  if (error.if_object() == nullptr) {
    auto text = CdpJson::as_string(&error);
    error = rpc_error_object(text ? *text : std::string("REMOTE_DWEM_START_REJECTED"));
  }
  error.object_insert("confirmedLaunchRejection", CdpJson(true));
  // Without a waiter the outcome carries no number, so it ends no command.
  std::uint64_t number = 0;
  auto const at = std::find_if(session.pending_commands.begin(), session.pending_commands.end(),
                               [&](PendingCommand const& pending) { return pending.name == command; });
  if (at != session.pending_commands.end()) {
    number = at->number;
    session.pending_commands.erase(at);
  }
  session.command_outcomes.push_back(
      CommandOutcome{command, false, std::move(error), CommandEnd::launch_rejected, number});
}

std::vector<SecureAction> handle_start_acknowledgement(SecureSession& session, AppRequestKind kind,
                                                       CdpJson const& message, std::uint64_t now) {
  // Without a launch the request's own kind names the command, so the
  // outcome reaches the waiter of the command that was sent.
  std::string const fallback = kind == AppRequestKind::start ? "Client.Start" : "Client.Relaunch";
  CdpJson const* error = message.get("error");
  CdpJson const* result = message.get("result");
  CdpJson const* result_error = result != nullptr ? result->get("error") : nullptr;
  CdpJson const* ok = result != nullptr ? result->get("ok") : nullptr;
  bool const refused = ok != nullptr && ok->if_bool() != nullptr && !*ok->if_bool();

  if (error != nullptr || refused || result_error != nullptr) {
    std::optional<LaunchRecord> launch = std::move(session.launch);
    session.launch.reset();
    std::string const command = launch ? launch->command : fallback;
    std::optional<std::string> const failure = launch ? launch->failure_code : std::nullopt;
    if (error != nullptr) {
      record_launch_rejection(session, command, failure ? rpc_error_object(*failure) : *error);
      return notice_list(failure ? *failure : error_code_from_text(code_text_of(*error)));
    }
    CdpJson value = failure          ? rpc_error_object(*failure)
                    : result_error   ? *result_error
                                     : rpc_error_object("REMOTE_DWEM_START_REJECTED");
    record_launch_rejection(session, command, std::move(value));
    std::string text = "REMOTE_DWEM_START_REJECTED";
    if (failure) {
      text = *failure;
    } else if (auto code = cdp_string(result_error, "code")) {
      text = *code;
    }
    return notice_list(std::move(text));
  }

  CdpJson const empty = CdpJson(CdpObject{});
  auto ids = match_launch_ids(session, result != nullptr ? *result : empty);
  if (!ids) {
    if (!session.launch) return {};
    return stale_launch(session);
  }
  session.launch->confirmed_ids = *ids;
  session.launch->acknowledged = true;
  if (session.launch->deferred_start_result) {
    CdpJson deferred = std::move(*session.launch->deferred_start_result);
    session.launch->deferred_start_result.reset();
    return apply_start_result(session, deferred, now);
  }
  return {};
}

std::vector<SecureAction> apply_start_result(SecureSession& session, CdpJson const& params, std::uint64_t now) {
  auto ids = match_launch_ids(session, params);
  if (!ids) {
    if (!session.launch) return {};
    return stale_launch(session);
  }
  LaunchRecord launch = std::move(*session.launch);
  session.launch.reset();
  if (cdp_string(&params, "status") == "failure") {
    std::string const message = launch.failure_code ? *launch.failure_code
                                                    : cdp_string(&params, "code").value_or("REMOTE_DWEM_START_FAILED");
    record_launch_rejection(session, launch.command, rpc_error_object(message));
    return notice_list(error_code_from_text(message));
  }
  if (launch.failure_code) {
    complete_command(session, launch.command, false, rpc_error_object(*launch.failure_code));
    return notice_list(error_code_from_text(*launch.failure_code));
  }

  // Only the pages of the new instance stay.
  std::uint64_t highest = 0;
  for (auto at = session.pages.begin(); at != session.pages.end();) {
    if (at->second.instance_id != ids->instance_id) {
      at = session.pages.erase(at);
      continue;
    }
    highest = std::max(highest, at->second.page_seq);
    ++at;
  }
  session.last_page_seq = static_cast<std::int64_t>(highest);
  if (session.page_seen && session.page_seen_instance != ids->instance_id) {
    session.page_seen = false;
    session.page_seen_instance.reset();
  }
  session.current_instance = *ids;
  complete_command(session, launch.command, true,
                   cdp_object({{"miniappSelected", CdpJson(true)},
                               {"instance_id", cdp_text(ids->instance_id)},
                               {"operation_id", cdp_text(ids->operation_id)}}));
  session.sessions.clear();
  session.session_events.clear();
  session.last_change_seq = -1;
  session.snapshot_received = false;
  // The DevTools state of the old instance goes.
  session.app_events = {};
  session.relay_requests.clear();
  session.page_targets.clear();
  session.wire_ids_in_flight.clear();
  session.frontend_targets.clear();
  fail_direct_requests(session, "REMOTE_DWEM_INSTANCE_CHANGED");

  auto out = notice_list("Loaded");
  if (launch.replaced_instance && *launch.replaced_instance != *ids) append(out, broadcast_contexts_cleared(session));
  // Commands that wait for a target stay only when made for this link and
  // this instance (or for none).
  std::vector<QueuedCommand> queued = std::move(session.queued_commands);
  session.queued_commands.clear();
  for (auto& command : queued) {
    bool const keep = command.connection_epoch == session.connection_epoch &&
                      (!command.instance_id || *command.instance_id == ids->instance_id) &&
                      (!command.operation_id || *command.operation_id == ids->operation_id);
    if (keep) {
      session.queued_commands.push_back(std::move(command));
      continue;
    }
    record_command_schedule(session, command, "stale");
    CdpJson const* id = command.command.get("id");
    append(out, frontend_error_reply(command.frontend_id, id != nullptr ? std::optional<CdpJson>(*id) : std::nullopt,
                                     cdp_error_object("STALE_REMOTE_DWEM_CDP")));
    append(out, release_deferred_request(session, command.frontend_id, command.command));
  }
  if (launch.replaced_instance) append(out, relay_page_changed(session, false));
  append(out, request_session_list(session, now));
  return out;
}

platform::Result<std::vector<SecureAction>> handle_start_data_request(SecureSession& session, std::uint8_t code,
                                                                      CdpJson const& params, CdpJson const& message) {
  if (auto identity = check_dwem_identity(session, params, true); !identity) return platform::fail(identity.error());
  if (!session.launch) return platform::fail("REMOTE_DWEM_NO_LAUNCH", 409, "no start in progress");
  auto ids = match_launch_ids(session, params);
  if (!ids) return platform::fail("STALE_REMOTE_DWEM_INSTANCE", 409, "ids of another instance");
  session.launch->confirmed_ids = *ids;
  CdpJson const* id = message.get("id");
  if (id == nullptr) return platform::fail("REMOTE_DWEM_INVALID_REQUEST", 400, "a request for start data needs an id");

  CdpJson host_params = command_params(session, &*ids);
  if (code == kMethodGetMiniAppPackage) {
    auto lang = cdp_string(&params, "langKey");
    if (!is_lang_key(lang)) return platform::fail("LANG_MISMATCH", 400, "langKey outside [A-Za-z0-9_-]{1,64}");
    host_params.object_insert("langKey", cdp_text(*lang));
  }
  return register_host_request(session, code, std::move(host_params), HostRequestContext{*id, *ids});
}

platform::Result<std::vector<SecureAction>> handle_start_result(SecureSession& session, CdpJson const& params,
                                                                std::uint64_t now) {
  if (auto identity = check_dwem_identity(session, params, true); !identity) return platform::fail(identity.error());
  if (!session.launch) return std::vector<SecureAction>{};
  auto ids = match_launch_ids(session, params);
  if (!ids) return platform::fail("STALE_REMOTE_DWEM_INSTANCE", 409, "ids of another instance");
  session.launch->confirmed_ids = *ids;
  auto const status = cdp_string(&params, "status");
  if (status != "success" && status != "failure") {
    return platform::fail("REMOTE_DWEM_INVALID_START_RESULT", 400, "status must be success or failure");
  }
  if (!session.launch->acknowledged) {
    session.launch->deferred_start_result = params;
    return std::vector<SecureAction>{};
  }
  return apply_start_result(session, params, now);
}

platform::Result<std::vector<SecureAction>> handle_instance_closed(SecureSession& session, CdpJson const& params) {
  if (auto identity = check_dwem_identity(session, params, true); !identity) return platform::fail(identity.error());
  auto const reason = cdp_string(&params, "reason");
  if (reason != "natural_exit" && reason != "stop" && reason != "relaunch" && reason != "start_failed") {
    return platform::fail("REMOTE_DWEM_INVALID_CLOSE", 400, "unknown close reason");
  }
  auto ids = instance_ids_of(params);
  if (!ids) return platform::fail("STALE_REMOTE_DWEM_INSTANCE", 409, "instance ids missing");

  std::vector<SecureAction> out;
  if (session.current_instance == ids) {
    session.current_instance.reset();
    if (session.stop_target == ids) session.stop_target.reset();
    session.sessions.clear();
    session.last_change_seq = -1;
    session.pages.clear();
    session.app_events = {};
    session.relay_requests.clear();
    session.page_targets.clear();
    session.wire_ids_in_flight.clear();
    fail_direct_requests(session, "REMOTE_DWEM_INSTANCE_CLOSED");
    out.push_back(notice_action("Connected"));
    append(out, broadcast_contexts_cleared(session));
    complete_command(session, "Client.Stop", true, cdp_object({{"stopped", CdpJson(true)}}));
    append(out, relay_page_changed(session, false));
    if (session.close_requested) append(out, close_session(session));
    return out;
  }
  if (session.stop_target == ids) session.stop_target.reset();
  if (session.launch && session.launch->confirmed_ids == ids) {
    // The instance the launch made is gone: whoever waits on it is told.
    std::string const command = session.launch->command;
    session.launch.reset();
    complete_command(session, command, false, rpc_error_object("REMOTE_DWEM_INSTANCE_CLOSED"));
  }
  return out;
}

}  // namespace remote_debug_core
