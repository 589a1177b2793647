#include "workspace/host/debug_road/debug_commands.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/race.hpp"
#include "workspace/host/debug_road/debug_start.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/remote_debug/session/step_failure.hpp"
#include "workspace/host/remote_debug/transports/usb_helper_client.hpp"
#include "workspace/host/debug_road/remote_debug_shutdown.hpp"
#include "workspace/host/common/timing_records.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace rd = remote_debug;
using core::OperationError;
using core::OperationOutcome;
using core::ResourceClaim;
using protocol::ResourceKind;
using protocol::RuntimeIdentity;

namespace {

bool valid_request_id(std::string const& id) { return !id.empty() && id.size() <= 128; }

//! Project ids outside the catalog get no record: each would add an entry
//! to the registry that nothing ever removes. Commands are refused the same
//! way by their admission.
constexpr std::string_view kProjectNotFound = "project_not_found";
bool in_catalog(HostState const& host, std::string const& project_id) {
  return !host.workspaces || host.workspaces->catalog().entry(project_id).has_value();
}

constexpr std::string_view kForwarded[] = {"debug.reconnect",        "debug.reload",          "debug.openUsbMiniapp",
                                           "debug.closeUsbMiniapp",  "debug.updateUsbPackage", "debug.clearUsbPackage"};

bool is_forwarded(std::string_view kind) {
  return std::find(std::begin(kForwarded), std::end(kForwarded), kind) != std::end(kForwarded);
}

bool is_string_of(json::value const& value, std::size_t min, std::size_t max) {
  return value.is_string() && value.get_string().size() >= min && value.get_string().size() <= max;
}

//! The stored outcome, a joined one, or the registration of a new request.
asio::awaitable<std::expected<rd::Registration, DebugOutcome>> register_or_answer(rd::RuntimeRecord& record,
                                                                                 std::string const& request_id,
                                                                                 std::string const& kind,
                                                                                 rd::RequestFingerprint const& print) {
  auto found = record.requests.lookup_or_register(request_id, kind, print);
  if (!found) co_return std::unexpected(DebugOutcome(std::unexpected(found.error())));
  if (auto* stored = std::get_if<DebugOutcome>(&*found)) co_return std::unexpected(*stored);
  if (auto* waiter = std::get_if<std::shared_ptr<rd::RequestWaiter>>(&*found)) {
    auto joined = co_await rd::join_request(*waiter);
    co_return std::unexpected(joined);
  }
  co_return std::get<rd::Registration>(*found);
}

//! The snapshots of the workspaces whose project id is one of `projects`.
asio::awaitable<json::array> workspace_snapshots(std::shared_ptr<HostState> host, std::set<std::string> projects) {
  json::array out;
  if (!host->workspaces) co_return out;
  for (auto const& project : projects) {
    if (!host->workspaces->registered_state(project)) continue;
    auto access = co_await host->workspaces->workspace_for_project(project);
    for (auto const& snapshot : access.engine().list_workspaces()) {
      if (snapshot.project_id == project) out.push_back(json::value_from(snapshot));
    }
  }
  co_return out;
}

asio::awaitable<DebugOutcome> refused_admission_answer(std::shared_ptr<HostState> host, core::Admission admission,
                                                       std::set<std::string> projects,
                                                       std::optional<json::array> holders) {
  json::value written;
  try {
    written = core::admission_json(admission);
  } catch (...) {
    co_return rd::fail_with(kInvalidDebugAdmission);
  }
  if (!written.is_object()) co_return rd::fail_with(kInvalidDebugAdmission);
  auto& object = written.get_object();
  object["workspaces"] = co_await workspace_snapshots(host, std::move(projects));
  if (holders) object["remoteDebug"] = std::move(*holders);
  co_return json::value(platform::json::sorted(written));
}

//! Whether the caller's operation already holds `claims` for `project`.
bool context_holds(std::optional<core::OperationContext> const& context, std::vector<ResourceClaim> const& claims,
                   std::string const& project) {
  if (!context || !context->is_alive()) return false;
  return core::scope_covers(context->scope, core::OperationScope{project}) &&
         core::claims_cover_all(context->resources, claims);
}

//! The engine's runtime record of the identity's execution scope.
asio::awaitable<std::optional<core::RuntimeRecord>> find_runtime_record(std::shared_ptr<HostState> host,
                                                                        RuntimeIdentity identity) {
  if (!host->workspaces) co_return std::nullopt;
  auto access = co_await host->workspaces->workspace_for_project(identity.project_id);
  auto const& runtimes = access.engine().runtimes;
  auto it = runtimes.find(protocol::execution_scope_key(identity));
  if (it == runtimes.end()) co_return std::nullopt;
  co_return it->second;
}

}  // namespace

// ---- argument rules and the kind table ----

std::expected<void, std::string> check_debug_arguments(std::string_view kind, json::value const& args) {
  auto const* array = args.if_array();
  if (!array) return rd::fail_with(kInvalidDebugArguments);
  auto const count = array->size();
  bool ok = false;
  if (kind == "debug.start") {
    ok = (count == 1 || count == 2) && (*array)[0].is_string();
    if (ok) {
      auto const transport = std::string_view((*array)[0].get_string());
      ok = transport == "lan" || transport == "mqtt" || transport == "usb";
    }
    if (ok && count == 2 && !(*array)[1].is_null()) {
      auto const* options = (*array)[1].if_object();
      ok = options != nullptr;
      if (ok) {
        for (auto const& member : *options) {
          auto const key = std::string_view(member.key());
          bool const known = key == "pairingId" || key == "platform" || key == "deviceId";
          if (!known || !is_string_of(member.value(), 1, 256)) ok = false;
        }
      }
    }
  } else if (kind == "debug.listUsbDevices") {
    ok = count == 0 || (count == 1 && (*array)[0].is_bool());
  } else if (kind == "debug.openUsbMiniapp") {
    ok = count == 1 && (*array)[0].is_object();
  } else if (kind == "debug.updateUsbPackage" || kind == "debug.clearUsbPackage") {
    ok = count == 0 || (count == 1 && ((*array)[0].is_null() || (*array)[0].is_object()));
  } else {
    ok = count == 0;
  }
  if (!ok) return rd::fail_with(kInvalidDebugArguments);
  return {};
}

std::vector<ResourceClaim> debug_claims(std::string_view kind) {
  if (kind == "debug.start") {
    return {ResourceClaim::feature(ResourceKind::remoteDebug), ResourceClaim::feature(ResourceKind::compiler),
            ResourceClaim::feature(ResourceKind::virtualDevice)};
  }
  if (kind == "debug.close" || is_forwarded(kind)) return {ResourceClaim::feature(ResourceKind::remoteDebug)};
  return {};
}

std::string debug_operation_kind(std::string_view kind) {
  if (kind == "debug.close") return "remote.close";
  return std::string(kind);
}

// ---- the handler ----

void DebugGoSender::send(std::optional<rd::Registration> registration) {
  auto signal = std::exchange(signal_, nullptr);
  if (!signal) return;
  signal->registration = std::move(registration);
  signal->fired.set();
}

namespace {

//! Steps 1 to 6 of the start's pre-check and steps 10 and 11: the checks
//! that need no table.
struct Checked {
  std::shared_ptr<rd::RuntimeRecord> record;
  rd::RequestFingerprint fingerprint{};
};

std::expected<Checked, std::string> check_request(HostState& host, DebugRequest const& request) {
  if (!valid_request_id(request.request_id)) return rd::fail_with(kInvalidDebugRequest);
  if (host.remote_debug.stopping) return rd::fail_with(rd::kDebugHostStopping);
  auto args = check_debug_arguments(request.kind, request.args);
  if (!args) return std::unexpected(args.error());
  if (!in_catalog(host, request.identity.project_id)) return rd::fail_with(kProjectNotFound);
  auto record = host.remote_debug.debug_entry(request.identity);
  if (!record) return std::unexpected(record.error());
  if ((*record)->identity != request.identity || (*record)->revoked) return rd::fail_with(rd::kStaleRuntime);
  auto print = rd::debug_request_fingerprint(request.args);
  if (!print) return rd::fail_with(kInvalidDebugArguments);
  return Checked{*record, *print};
}

//! A USB start naming its device: the platform and the device id.
std::optional<std::pair<std::string, std::string>> explicit_usb_device(json::value const& args) {
  auto const* array = args.if_array();
  if (!array || array->size() != 2 || !(*array)[0].is_string() || (*array)[0].get_string() != "usb") return std::nullopt;
  auto const* options = (*array)[1].if_object();
  if (!options) return std::nullopt;
  auto const* platform = options->if_contains("platform");
  auto const* device = options->if_contains("deviceId");
  if (!platform || !platform->is_string() || !device || !device->is_string()) return std::nullopt;
  return std::make_pair(std::string(platform->get_string()), std::string(device->get_string()));
}

asio::awaitable<DebugOutcome> answer_lookup(rd::DebugRequestTable::Lookup found) {
  if (auto* stored = std::get_if<DebugOutcome>(&found)) co_return *stored;
  auto waiter = std::get<std::shared_ptr<rd::RequestWaiter>>(found);
  co_return co_await rd::join_request(waiter);
}

}  // namespace

asio::awaitable<DebugOutcome> handle_debug_operation(DebugRequest request) {
  auto host = request.host;
  auto& control = host->remote_debug;
  // The start's pre-check: a repeated start and a device held elsewhere are
  // answered before any admission.
  if (request.kind == "debug.start") {
    auto checked = check_request(*host, request);
    if (!checked) co_return std::unexpected(checked.error());
    auto found = checked->record->requests.lookup(request.request_id, request.kind, checked->fingerprint);
    if (!found) co_return std::unexpected(found.error());
    if (!std::holds_alternative<rd::DebugRequestTable::NotFound>(*found)) {
      auto answer = co_await answer_lookup(std::move(*found));
      co_return answer;
    }
    if (auto device = explicit_usb_device(request.args)) {
      auto holders = rd::list_usb_device_holders(control, request.identity, device->first, device->second);
      if (!holders.empty() && host->operations) {
        std::set<std::string> projects;
        for (auto const& holder : holders) projects.insert(std::string(holder.at("projectId").as_string()));
        core::OperationScope scope(projects.begin(), projects.end());
        auto const caller = request.context ? request.context->caller : core::OperationCaller{};
        auto admission = host->operations->coordination(
            scope, {ResourceClaim::feature(ResourceKind::remoteDebug), ResourceClaim::feature(ResourceKind::compiler)},
            caller);
        std::optional<json::array> listed(std::move(holders));
        auto answer = co_await refused_admission_answer(host, std::move(admission), std::move(projects),
                                                        std::move(listed));
        co_return answer;
      }
    }
  }
  // The common path.
  auto claims = debug_claims(request.kind);
  // Queries claim nothing (normalising would turn the empty list into "all").
  bool const claims_nothing = claims.empty();
  core::normalize_resource_claims(claims);
  if (claims_nothing || context_holds(request.context, claims, request.identity.project_id)) {
    auto outcome = co_await run_debug_command(std::move(request), std::nullopt);
    co_return outcome;
  }
  auto checked = check_request(*host, request);
  if (!checked) co_return std::unexpected(checked.error());
  auto record = checked->record;
  // From the lookup to the registration nothing suspends, so the limit, the
  // admission and the registration are one step for the record.
  auto found = record->requests.lookup(request.request_id, request.kind, checked->fingerprint);
  if (!found) co_return std::unexpected(found.error());
  if (!std::holds_alternative<rd::DebugRequestTable::NotFound>(*found)) {
    auto answer = co_await answer_lookup(std::move(*found));
    co_return answer;
  }
  if (record->requests.running() >= rd::kRunningLimit) co_return rd::fail_with(rd::kDebugRequestLimit);
  if (!host->operations) co_return rd::fail_with("operations_unavailable");
  auto go = std::make_shared<DebugGoSignal>();
  auto result = std::make_shared<DebugResultChannel>();
  DebugGoSender sender(go);
  auto const caller = request.context ? request.context->caller : core::OperationCaller{};
  core::OperationBody body = [request, go, result](core::OperationContext context) {
    return run_debug_operation_task(request, go, result, std::move(context));
  };
  auto admitted = host->operations->begin(core::OperationScope{request.identity.project_id}, claims,
                                          debug_operation_kind(request.kind), caller, std::move(body),
                                          request.context);
  if (!admitted) co_return std::unexpected(admitted.error().code);
  if (!admitted->accepted) {
    std::set<std::string> projects{request.identity.project_id};
    core::Admission refused = std::move(*admitted);
    std::optional<json::array> no_holders;
    auto answer = co_await refused_admission_answer(host, std::move(refused), std::move(projects),
                                                    std::move(no_holders));
    co_return answer;
  }
  auto registered = record->requests.lookup_or_register(request.request_id, request.kind, checked->fingerprint);
  if (!registered || !std::holds_alternative<rd::Registration>(*registered)) {
    // Nothing suspended since the lookup: the id is still unknown.
    sender.send(std::nullopt);
    co_return rd::fail_with(rd::kDebugRequestAborted);
  }
  sender.send(std::get<rd::Registration>(*registered));
  while (!result->done.is_set()) co_await result->done.wait();
  if (!result->value) co_return rd::fail_with(rd::kDebugRequestAborted);
  co_return *result->value;
}

OperationOutcome debug_operation_result(DebugOutcome const& outcome, bool operation_cancelled) {
  if (outcome) return *outcome;
  auto const& error = outcome.error();
  if (error.find("UNKNOWN") != std::string::npos || error.find("UNCONFIRMED") != std::string::npos) {
    return std::unexpected(OperationError::result_unknown(error));
  }
  if (error == kDebugCancelled && operation_cancelled) {
    return json::value(json::object{{"cancelled", true}, {"cleaned", true}});
  }
  return std::unexpected(OperationError::operation_failed(error));
}

asio::awaitable<OperationOutcome> run_debug_operation_task(DebugRequest request, std::shared_ptr<DebugGoSignal> go,
                                                           std::shared_ptr<DebugResultChannel> result,
                                                           core::OperationContext context) {
  struct Finish {
    std::shared_ptr<DebugResultChannel> result;
    ~Finish() { result->done.set(); }
  } finish{result};
  // 1. The go signal; a handler gone before it means no command runs.
  while (!go->fired.is_set()) co_await go->fired.wait();
  if (!go->registration) co_return std::unexpected(OperationError::result_unknown(std::string(rd::kDebugRequestAborted)));
  auto registration = std::move(*go->registration);
  request.context = context;
  auto host = request.host;
  auto identity = request.identity;
  auto request_id = request.request_id;
  // 2.
  auto outcome = co_await run_debug_command(std::move(request), std::move(registration));
  // 3. Completed in the table (nothing happens when the body did it).
  if (auto record = host->remote_debug.debug_entry(identity)) (*record)->requests.complete(request_id, outcome);
  // 4.
  result->value = outcome;
  result->done.set();
  // 5.
  bool const cancelled = context.cancellation && context.cancellation->is_cancelled();
  co_return debug_operation_result(outcome, cancelled);
}

// ---- the execution shell ----

namespace {

std::string task_key(rd::RuntimeRecord const& record, std::string const& request_id) {
  return record.key + std::string(1, '\0') + request_id;
}

asio::awaitable<DebugOutcome> run_body_outcome(DebugRequest request, std::shared_ptr<rd::RuntimeRecord> record,
                                               std::uint64_t generation) {
  auto outcome = co_await route_debug_command(std::move(request), std::move(record), generation);
  co_return outcome;
}

DebugOutcome outcome_of(TaskOutcome<DebugOutcome> ended) {
  if (ended) return std::move(*ended);
  return std::unexpected(std::string(rd::kDebugRequestAborted));
}

//! The command task: the command raced against its operation's
//! cancellation, the start's timing event, and the completion in the table.
asio::awaitable<void> run_command_task(DebugRequest request, std::shared_ptr<rd::RuntimeRecord> record,
                                       std::uint64_t generation) {
  auto host = request.host;
  auto executor = co_await asio::this_coro::executor;
  std::optional<DebugOutcome> outcome;
  try {
    auto body = TaskHandle<DebugOutcome>::spawn(executor, run_body_outcome(request, record, generation));
    std::optional<core::CancellationToken> cancel;
    if (request.context) cancel = request.context->cancellation;
    bool cancelled = cancel && cancel->is_cancelled();
    if (!cancelled && cancel) {
      std::optional<TaskOutcome<DebugOutcome>> body_end;
      auto joined = platform::result_into(body.join(), body_end);
      auto fired = cancel->cancelled();
      (void)co_await platform::race(std::move(joined), std::move(fired));
      // The cancellation is looked at first on every wake-up.
      if (cancel->is_cancelled()) {
        cancelled = true;
      } else {
        outcome = outcome_of(std::move(*body_end));
      }
    } else if (!cancelled) {
      auto ended = co_await body.join();
      outcome = outcome_of(std::move(ended));
    }
    if (cancelled) {
      // Close the record under this request's generation, let the command
      // end on its own (its result is dropped), then a fresh close.
      rd::begin_debug_close(*record, generation);
      if (!body.finished()) (void)co_await body.join();
      DebugRequest close = request;
      close.kind = "debug.close";
      close.args = json::array();
      auto closed = co_await route_debug_command(std::move(close), record, generation);
      if (closed) {
        outcome = rd::fail_with(kDebugCancelled);
      } else {
        outcome = std::unexpected(std::string(kCleanupUnknownPrefix) + closed.error());
      }
    }
  } catch (...) {
    // An aborted body still answers its joiners.
    outcome = rd::fail_with(rd::kDebugRequestAborted);
  }
  if (request.kind == "debug.start") {
    json::value transport;
    if (auto const* args = request.args.if_array(); args && !args->empty()) transport = (*args)[0];
    json::object fields;
    fields["phase"] = "start";
    fields["transport"] = transport;
    if (*outcome) {
      fields["success"] = true;
      record_timing_event(*host, "debug.start.ready", std::move(fields));
    } else {
      fields["errorCode"] = timing_error_code(outcome->error());
      record_timing_event(*host, "debug.start.failed", std::move(fields));
    }
  }
  record->requests.complete(request.request_id, *outcome);
}

}  // namespace

asio::awaitable<DebugOutcome> run_debug_command(DebugRequest request, std::optional<rd::Registration> registration) {
  auto host = request.host;
  auto& control = host->remote_debug;
  // 1.
  if (!request.kind.starts_with("debug.") || !valid_request_id(request.request_id)) {
    co_return rd::fail_with(kInvalidDebugRequest);
  }
  if (control.stopping) co_return rd::fail_with(rd::kDebugHostStopping);
  // 2.
  if (!in_catalog(*host, request.identity.project_id)) co_return rd::fail_with(kProjectNotFound);
  auto found = control.debug_entry(request.identity);
  if (!found) co_return std::unexpected(found.error());
  auto record = *found;
  if (record->identity != request.identity || record->revoked) co_return rd::fail_with(rd::kStaleRuntime);
  // 3.
  if (!request.args.is_array()) co_return rd::fail_with(kInvalidDebugArguments);
  if (request.kind == "debug.close") {
    auto args = check_debug_arguments(request.kind, request.args);
    if (!args) co_return std::unexpected(args.error());
  }
  auto print = rd::debug_request_fingerprint(request.args);
  if (!print) co_return rd::fail_with(kInvalidDebugArguments);
  // 4.
  if (!registration) {
    auto registered = co_await register_or_answer(*record, request.request_id, request.kind, *print);
    if (!registered) co_return registered.error();
    registration = std::move(*registered);
  }
  // 5.
  if (request.kind == "debug.close") rd::begin_debug_close(*record, registration->sequence);
  // 6. and 7.
  auto entry = control.project_entry(request.identity.project_id);
  for (auto it = entry->tasks.begin(); it != entry->tasks.end();) {
    auto& list = it->second;
    std::erase_if(list, [](TaskHandle<void> const& task) { return task.finished(); });
    it = list.empty() ? entry->tasks.erase(it) : std::next(it);
  }
  if (control.stopping) {
    record->requests.complete_untrimmed(request.request_id, rd::fail_with(rd::kDebugHostStopping));
    co_return rd::fail_with(rd::kDebugHostStopping);
  }
  // 8. An older body under the same key stays listed beside the new one, so
  // the teardown still finds it.
  auto key = task_key(*record, request.request_id);
  auto executor = co_await asio::this_coro::executor;
  auto task = TaskHandle<void>::spawn(executor, run_command_task(request, record, registration->sequence));
  entry->tasks[key].push_back(std::move(task));
  // 9.
  auto outcome = co_await rd::join_request(registration->waiter);
  co_return outcome;
}

std::string timing_error_code(std::string_view error) {
  bool ok = error.size() >= 2 && error.size() <= 128 && error.front() >= 'A' && error.front() <= 'Z';
  for (char c : error) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) ok = false;
  }
  return ok ? std::string(error) : std::string("UNKNOWN_ERROR");
}

// ---- the router ----

namespace {

json::value pairing_summary(rd::RemoteDebugProject const& project, std::string const& project_id) {
  auto member = [&](std::string_view name) -> json::value {
    if (auto const* object = project.pairing.if_object()) {
      if (auto const* found = object->if_contains(name)) return *found;
    }
    return nullptr;
  };
  std::string state = "waiting";
  if (project.stage == "Closed") state = "closed";
  if (project.stage == "Connected" || project.stage == "Loaded") state = "authenticated";
  json::object out;
  out["deviceId"] = member("deviceId");
  out["expiresAt"] = member("expiresAt");
  out["pairingId"] = member("pairingId");
  out["platform"] = member("platform");
  out["projectId"] = project_id;
  out["state"] = state;
  out["transport"] = project.transport;
  return out;
}

asio::awaitable<DebugOutcome> automation_status(DebugRequest request, std::shared_ptr<rd::RuntimeRecord> record) {
  auto host = request.host;
  auto ide = co_await ide_automation_active(host, request.identity);
  if (!ide) co_return std::unexpected(ide.error());
  bool attached = false;
  if (host->remote_debug.find_scope_runtime(request.identity)) attached = host->remote_debug.test_lease_live(*record);
  bool const usb = attached && record->transport == "usb";
  json::object out;
  out["ide"] = *ide;
  out["remote"] = attached && !usb;
  out["usb"] = usb;
  co_return json::value(std::move(out));
}

asio::awaitable<DebugOutcome> usb_status(std::shared_ptr<rd::RuntimeRecord> record) {
  auto session = record->session;
  if (session && session->project.transport == "usb") {
    if (!session->closed() && session->run_method) {
      std::string method = "status";
      json::array params{json::object()};
      std::optional<rd::WriteContext> outside;
      auto answer = co_await session->run_method(std::move(method), std::move(params), std::move(outside));
      co_return answer;
    }
    if (session->closed()) {
      record->status = rd::stopped_usb_status(
          rd::UsbSessionDescription{session->generation, session->project.device, session->selection});
    }
  }
  co_return json::value(record->status);
}

asio::awaitable<DebugOutcome> forwarded_command(DebugRequest request, std::shared_ptr<rd::RuntimeRecord> record,
                                                std::uint64_t generation) {
  auto host = request.host;
  // The runtime gate: the permit, the runtime claim, the automation probe;
  // the permit and the claim are held until the command ends.
  auto permit = record->permit.try_acquire();
  if (!permit) co_return rd::fail_with(kResourceBusy);
  auto claim = host->remote_debug.acquire_runtime(request.identity);
  if (!claim) co_return std::unexpected(claim.error());
  auto ide = co_await ide_automation_active(host, request.identity);
  if (!ide) co_return std::unexpected(ide.error());
  if (*ide) co_return rd::fail_with(rd::kRuntimeBusy);
  if (record->revoked || record->closing || generation < record->request_generation_floor) {
    co_return rd::fail_with(kDebugCancelled);
  }
  auto session = record->session;
  if (!session || !session->run_method) co_return rd::fail_with(rd::kDebugClosed);
  // The runtime call scope: the record's write fence for this call.
  auto guard = rd::acquire_write_fence(record->fence, request.kind, rd::identity_json(request.identity));
  if (!guard) co_return std::unexpected(guard.error());
  std::string method = request.kind.substr(std::string_view("debug.").size());
  json::array params = request.args.as_array();
  auto context = guard->context();
  auto answer = co_await session->run_method(std::move(method), std::move(params), std::move(context));
  guard->release();
  co_return answer;
}

asio::awaitable<DebugOutcome> close_command(DebugRequest request, std::shared_ptr<rd::RuntimeRecord> record,
                                            std::uint64_t generation) {
  auto host = request.host;
  // 1. Waits for a running start to give the session lock up.
  auto session_lock = co_await record->session_lock.lock();
  // 2.
  if (generation < record->request_generation_floor) {
    co_return json::value(json::object{{"closed", true}, {"executed", false}, {"status", "Closed"}});
  }
  // 3.
  if (record->stage == rd::kStageUnknown && !record->session) record->fence->reset();
  // 4.
  if (auto token = std::exchange(record->inflight_token, std::nullopt)) token->request_stop();
  if (auto waiter = std::exchange(record->inflight_waiter, std::nullopt)) waiter->publish(rd::fail_with(kDebugCancelled));
  record->start_counter = rd::advance_counter(record->start_counter);
  record->inflight_params.reset();
  record->last_params.reset();
  record->last_result.reset();
  if (auto watcher = std::exchange(record->watcher, nullptr)) watcher->stop();
  auto session = record->session;
  auto handle = record->runtime_handle;
  // 5.
  std::optional<rd::WriteFenceGuard> guard;
  if (!record->fence->holds_write()) {
    auto taken = rd::acquire_write_fence(record->fence, request.kind, rd::identity_json(request.identity));
    if (!taken) co_return std::unexpected(taken.error());
    guard.emplace(std::move(*taken));
  }
  // 6.
  if (handle) handle->token.request_stop();
  if (session) {
    std::string reason = "ide_close_request";
    auto timings = host->remote_debug_timings;
    auto closed = co_await close_debug_session_tasks(session, std::move(reason), std::move(timings));
    if (closed) {
      record->stage = std::string(rd::kStageUnknown);
      co_return std::unexpected(*closed);
    }
  }
  // 7.
  if (guard) guard->release();
  record->fence->reset();
  if (record->fence->holds_write()) {
    record->stage = std::string(rd::kStageUnknown);
    co_return rd::fail_with(rd::kCleanupUnconfirmed);
  }
  // 8.
  rd::detach_session(*record, session, handle);
  if (record->request_generation_floor == generation) {
    record->stage = std::string(rd::kStageClosed);
    record->closing = false;
  }
  co_return json::value(json::object{{"closed", true}, {"status", "Closed"}});
}

}  // namespace

asio::awaitable<DebugOutcome> route_debug_command(DebugRequest request, std::shared_ptr<rd::RuntimeRecord> record,
                                                  std::uint64_t generation) {
  auto const& kind = request.kind;
  static constexpr std::string_view kKnown[] = {
      "debug.pairings.list",   "debug.getStatus",       "debug.getConnectionState", "debug.getActivePairingQr",
      "debug.getAutomationStatus", "debug.listUsbDevices", "debug.getUsbStatus",    "debug.listUsbMiniapps",
      "debug.close",           "debug.start"};
  // The arguments first: an unknown kind takes none, so one sent with
  // arguments is refused for them.
  auto args = check_debug_arguments(kind, request.args);
  if (!args) co_return std::unexpected(args.error());
  bool const known = is_forwarded(kind) || std::find(std::begin(kKnown), std::end(kKnown), kind) != std::end(kKnown);
  if (!known) co_return rd::fail_with(kUnsupportedDebugMethod);
  if (kind == "debug.pairings.list") {
    json::array out;
    auto snapshot = rd::session_project_snapshot(*record);
    if (snapshot && !snapshot->pairing.is_null()) out.push_back(pairing_summary(*snapshot, request.identity.project_id));
    co_return json::value(std::move(out));
  }
  if (kind == "debug.getStatus") co_return json::value(rd::debug_stage_text(*record));
  if (kind == "debug.getConnectionState") {
    auto snapshot = rd::session_project_snapshot(*record);
    json::object out;
    out["mode"] = snapshot ? snapshot->transport : (record->transport.empty() ? std::string("mqtt") : record->transport);
    out["pagePath"] = snapshot && snapshot->page_path ? json::value(*snapshot->page_path) : json::value();
    out["pagePathSupported"] = snapshot ? json::value(snapshot->page_path_supported) : json::value();
    out["status"] = rd::debug_stage_text(*record);
    co_return json::value(std::move(out));
  }
  if (kind == "debug.getActivePairingQr") {
    auto snapshot = rd::session_project_snapshot(*record);
    if (snapshot && snapshot->stage != rd::kStageClosed) co_return snapshot->pairing;
    co_return json::value();
  }
  if (kind == "debug.getAutomationStatus") {
    auto answer = co_await automation_status(std::move(request), std::move(record));
    co_return answer;
  }
  if (kind == "debug.listUsbDevices") {
    auto answer = co_await list_usb_devices(request.host);
    co_return answer;
  }
  if (kind == "debug.getUsbStatus") {
    auto answer = co_await usb_status(std::move(record));
    co_return answer;
  }
  if (is_forwarded(kind)) {
    auto answer = co_await forwarded_command(std::move(request), std::move(record), generation);
    co_return answer;
  }
  if (kind == "debug.listUsbMiniapps") {
    auto session = request.host->remote_debug.find_scope_runtime(request.identity);
    if (!session || !session->run_method) co_return rd::fail_with(rd::kDebugClosed);
    std::string method = "listUsbMiniapps";
    json::array params = request.args.as_array();
    std::optional<rd::WriteContext> outside;
    auto answer = co_await session->run_method(std::move(method), std::move(params), std::move(outside));
    co_return answer;
  }
  if (kind == "debug.close") {
    auto answer = co_await close_command(std::move(request), std::move(record), generation);
    co_return answer;
  }
  auto answer = co_await debug_start_command(std::move(request), std::move(record), generation);
  co_return answer;
}

// ---- runtime gates ----

std::expected<platform::AsyncSemaphore::Permit, std::string> take_debug_permit(HostState& host,
                                                                              RuntimeIdentity const& identity) {
  auto record = host.remote_debug.debug_entry(identity);
  if (!record) return std::unexpected(record.error());
  auto permit = (*record)->permit.try_acquire();
  if (!permit) return rd::fail_with(kResourceBusy);
  return std::move(*permit);
}

std::expected<rd::RemoteDebugControl::RuntimeClaim, std::string> claim_runtime_for_call(
    rd::RemoteDebugControl& control, std::shared_ptr<rd::RuntimeRecord> const& record,
    RuntimeIdentity const& identity) {
  auto claim = control.acquire_runtime(identity);
  if (claim || claim.error() != rd::kDebugClosed) return claim;
  if (record->lane.busy) return rd::fail_with(rd::kRuntimeBusy);
  return rd::RemoteDebugControl::RuntimeClaim(record);
}

std::expected<RuntimeMethodHold, std::string> hold_runtime_for_method(HostState& host, RuntimeIdentity const& identity,
                                                                      bool take_permit) {
  RuntimeMethodHold hold;
  auto& control = host.remote_debug;
  auto table = control.lookup_session(identity.project_id);
  if (!table) return hold;
  auto found = table->find(rd::runtime_key(identity));
  if (found == table->end()) return hold;
  auto const& record = found->second;
  if (take_permit) {
    auto permit = record->permit.try_acquire();
    if (!permit) return rd::fail_with(kResourceBusy);
    hold.permit.emplace(std::move(*permit));
  }
  auto claim = claim_runtime_for_call(control, record, identity);
  if (!claim) return std::unexpected(claim.error());
  hold.claim.emplace(std::move(*claim));
  return hold;
}

asio::awaitable<std::expected<bool, std::string>> ide_automation_active(std::shared_ptr<HostState> host,
                                                                       RuntimeIdentity identity) {
  auto runtime = co_await find_runtime_record(host, identity);
  if (!runtime || runtime->identity != identity) co_return rd::fail_with(rd::kStaleRuntime);
  if (!host->workspaces || !host->workspaces->catalog().node_available) co_return false;
  // Refuse rather than guess: a host made without the runtime method road
  // (a test's hand-made state) cannot ask a running Node child.
  if (!host->runtime_method) co_return rd::fail_with(kRuntimeStatusUnavailable);
  std::string scope_key = protocol::execution_scope_key(identity);
  std::string method = "automation.status";
  json::array params{json::object()};
  std::chrono::seconds const limit(5);
  auto answer = co_await host->runtime_method(std::move(scope_key), std::move(method), std::move(params), limit);
  if (!answer) co_return rd::fail_with(kRuntimeStatusUnavailable);
  auto const* object = answer->if_object();
  if (object) {
    if (auto const* error = object->if_contains("error"); error && error->is_string()) {
      co_return std::unexpected(std::string(error->get_string()));
    }
    if (auto const* result = object->if_contains("result"); result && result->is_object()) {
      if (auto const* ide = result->get_object().if_contains("ide"); ide && ide->is_bool()) co_return ide->get_bool();
    }
  }
  co_return rd::fail_with(kRuntimeStatusUnavailable);
}

asio::awaitable<DebugOutcome> gate_ide_tool_call(std::shared_ptr<HostState> host, DebugToolCall call,
                                                 core::CancellationToken cancel) {
  // 1.
  auto backend = std::find_if(call.backends.begin(), call.backends.end(),
                              [&](AutomationToolGroup const& b) { return b.handles(call.tool); });
  if (backend == call.backends.end() || !backend->run) co_return rd::fail_with(kInvalidAutomation);
  json::object const no_arguments;
  json::object const& arguments = call.args.is_object() ? call.args.get_object() : no_arguments;
  auto const requirements = backend->requirements ? backend->requirements(call.tool, arguments) : ToolRequirements{};
  bool const ready_runtime = requirements.flags[ToolRequirements::kReadyRuntime];
  bool const debug_permit = requirements.flags[ToolRequirements::kDebugPermit];
  bool const runtime_claim = requirements.flags[ToolRequirements::kRuntimeClaim];
  bool const automation_probe = requirements.flags[ToolRequirements::kAutomationProbe];
  if (cancel.is_cancelled()) co_return rd::fail_with(kRequestCancelled);
  // 2.
  if (ready_runtime) {
    auto runtime = co_await find_runtime_record(host, call.identity);
    if (cancel.is_cancelled()) co_return rd::fail_with(kRequestCancelled);
    if (!runtime || runtime->identity != call.identity) co_return rd::fail_with(kRuntimeNotFound);
    if (runtime->phase == protocol::ResourcePhase::stopping || runtime->phase == protocol::ResourcePhase::starting) {
      co_return rd::fail_with(rd::kRuntimeBusy);
    }
    if (runtime->compile_status != "succeeded") co_return rd::fail_with(kCompileNotReady);
  }
  // 3.
  std::optional<platform::AsyncSemaphore::Permit> permit;
  if (debug_permit) {
    auto taken = take_debug_permit(*host, call.identity);
    if (!taken && taken.error() == kResourceBusy && host->operations) {
      auto claims = automation_tool_claims(call.tool, call.args);
      core::normalize_resource_claims(claims);
      auto const caller = call.context ? call.context->caller : core::OperationCaller{};
      auto admission = host->operations->coordination(core::OperationScope{call.identity.project_id}, claims, caller);
      std::set<std::string> projects{call.identity.project_id};
      std::optional<json::array> no_holders;
      auto answer = co_await refused_admission_answer(host, std::move(admission), std::move(projects),
                                                      std::move(no_holders));
      co_return answer;
    }
    if (!taken) co_return std::unexpected(taken.error());
    permit.emplace(std::move(*taken));
  }
  // 4.
  std::optional<rd::RemoteDebugControl::RuntimeClaim> claim;
  if (runtime_claim) {
    auto taken = host->remote_debug.acquire_runtime(call.identity);
    if (!taken) co_return std::unexpected(taken.error());
    claim.emplace(std::move(*taken));
  }
  // 5.
  if (automation_probe) {
    auto ide = co_await ide_automation_active(host, call.identity);
    if (cancel.is_cancelled()) co_return rd::fail_with(kRequestCancelled);
    if (!ide) co_return std::unexpected(ide.error());
    if (*ide) co_return rd::fail_with(rd::kRuntimeBusy);
  }
  // 6.
  if (cancel.is_cancelled()) co_return rd::fail_with(kRequestCancelled);
  // 7.
  AutomationToolCall run_call;
  run_call.identity = call.identity;
  run_call.host = host;
  run_call.method = std::string(kAutomationInvokeMethod);
  run_call.tool = call.tool;
  run_call.arguments = arguments;
  run_call.args = json::array{json::object{{"name", call.tool}, {"arguments", arguments}}};
  run_call.requirements = requirements;
  if (call.context) {
    run_call.context = *call.context;
  } else {
    run_call.context.cancellation = cancel;
  }
  // A copy: the run may outlast the backend list it came from.
  auto run = backend->run;
  auto answer = co_await run(std::move(run_call));
  co_return answer;
}

OperationOutcome tool_operation_result(DebugOutcome const& outcome) {
  if (outcome) {
    // A refused admission is an answer to the caller, not a tool that ran.
    if (auto const* object = outcome->if_object()) {
      if (auto const* accepted = object->if_contains("accepted"); accepted && accepted->is_bool() && !accepted->get_bool()) {
        return std::unexpected(OperationError::operation_failed(std::string(kResourceBusy)));
      }
    }
    return *outcome;
  }
  auto const& error = outcome.error();
  if (error.find("unknown") != std::string::npos || error.find("unconfirmed") != std::string::npos) {
    return std::unexpected(OperationError::result_unknown(error));
  }
  return std::unexpected(OperationError::operation_failed(error));
}

asio::awaitable<OperationOutcome> run_ide_tool_operation_task(std::shared_ptr<HostState> host, DebugToolCall call,
                                                              std::shared_ptr<DebugResultChannel> result,
                                                              core::CancellationToken cancel) {
  auto outcome = co_await gate_ide_tool_call(std::move(host), std::move(call), std::move(cancel));
  result->value = outcome;
  result->done.set();
  co_return tool_operation_result(outcome);
}

// ---- USB devices ----

json::value merge_usb_listings(std::expected<std::string, std::string> const& ios,
                               std::expected<std::string, std::string> const& usb) {
  json::array devices;
  json::array errors;
  auto add = [&](std::expected<std::string, std::string> const& listing, std::string_view label) {
    auto error = [&](std::string message) {
      errors.push_back(json::object{{"message", std::move(message)}, {"platform", label}});
    };
    if (!listing) return error(listing.error());
    auto parsed = platform::json::parse(*listing);
    json::object const* object = parsed ? parsed->if_object() : nullptr;
    json::value const* found_devices = object ? object->if_contains("devices") : nullptr;
    json::value const* found_errors = object ? object->if_contains("errors") : nullptr;
    if (!found_devices || !found_devices->is_array() || (found_errors && !found_errors->is_array())) {
      return error("USB_HELPER_INVALID_INVENTORY");
    }
    for (auto const& device : found_devices->get_array()) devices.push_back(device);
    if (found_errors) {
      for (auto const& item : found_errors->get_array()) errors.push_back(item);
    }
  };
  add(ios, "ios");
  add(usb, "usb");
  return json::object{{"devices", std::move(devices)}, {"errors", std::move(errors)}};
}

namespace {

asio::awaitable<std::expected<std::string, std::string>> helper_listing(
    std::shared_ptr<rd::HelperConnection> connection, usb_core::HelperOperation operation) {
  // The listings go without credits: the helper refuses a listing frame
  // that carries them.
  auto text = co_await rd::request_text(std::move(connection), operation, std::nullopt);
  if (!text) co_return std::unexpected(text.error().code);
  co_return *text;
}

}  // namespace

asio::awaitable<DebugOutcome> list_usb_devices(std::shared_ptr<HostState> host) {
  using namespace asio::experimental::awaitable_operators;
  auto helper = host->remote_debug.usb_helper;
  if (!helper) co_return rd::fail_with(rd::kUnavailable);
  auto started = co_await helper->ensure_started(host->fixed.usb_helper_path, host->shutdown.get_token());
  if (!started) co_return std::unexpected(started.error().code);
  auto connection = (*started)->connection;
  auto mux = helper_listing(connection, usb_core::HelperOperation::mux);
  auto devices = helper_listing(connection, usb_core::HelperOperation::devices);
  auto both = co_await (std::move(mux) && std::move(devices));
  co_return merge_usb_listings(std::get<0>(both), std::get<1>(both));
}

// ---- virtual device ----

std::string map_virtual_device_error(std::string_view error) {
  if (error == "DEVICE_AUTH_REQUIRED") return "PANEL_DEVICE_AUTH_REQUIRED";
  if (error == "DEVICE_SELECTION_CHANGED") return "USB_IOT_DEVICE_BINDING_MISMATCH";
  if (error == "DEVICE_ID_REQUIRED") return "PANEL_DEVICE_NOT_SELECTED";
  if (error.starts_with("DEVICE_NOT_FOUND")) return "PANEL_DEVICE_UNAVAILABLE";
  static constexpr std::string_view kPassed[] = {
      "runtime_not_ready",    "runtime_identity_mismatch", "stale_plugin_lease",    "plugin_request_timeout",
      "plugin_request_limit", "unsupported_plugin_method", "DEVICE_LIST_UNAVAILABLE"};
  if (std::find(std::begin(kPassed), std::end(kPassed), error) != std::end(kPassed)) return std::string(error);
  return "VIRTUAL_DEVICE_PLUGIN_UNAVAILABLE";
}

DebugOutcome virtual_device_answer(json::value const& answer) {
  auto const* object = answer.if_object();
  if (object) {
    if (auto const* error = object->if_contains("error"); error && error->is_string()) {
      return std::unexpected(map_virtual_device_error(error->get_string()));
    }
    if (auto const* result = object->if_contains("result"); result && result->is_object()) return *result;
  }
  return rd::fail_with("INVALID_PANEL_CONTEXT");
}

bool device_list_has(json::value const& answer, std::string_view device_id, std::optional<std::string_view> kind) {
  auto const* object = answer.if_object();
  auto const* devices = object ? object->if_contains("devices") : nullptr;
  if (!devices || !devices->is_array()) return false;
  for (auto const& device : devices->get_array()) {
    auto const* entry = device.if_object();
    if (!entry) continue;
    auto const* id = entry->if_contains("deviceId");
    if (!id || !id->is_string() || id->get_string() != device_id) continue;
    if (!kind) return true;
    // An entry without a text kind names no kind to compare.
    auto const* found_kind = entry->if_contains("kind");
    if (!found_kind || !found_kind->is_string() || found_kind->get_string() == *kind) return true;
  }
  return false;
}

}  // namespace workspace::host
