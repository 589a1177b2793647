#include "workspace/host/remote_debug/runtime/runtime_methods.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/race.hpp"
#include "workspace/host/remote_debug/runtime/event_ring.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"
#include "workspace/host/remote_debug/runtime/runtime_handle.hpp"
#include "workspace/host/remote_debug/runtime/runtime_reference.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

std::unexpected<std::string> method_error(std::string_view code) { return std::unexpected(std::string(code)); }

bool member_is_true(json::object const& object, std::string_view key) {
  auto const* value = object.if_contains(key);
  return value != nullptr && value->is_bool() && value->get_bool();
}

std::optional<std::string> method_text_member(json::object const& object, std::string_view key) {
  auto const* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

//! A target answer of a phone whose app reloads itself ("vizudavore_v": 2).
bool answers_protocol2(json::value const& answer) {
  auto const* object = answer.if_object();
  if (object == nullptr) return false;
  auto const* version = object->if_contains("vizudavore_v");
  return version != nullptr &&
         ((version->is_int64() && version->get_int64() == 2) || (version->is_uint64() && version->get_uint64() == 2));
}

bool session_cancelled(DebugSession const& session) { return session.closing || session.token.stop_requested(); }

std::shared_ptr<DebugProjectRecord const> project_record_of(DebugSession const& session) {
  auto lease = session.lease.lock();
  return lease ? lease->project : nullptr;
}

//! The validated project id the session serves: the project record's, else
//! the id the runtime was made for.
std::string project_id_of(DebugSession const& session) {
  if (auto project = project_record_of(session)) return validated_project_id(*project);
  return {};
}

asio::awaitable<std::expected<void, std::string>> panel_check(std::shared_ptr<DebugSession> session) {
  if (!session->hooks || !session->hooks->check_panel_device) co_return std::expected<void, std::string>{};
  auto check = session->hooks->check_panel_device;
  auto checked = co_await check();
  co_return checked;
}

//! Empties the lease's package fingerprint slot: the next change reloads.
asio::awaitable<void> forget_package_fingerprint(std::shared_ptr<DebugSession> session) {
  auto lease = session->lease.lock();
  if (!lease) co_return;
  auto guard = co_await lease->package_fingerprint_lock.lock();
  lease->package_fingerprint.reset();
}

asio::awaitable<ControlAnswer> session_control_call(std::shared_ptr<DebugSession> session, std::string method,
                                                    json::value params, std::optional<std::string> expected,
                                                    std::optional<WriteContext> const& context) {
  std::optional<FenceTicket> ticket;
  if (control_method_is_fenced(method)) ticket = FenceTicket::issue(context);
  auto answer = co_await control_call(std::move(session), std::move(method), std::move(params), std::move(expected),
                                      std::move(ticket));
  co_return answer;
}

asio::awaitable<std::expected<json::object, std::string>> snapshot_of(std::shared_ptr<DebugSession> session) {
  auto snapshot = co_await status_snapshot(std::move(session));
  co_return snapshot;
}

// ---- the USB mini-program methods ----

json::value list_usb_miniapps(DebugSession const& session) {
  json::object entry;
  auto project = project_record_of(session);
  json::object const info = project ? project->project_info : json::object();
  std::string const id = project_id_of(session);
  entry["appId"] = id;
  auto const* type = info.if_contains("type");
  bool const panel = type && type->is_string() && type->get_string() == "panel-app";
  entry["kind"] = panel ? "panel" : "miniapp";
  entry["name"] = method_text_member(info, "projectName").value_or(id);
  if (auto target = panel_target_of_project(info)) entry["panelTargets"] = json::array{json::value(std::move(*target))};
  entry["variants"] = json::array{"develop"};
  return json::array{json::value(std::move(entry))};
}

asio::awaitable<DebugOutcome> usb_method(std::shared_ptr<DebugSession> session, std::string method,
                                         json::array params, std::optional<WriteContext> context) {
  // Only a USB link carries mini-program commands.
  if (session_link_kind(*session) != "usb") co_return method_error(kUsbHandshakeNotReady);
  // The arguments, in their one-object form.
  auto normalized = normalize_usb_arguments(json::value(params));
  if (!normalized) co_return std::unexpected(std::move(normalized.error()));
  auto arguments = std::move(*normalized);
  auto checked = check_usb_arguments(json::value(arguments), method == "openUsbMiniapp" ? "runtimeTarget" : "target");
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // The app must have shaken hands.
  auto status = co_await snapshot_of(session);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (!member_is_true(*status, "handshake")) co_return method_error(kUsbHandshakeNotReady);
  bool const selected = member_is_true(*status, "miniappSelected");
  // What the caller expects of the link and the project still holds.
  if (auto const* expected = arguments.if_contains("expectedConnectionGeneration")) {
    if (!expected->is_string() || expected->get_string() != session_link_generation(*session)) {
      co_return method_error(kStaleUsbConnection);
    }
  }
  if (auto const* expected = arguments.if_contains("expectedMiniappId")) {
    if (!expected->is_string() || expected->get_string() != project_id_of(*session)) {
      co_return method_error(kUsbMiniappBindingMismatch);
    }
  }
  // The project's panel device is still the selected one.
  auto panel = co_await panel_check(session);
  if (!panel) co_return std::unexpected(std::move(panel.error()));
  auto project = project_record_of(*session);
  auto const panel_target = project ? panel_target_of_project(project->project_info) : std::nullopt;
  // Open: the panel target the project names (or none), then the start and the readiness wait.
  if (method == "openUsbMiniapp") {
    auto const* target = arguments.if_contains("target");
    if (panel_target) {
      if (target == nullptr || *target != json::value(*panel_target)) co_return method_error(kUsbPanelTargetRequired);
    } else if (target != nullptr) {
      co_return method_error(kUsbMiniappTargetNotAllowed);
    }
    if (!selected) {
      auto started = co_await session_control_call(session, "Client.Start", json::object(), std::nullopt, context);
      if (!started) co_return std::unexpected(std::move(started.error()));
    }
    json::object wait = arguments;
    wait.erase("target");
    if (auto const* runtime_target = wait.if_contains("runtimeTarget")) {
      json::value moved = *runtime_target;
      wait.erase("runtimeTarget");
      wait["target"] = std::move(moved);
    }
    auto ready = co_await wait_runtime_ready(session, json::value(std::move(wait)));
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    co_return json::value(std::move(*ready));
  }
  // Clear: only with no mini-program selected; the phone is not restarted.
  if (method == "clearUsbPackage") {
    if (selected) co_return method_error(kUsbPackageBusy);
    if (auto lease = session->lease.lock()) co_await release_stored_package(std::move(lease));
    set_package_stage(*session, "cleared");
    co_return json::value(json::object{{"cleared", true}, {"restarted", false}, {"runtimeReady", false}});
  }
  // Update and close act on a selected mini-program only.
  if (!selected) co_return method_error(kUsbMiniappNotReady);
  // Update: the runtime method "reload", then the readiness wait.
  if (method == "updateUsbPackage") {
    set_package_stage(*session, "restarting");
    std::expected<json::object, std::string> ready = method_error(kDebugClosed);
    auto reloaded = co_await session_control_call(session, "reload", json::object(), std::nullopt, context);
    if (!reloaded) {
      ready = std::unexpected(std::move(reloaded.error()));
    } else {
      ready = co_await wait_runtime_ready(session, json::value(arguments));
    }
    if (!ready) {
      co_await forget_package_fingerprint(session);
      set_package_stage(*session, "failed", ready.error());
      co_return std::unexpected(std::move(ready.error()));
    }
    set_package_stage(*session, "installed");
    json::object out;
    out["capabilities"] = ready->contains("capabilities") ? ready->at("capabilities") : json::value(nullptr);
    out["installed"] = true;
    out["restarted"] = true;
    out["runtime"] = ready->contains("runtime") ? ready->at("runtime") : json::value(nullptr);
    out["runtimeReady"] = true;
    co_return json::value(std::move(out));
  }
  // Close: the mini-program stops.
  auto stopped = co_await session_control_call(session, "stop", json::object(), std::nullopt, context);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  set_package_stage(*session, "idle");
  co_return json::value(json::object{{"closed", true}});
}

// ---- reload ----

asio::awaitable<DebugOutcome> reload_after_checks(std::shared_ptr<DebugSession> session, bool secure,
                                                  std::optional<WriteContext> context) {
  // A secure link reloads through its own control call.
  if (secure) {
    auto reloaded = co_await session_control_call(session, "reload", json::object(), std::nullopt, context);
    if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
    auto ready = co_await wait_runtime_ready(session, json::value(json::object()));
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    co_return json::value(std::move(*ready));
  }
  // Nothing is loaded yet: nothing to reload.
  if (session->project.stage != "Loaded") co_return json::value(nullptr);
  // The incremental downloads of the last reload are stale now.
  if (auto lease = session->lease.lock()) co_await clear_incremental_downloads(std::move(lease));
  bool incremental = false;
  if (auto lease = session->lease.lock(); lease && lease->project) {
    incremental = incremental_reload_allowed(*lease->project, lease->incremental);
  }
  // The package built from the newest sources, handed over as a hot reload.
  if (!session->hooks || !session->hooks->reload_package) co_return method_error("REMOTE_DEBUG_BUILD_UNAVAILABLE");
  auto prepare = session->hooks->reload_package;
  auto package = co_await prepare(incremental);
  if (!package) co_return std::unexpected(std::move(package.error()));
  std::optional<std::string> expected;
  if (session_link_kind(*session) == "mqtt") expected = session_link_generation(*session);
  auto answer = co_await session_control_call(session, "hotReload", json::value(std::move(*package)),
                                              std::move(expected), context);
  co_return answer;
}

asio::awaitable<DebugOutcome> reload_method(std::shared_ptr<DebugSession> session, std::optional<WriteContext> context) {
  // The project's panel device is still the selected one.
  auto panel = co_await panel_check(session);
  if (!panel) co_return std::unexpected(std::move(panel.error()));
  // Whether the link is secure decides the way of the reload.
  auto secure = co_await session_control_call(session, "secure", json::object(), std::nullopt, context);
  if (!secure) co_return std::unexpected(std::move(secure.error()));
  bool const is_secure = secure->is_bool() && secure->get_bool();
  auto answer = co_await reload_after_checks(session, is_secure, std::move(context));
  // A failed reload from here on leaves no fingerprint behind, so that
  // the next change of the sources reloads again.
  if (!answer) co_await forget_package_fingerprint(session);
  co_return answer;
}

// ---- the readiness wait's pause ----

//! Ends at the first of: the session's status changes, its token stops,
//! the pause ends (the earlier of 100 ms and the deadline). A change that
//! came before the pause began ends it at once: its wake-up has passed.
asio::awaitable<void> pause_before_retry(std::shared_ptr<DebugSession> session, platform::Clock::time_point deadline,
                                         std::string const& generation) {
  if (session_cancelled(*session) || session_link_generation(*session) != generation) co_return;
  auto const& clock = session->clock;
  auto const pause_end = std::min(deadline, clock->deadline_after(kRuntimeReadyRetry));
  std::vector<platform::WakeAllNotifier*> notifiers;
  if (session->status) notifiers.push_back(&session->status->changed);
  auto woken = [](std::vector<platform::WakeAllNotifier*> sources, std::stop_token token) -> asio::awaitable<void> {
    (void)co_await platform::WakeAllNotifier::wait_any(std::move(sources), std::move(token));
  };
  auto changed = woken(std::move(notifiers), session->token.get_token());
  auto paused = clock->wait_until(pause_end);
  (void)co_await platform::race(std::move(changed), std::move(paused));
}

//! The runtime method "reload" with an empty object, outside any write.
asio::awaitable<DebugOutcome> reload_through_method(std::shared_ptr<DebugSession> session) {
  auto run = session->run_method;
  if (!run) co_return method_error(kDebugClosed);
  std::string reload = "reload";
  json::array params{json::object()};
  std::optional<WriteContext> outside;
  auto answer = co_await run(std::move(reload), std::move(params), std::move(outside));
  co_return answer;
}

// ---- the automation handle of a live session ----

class LiveRuntimeHandle final : public RuntimeHandle {
 public:
  explicit LiveRuntimeHandle(std::shared_ptr<DebugSession> session) : session_(std::move(session)) {}

  std::string transport_kind() const override { return session_link_kind(*session_); }
  std::string connection_generation() const override { return session_link_generation(*session_); }
  bool is_closed() const override { return session_cancelled(*session_); }

  asio::awaitable<StatusAnswer> target_status(std::string target, std::optional<std::string> session_id) override {
    auto answer = co_await remote_target_status(session_, std::move(target), std::move(session_id));
    co_return answer;
  }

  asio::awaitable<RpcAnswer> call(std::string target, std::optional<std::string> session_id, std::string method,
                                  json::object params, std::chrono::nanoseconds timeout,
                                  std::optional<WriteContext> context) override {
    auto answer = co_await remote_cdp_call(session_, std::move(target), std::move(session_id), std::move(method),
                                           std::move(params), timeout, std::move(context));
    co_return answer;
  }

  asio::awaitable<NativeReloadAnswer> native_reload(std::string target,
                                                    std::optional<std::string> session_id) override {
    // Only an old phone reloads itself; for every other the engine sends
    // "Page.reload" and watches the generation.
    auto first = co_await runtime_query(session_, target, session_id);
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (!answers_protocol2(*first)) co_return std::optional<json::value>();
    auto reloaded = co_await reload_through_method(session_);
    if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
    co_return std::optional<json::value>(std::move(*reloaded));
  }

  std::expected<json::object, std::string> read_events(std::uint64_t cursor, std::size_t limit) override {
    return session_event_page(*session_, cursor, limit);
  }

  std::uint64_t event_cursor() const override { return session_->events ? session_->events->last_cursor() : 0; }

  //! A DevTools call ends once the session's own token stops.
  bool call_ends_on(std::stop_token const& closing) const override {
    return closing == session_->token.get_token();
  }

 private:
  std::shared_ptr<DebugSession> session_;
};

}  // namespace

std::shared_ptr<RuntimeHandle> live_runtime_handle(std::shared_ptr<DebugSession> session) {
  if (!session) return nullptr;
  return std::make_shared<LiveRuntimeHandle>(std::move(session));
}

std::string session_link_kind(DebugSession const& session) {
  return session.status ? session.status->value.transport : session.project.transport;
}

std::string session_link_generation(DebugSession const& session) {
  return session.status ? session.status->value.connection_generation : session.generation;
}

bool incremental_reload_allowed(DebugProjectRecord const& project, bool app_takes_incremental) {
  if (!app_takes_incremental || is_vekpack_dev_mode(project)) return false;
  // A missing or non-text version reads as the empty text, which is no version.
  std::string version;
  if (auto const* config = project.project_config.if_object()) {
    if (auto const* dependencies = config->if_contains("dependencies"); dependencies && dependencies->is_object()) {
      if (auto const* kit = dependencies->get_object().if_contains("StemKit"); kit && kit->is_string()) {
        version = std::string(kit->get_string());
      }
    }
  }
  return !version_at_least(version, 3, 41, 4);
}

bool is_not_ready_code(std::string_view code) {
  static constexpr std::array<std::string_view, 7> kNotReady = {
      "REMOTE_DWEM_SESSION_NOT_READY", "REMOTE_DWEM_NOT_READY",        "REMOTE_DEBUG_NOT_READY",
      "REMOTE_DEBUG_PAGE_NOT_READY",   "REMOTE_DEBUG_TARGET_NOT_READY", "REMOTE_DWEM_TARGET_NOT_READY",
      "REMOTE_DWEM_PAGE_NOT_READY"};
  return std::find(kNotReady.begin(), kNotReady.end(), code) != kNotReady.end();
}

std::optional<json::object> panel_target_of_project(json::object const& project_info) {
  auto const* context = project_info.if_contains("hostRemotePanelContext");
  if (context == nullptr || !context->is_object()) return std::nullopt;
  auto const& members = context->get_object();
  if (auto const* device = members.if_contains("deviceId")) {
    return json::object{{"targetId", *device}, {"targetType", "device"}};
  }
  if (auto const* group = members.if_contains("groupId")) {
    return json::object{{"targetId", *group}, {"targetType", "group"}};
  }
  return std::nullopt;
}

asio::awaitable<std::expected<json::value, std::string>> session_reload(std::shared_ptr<DebugSession> session,
                                                                        std::string method,
                                                                        std::optional<std::string> target) {
  auto first = co_await runtime_query(session, std::move(method), std::move(target));
  if (!first || !answers_protocol2(*first)) co_return first;
  auto answer = co_await reload_through_method(session);
  co_return answer;
}

std::expected<json::object, std::string> session_event_page(DebugSession const& session, std::uint64_t cursor,
                                                            std::uint64_t limit) {
  EventPage page;
  if (session.events) {
    auto read = session.events->page(cursor, limit);
    if (!read) return std::unexpected(std::move(read.error()));
    page = std::move(*read);
  }
  json::array events;
  for (auto& entry : page.events) {
    json::object item;
    item["cursor"] = entry.cursor;
    item["event"] = std::move(entry.record);
    item["generation"] = entry.generation;
    events.push_back(std::move(item));
  }
  json::object out;
  out["currentCursor"] = page.current_cursor;
  out["cursor"] = page.events.empty() ? cursor : page.events.back().cursor;
  out["events"] = std::move(events);
  return out;
}

asio::awaitable<std::expected<json::object, std::string>> wait_runtime_ready(std::shared_ptr<DebugSession> session,
                                                                             json::value params) {
  if (!session) co_return method_error(kDebugClosed);
  auto checked = check_usb_arguments(params, "target");
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto const& arguments = params.get_object();
  // The target and session id asked for, and the time limit.
  std::string const target =
      method_text_member(arguments, "target").value_or(session->widget_targets ? "widget" : "service");
  auto const session_id = method_text_member(arguments, "sessionId");
  std::chrono::milliseconds limit = kRuntimeReadyDefault;
  if (auto const* timeout = arguments.if_contains("timeoutMs")) {
    if (auto const number = timeout->if_int64()) limit = std::chrono::milliseconds(*number);
    if (auto const number = timeout->if_uint64()) limit = std::chrono::milliseconds(*number);
  }
  std::string const generation = session_link_generation(*session);
  auto clock = session->clock;
  auto const deadline = clock->deadline_after(limit);
  std::string const timed_out = std::string(kUsbRuntimeReadyTimeout) + target;
  for (;;) {
    // A changed or cancelled link ends the wait: its runtime is gone.
    if (session_cancelled(*session) || session_link_generation(*session) != generation) {
      co_return method_error(kStaleUsbConnection);
    }
    // The query, raced against the deadline.
    std::optional<std::expected<json::value, std::string>> answer;
    auto asked = platform::result_into(runtime_query(session, target, session_id), answer);
    auto expired = clock->wait_until(deadline);
    auto const winner = co_await platform::race(std::move(asked), std::move(expired));
    if (winner != 0 || !answer) co_return method_error(timed_out);
    if (*answer) {
      auto reference = build_runtime_reference(session_link_kind(*session), generation, target, **answer);
      if (!reference) co_return std::unexpected(std::move(reference.error()));
      json::object out;
      out["capabilities"] = runtime_capability_map(json::value(*reference));
      out["runtime"] = std::move(*reference);
      co_return out;
    }
    // An error other than "not yet" ends the wait.
    if (!is_not_ready_code(answer->error())) co_return std::unexpected(std::move(answer->error()));
    // Not yet: a short pause, cut short by a status change.
    co_await pause_before_retry(session, deadline, generation);
    if (session_cancelled(*session)) co_return method_error(kDebugClosed);
    if (clock->now() >= deadline) co_return method_error(timed_out);
  }
}

asio::awaitable<DebugOutcome> run_session_method(std::shared_ptr<DebugSession> session, std::string method,
                                                 json::array params, std::optional<WriteContext> context) {
  // A stopped session runs nothing.
  if (!session || session_cancelled(*session)) co_return method_error(kDebugClosed);
  if (method == "status") {
    auto status = co_await snapshot_of(session);
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return json::value(std::move(*status));
  }
  if (method == "diagnostics") co_return json::value(read_diagnostic_records(*session));
  if (method == "getHomeDevices" || method == "homeDevices") co_return method_error(kHomeDevicesUnsupported);
  if (method == "waitRuntimeReady") {
    auto normalized = normalize_usb_arguments(json::value(params));
    if (!normalized) co_return std::unexpected(std::move(normalized.error()));
    auto ready = co_await wait_runtime_ready(session, json::value(std::move(*normalized)));
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    co_return json::value(std::move(*ready));
  }
  if (method == "listUsbMiniapps") {
    auto status = co_await snapshot_of(session);
    if (!status) co_return std::unexpected(std::move(status.error()));
    if (!member_is_true(*status, "handshake")) co_return method_error(kUsbHandshakeNotReady);
    co_return list_usb_miniapps(*session);
  }
  if (method == "openUsbMiniapp" || method == "closeUsbMiniapp" || method == "updateUsbPackage" ||
      method == "clearUsbPackage") {
    auto answer = co_await usb_method(std::move(session), std::move(method), std::move(params), std::move(context));
    co_return answer;
  }
  if (method == "reload") {
    auto answer = co_await reload_method(std::move(session), std::move(context));
    co_return answer;
  }
  if (method == "reconnect") {
    if (session_link_kind(*session) == "usb") co_return method_error(kUsbReconnectIsAutomatic);
    auto answer = co_await session_control_call(session, "refresh", json::object(), std::nullopt, context);
    co_return answer;
  }
  co_return method_error(kMethodNotFound);
}

}  // namespace workspace::host::remote_debug
