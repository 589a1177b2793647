// The handler of "ide.runtime.run" on a remote runtime: lookup, checks,
// readiness, and the lease and fence admission around the engine.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "workspace/host/remote_debug/runtime/runtime_automation.hpp"
#include "workspace/host/remote_debug/runtime/runtime_reference.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using RunOutcome = std::expected<json::value, std::string>;

RunOutcome refuse(std::string_view code) { return std::unexpected(std::string(code)); }

std::optional<std::string> text_of(json::object const& object, std::string_view name) {
  auto const* value = object.if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

template <std::size_t N>
bool named_in(std::string_view name, std::string_view const (&names)[N]) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

constexpr std::string_view kOperations[] = {
    "domSnapshot",     "evaluate",       "screenshot",    "reload",          "input.gesture",
    "input.pointer",   "input.touch",    "input.key",     "input.text",      "events.enable",
    "events.bind",     "events.read",    "scripts.add",   "scripts.remove",  "coverage.enable",
    "coverage.start",  "coverage.take",  "coverage.stop", "test.begin",      "test.end",
    "test.heartbeat",  "status"};
//! Run beside a mutation, outside the fence.
constexpr std::string_view kReadOnly[] = {"events.read", "events.enable", "status", "test.heartbeat"};
//! Need no ready runtime: a test must be able to end on a phone gone away.
constexpr std::string_view kWithoutReadiness[] = {"test.end", "test.heartbeat", "scripts.remove"};
constexpr std::string_view kRemoteKinds[] = {"usb", "lan", "mqtt"};

//! Clears the busy flag this call set, however the call ends.
struct BusyMark {
  std::shared_ptr<RuntimeRecord> record;
  BusyMark() = default;
  BusyMark(BusyMark const&) = delete;
  BusyMark& operator=(BusyMark const&) = delete;
  ~BusyMark() { clear(); }
  void set(std::shared_ptr<RuntimeRecord> marked) {
    record = std::move(marked);
    record->lane.busy = true;
  }
  void clear() {
    if (auto marked = std::exchange(record, nullptr)) marked->lane.busy = false;
  }
};

//! Whether the target cannot take the operation at all.
bool refused_for_target(std::string_view operation, json::object const& reference, std::string_view target) {
  bool const input = operation.starts_with("input.");
  if (target == "service" && (operation == "screenshot" || input)) return true;
  if (!is_native_runtime(reference)) return false;
  if (operation == "evaluate" || input || operation.starts_with("coverage.") || operation.starts_with("scripts.")) {
    return true;
  }
  return operation == "screenshot" &&
         cdp_capability_state(reference, "Page.captureScreenshot") != CapabilityState::yes;
}

}  // namespace

std::expected<LiveRuntime, std::string> find_request_runtime(RemoteDebugControl const& control,
                                                             protocol::RuntimeIdentity const& identity) {
  if (control.stopping) return std::unexpected(std::string(kDebugHostStopping));
  auto const project = control.projects.find(identity.project_id);
  if (project == control.projects.end()) return std::unexpected(std::string(kDebugClosed));
  auto const found = project->second->records.find(runtime_key(identity));
  if (found == project->second->records.end() || found->second->identity != identity) {
    return std::unexpected(std::string(kDebugClosed));
  }
  auto const& record = found->second;
  if (record->retired) return std::unexpected(std::string(kStaleRuntime));
  auto session = record->session;
  if (!session || session->closing || session->closed()) return std::unexpected(std::string(kDebugClosed));
  if (record->revoked || record->lane.closed) return std::unexpected(std::string(kRuntimeClosed));
  return LiveRuntime{record, std::move(session)};
}

asio::awaitable<RunOutcome> run_ide_runtime_tool(RemoteDebugControl& control, protocol::RuntimeIdentity identity,
                                                 json::object arguments, RuntimeRunSeams seams) {
  auto const* runtime = arguments.if_contains("runtime");
  if (runtime == nullptr || !runtime->is_object()) co_return refuse(kInvalidRuntimeReference);
  json::object reference = runtime->get_object();
  auto const kind = text_of(reference, "kind");
  if (!kind || !named_in(*kind, kRemoteKinds)) co_return refuse(kInvalidRuntimeReference);
  auto const operation = text_of(arguments, "operation").value_or("");

  // 1. The runtime, its session and handle.
  auto live = find_request_runtime(control, identity);
  if (!live) co_return refuse(live.error());
  auto handle = seams.handle_of ? seams.handle_of(live->session) : nullptr;
  if (!handle) co_return refuse(kDebugClosed);
  auto const record = live->record;

  // 2. Only the live reference acts.
  auto const target = text_of(reference, "target");
  if (!target) co_return refuse(kInvalidRuntimeReference);
  auto verifying = verify_runtime_reference(*handle, reference);
  if (auto verified = co_await std::move(verifying); !verified) co_return refuse(verified.error());

  // 3. Input, time-out and lease id.
  json::object input;
  if (auto* given = arguments.if_contains("input")) {
    if (!given->is_object()) co_return refuse("INVALID_AUTOMATION_ARGUMENTS");
    // Taken, not copied: a gesture's input holds up to 256 steps.
    input = std::move(given->get_object());
  }
  auto timeout = kDefaultRuntimeRunTimeout;
  if (auto const* given = arguments.if_contains("timeoutMs")) {
    std::optional<std::int64_t> whole;
    if (given->is_int64()) whole = given->get_int64();
    if (given->is_uint64() && given->get_uint64() <= static_cast<std::uint64_t>(kLongestRuntimeRunTimeout.count())) {
      whole = static_cast<std::int64_t>(given->get_uint64());
    }
    if (!whole || *whole < 1 || *whole > kLongestRuntimeRunTimeout.count()) co_return refuse("INVALID_TIMEOUT");
    timeout = std::chrono::milliseconds(*whole);
  }
  std::optional<std::string> lease_id;
  if (auto const* given = arguments.if_contains("leaseId"); given != nullptr && !given->is_null()) {
    if (!given->is_string()) co_return refuse("INVALID_AUTOMATION_ARGUMENTS");
    lease_id = std::string(given->get_string());
  }

  // 4. What the target cannot take.
  if (!named_in(operation, kOperations) || refused_for_target(operation, reference, *target)) {
    co_return refuse("RUNTIME_OPERATION_UNSUPPORTED");
  }

  // 5. Readiness.
  if (!named_in(operation, kWithoutReadiness)) {
    if (!seams.wait_ready) co_return refuse(kDebugClosed);
    json::object params{{"target", *target}, {"timeoutMs", timeout.count()}};
    auto waiting = seams.wait_ready(live->session, std::move(params));
    auto ready = co_await std::move(waiting);
    if (!ready) co_return refuse(ready.error());
  }

  // 6. Lease and fence admission.
  bool const read_only = named_in(operation, kReadOnly);
  bool const mutating = !read_only && operation != "test.end";
  std::optional<WriteFenceGuard> guard;
  if (mutating) {
    json::value fence_caller(reference);
    fence_caller.as_object()["connectionGeneration"] = handle->connection_generation();
    auto taken = acquire_write_fence(record->fence, operation, fence_caller);
    if (!taken) co_return refuse(taken.error());
    guard.emplace(std::move(*taken));
  }
  auto& lane = record->lane;
  lane.expire(control.clock->now());
  if (lane.closed) co_return refuse(kRuntimeClosed);
  if (seams.cancelled && seams.cancelled()) co_return refuse("request_cancelled");
  bool const holds_lease = lane.active && lease_id && lane.active->lease_id == *lease_id;
  if (mutating && (lane.busy || (lane.active && !holds_lease))) co_return refuse(kRuntimeBusy);
  if (lease_id && !holds_lease) {
    if (lane.last_ended && lane.last_ended->first == *lease_id) {
      if (operation == "test.heartbeat") {
        co_return json::value(json::object{
            {"cleanupStatus", "released"}, {"reason", lane.last_ended->second}, {"testing", false}});
      }
      if (operation == "test.end") co_return json::value(json::object{{"released", true}});
    }
    co_return refuse("INVALID_TEST_LEASE");
  }
  BusyMark busy;
  if (mutating) {
    if (holds_lease) lane.active->deadline = control.clock->now() + kTestLeaseLife;
    busy.set(record);
  }

  RuntimeOperationRequest request;
  request.operation = operation;
  request.reference = std::move(reference);
  request.input = std::move(input);
  request.timeout = timeout;
  request.lease_id = lease_id;
  request.handle = handle;
  request.closing = live->session->token.get_token();
  request.slot = record;
  request.clock = control.clock;
  if (guard) request.context = guard->context();
  auto running = run_runtime_operation(std::move(request));
  auto outcome = co_await std::move(running);

  // 7. After the engine.
  busy.clear();
  if (outcome && operation == "test.end" && lease_id) {
    lane.active.reset();
    lane.last_ended = std::make_pair(*lease_id, std::string("ended"));
  }
  if (mutating) lane.expire(control.clock->now());
  if (guard) guard->release();
  if (!outcome) {
    if (auto unknown = record->fence->unknown_error()) co_return refuse(*unknown);
  }
  co_return outcome;
}

}  // namespace workspace::host::remote_debug
