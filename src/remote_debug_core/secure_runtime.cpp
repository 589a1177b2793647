// The steps of the session runtime that touch only the secure session and its
// link set-up: device ready, command acceptance, heartbeat renewal and the
// timer items. The runtime calls them and carries out what they return.
#include <algorithm>

#include "remote_debug_core/cdp_build.hpp"
#include "remote_debug_core/secure_session.hpp"
#include "remote_debug_core/secure_support.hpp"

namespace remote_debug_core {
namespace {

using secure_support::notice_action;

template <class T>
void append(std::vector<T>& out, std::vector<T> more) {
  for (auto& item : more) out.push_back(std::move(item));
}

bool passed(std::optional<std::uint64_t> deadline, std::uint64_t now) { return deadline && now >= *deadline; }

// A launch (or its start request) that ran out of time: its command fails
// with the recorded failure, else `code`.
void fail_launch(SecureSession& session, std::string const& fallback_command, std::string const& code,
                 std::vector<SecureAction>& out) {
  std::optional<LaunchRecord> launch = std::move(session.launch);
  session.launch.reset();
  std::string const command = launch ? launch->command : fallback_command;
  std::string const text = launch && launch->failure_code ? *launch->failure_code : code;
  complete_command(session, command, false, rpc_error_object(text));
  out.push_back(notice_action(text));
}

}  // namespace

platform::Result<std::vector<SecureAction>> accept_device_ready(SecureSession& session, CdpJson const& info,
                                                                std::uint64_t now) {
  session.clock = now;
  if (session.link_ready || session.closed) {
    return platform::fail("REMOTE_DWEM_ALREADY_STARTED", 409, "the session has already started");
  }
  auto const generation = cdp_u64(&info, "session_generation");
  auto const platform_text = cdp_string(&info, "platform");
  if (!cdp_is_integer(info.get("vizudavore_v"), 2) || !generation || *generation < 1 ||
      *generation > kMaxJsonSafeInteger || !cdp_is_integer(info.get("client_id"), 1) || !platform_text ||
      !is_known_platform(*platform_text)) {
    return platform::fail("REMOTE_DWEM_V2_REQUIRED", 400, "the app does not speak dwem version 2");
  }
  session.session_generation = *generation;
  session.device_info = info;
  session.link_ready = true;
  session.connection_epoch = session.connection_epoch == UINT64_MAX ? 1 : session.connection_epoch + 1;
  session.last_ping_seq = -1;
  session.heartbeat_deadline = saturating_add(now, session.heartbeat_ms);
  std::vector<SecureAction> out;
  out.push_back(notice_action("Connected"));
  append(out, begin_command(session, "Client.Start", now));
  return out;
}

std::vector<SecureAction> accept_app_command(SecureSession& session, std::string_view method, std::uint64_t now,
                                             std::uint64_t command) {
  session.clock = now;
  std::vector<SecureAction> out;
  if (method != "Client.Start" && method != "Client.Relaunch" && method != "Client.Stop") {
    out.push_back(notice_action("REMOTE_DWEM_UNSUPPORTED_COMMAND"));
    return out;
  }
  if (std::any_of(session.pending_commands.begin(), session.pending_commands.end(),
                  [&](PendingCommand const& pending) { return pending.name == method; })) {
    // Refused before anything left for the app; the outcome names this
    // command, so the one pending keeps its own waiter.
    session.command_outcomes.push_back(CommandOutcome{std::string(method), false,
                                                      rpc_error_object("REMOTE_DWEM_COMMAND_IN_PROGRESS"),
                                                      CommandEnd::not_sent, command});
    out.push_back(notice_action("REMOTE_DWEM_COMMAND_IN_PROGRESS"));
    return out;
  }
  session.pending_commands.push_back(PendingCommand{std::string(method), command});
  return method == "Client.Stop" ? begin_stop(session, now) : begin_command(session, method, now);
}

void renew_heartbeat_after_pong(SecureSession& session, std::uint64_t now) {
  if (session.link_ready && !session.closed) session.heartbeat_deadline = saturating_add(now, session.heartbeat_ms);
}

DeadlineCheck secure_deadline_check(SecureSession& session, SecureLinkSetup& setup, std::uint64_t now) {
  session.clock = now;
  DeadlineCheck out;
  append(out.actions, relay_tick(session, now));

  if (!setup.closed && passed(setup.http_info_poll_at, now)) {
    setup.http_info_poll_at.reset();
    std::string const id = "http-info-" + std::to_string(now);
    auto sent = seal_and_send(setup, cdp_object({{"method", cdp_text("Client.GetDeviceInfo")},
                                                 {"id", cdp_text(id)},
                                                 {"params", CdpJson(CdpObject{})}}));
    if (!setup.closed) setup.http_info_id = id;
    append(out.setup, std::move(sent));
  }
  if (passed(setup.ready_deadline, now) && !setup.device_info) {
    append(out.setup, fail_setup(setup, setup.transport_ready ? "REMOTE_DEBUG_DEVICE_INFO_TIMEOUT"
                                                              : "REMOTE_DEBUG_READY_TIMEOUT"));
  }
  if (passed(setup.http_info_deadline, now)) append(out.setup, fail_setup(setup, "IOS_HTTP_METADATA_TIMEOUT"));

  if (passed(session.close_deadline, now)) append(out.actions, close_session(session));
  if (passed(session.heartbeat_deadline, now)) {
    append(out.actions, fail_session(session, "REMOTE_DEBUG_HEARTBEAT_TIMEOUT"));
  }
  if (session.launch && now >= session.launch_deadline) {
    fail_launch(session, session.launch->command, "REMOTE_DWEM_START_TIMEOUT", out.actions);
  }

  for (auto entry = session.pending_requests.begin(); entry != session.pending_requests.end();) {
    if (entry->second.deadline > now) {
      ++entry;
      continue;
    }
    std::uint64_t const id = entry->first;
    AppRequestKind const kind = entry->second.kind;
    entry = session.pending_requests.erase(entry);
    switch (kind) {
      case AppRequestKind::start:
      case AppRequestKind::relaunch:
        fail_launch(session, kind == AppRequestKind::start ? "Client.Start" : "Client.Relaunch",
                    "REMOTE_DWEM_RPC_TIMEOUT", out.actions);
        break;
      case AppRequestKind::stop:
        session.stop_target.reset();
        complete_command(session, "Client.Stop", false, rpc_error_object("REMOTE_DWEM_STOP_TIMEOUT"));
        out.actions.push_back(notice_action("REMOTE_DWEM_STOP_TIMEOUT"));
        break;
      case AppRequestKind::session_list:
        session.list_in_flight = false;
        out.actions.push_back(notice_action("REMOTE_DWEM_SNAPSHOT_TIMEOUT"));
        break;
      case AppRequestKind::other:
        session.responses.push_back(AppResponse{id, false, rpc_error_object("REMOTE_DWEM_RPC_TIMEOUT")});
        break;
    }
  }
  append(out.actions, expire_relay_requests(session, now));
  append(out.actions, apply_session_events(session, now));
  append(out.actions, drain_queued_commands(session, now));
  return out;
}

}  // namespace remote_debug_core
