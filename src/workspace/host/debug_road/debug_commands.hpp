// The road of every remote-debug command and query of siteward: the
// operation handler (`handle_debug_operation`: checks, the request table,
// admission as an operation when the command changes something), the
// execution shell (`run_debug_command`: one command body task per runtime
// and request id), the command router with its queries, forwarded commands
// and "debug.close", and the runtime gates that debug commands and IDE tool
// calls pass.
//
// The operation context has no task-local slot here: a request carries the
// caller's context, and the write context of a runtime call travels as an
// argument of the session's method executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_lock.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/host/automation/automation_tools.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct HostState;
using remote_debug::DebugOutcome;

inline constexpr std::string_view kInvalidDebugRequest = "INVALID_DEBUG_REQUEST";
inline constexpr std::string_view kInvalidDebugArguments = "INVALID_DEBUG_ARGUMENTS";
inline constexpr std::string_view kUnsupportedDebugMethod = "UNSUPPORTED_DEBUG_METHOD";
inline constexpr std::string_view kInvalidDebugAdmission = "INVALID_DEBUG_ADMISSION";
inline constexpr std::string_view kDebugCancelled = "REMOTE_DEBUG_CANCELLED";
inline constexpr std::string_view kCleanupUnknownPrefix = "REMOTE_DEBUG_CLEANUP_UNKNOWN:";
inline constexpr std::string_view kResourceBusy = "resource_busy";
inline constexpr std::string_view kRuntimeNotFound = "RUNTIME_NOT_FOUND";
inline constexpr std::string_view kCompileNotReady = "compile_not_ready";
inline constexpr std::string_view kRuntimeStatusUnavailable = "RUNTIME_STATUS_UNAVAILABLE";
inline constexpr std::string_view kInvalidAutomation = "INVALID_AUTOMATION";
inline constexpr std::string_view kRequestCancelled = "request_cancelled";

//! One debug command or query.
struct DebugRequest {
  std::string request_id;
  std::string kind;
  boost::json::value args;
  protocol::RuntimeIdentity identity;
  std::shared_ptr<HostState> host;
  //! The operation the caller runs inside, if any.
  std::optional<core::OperationContext> context;
};

//! The argument rule of `kind`; "INVALID_DEBUG_ARGUMENTS" on a breach.
std::expected<void, std::string> check_debug_arguments(std::string_view kind, boost::json::value const& args);
//! The feature claims of `kind`, in table order (empty for queries).
std::vector<core::ResourceClaim> debug_claims(std::string_view kind);
//! The operation kind recorded for `kind` ("remote.close" for "debug.close").
std::string debug_operation_kind(std::string_view kind);

//! The handler of every debug command and query; never raises.
boost::asio::awaitable<DebugOutcome> handle_debug_operation(DebugRequest request);

//! The execution shell; `registration` when the handler registered already.
boost::asio::awaitable<DebugOutcome> run_debug_command(DebugRequest request,
                                                       std::optional<remote_debug::Registration> registration);

//! The hand-over from the handler to its operation task: the go signal
//! carries the registration; dropping the sender without one aborts the task.
struct DebugGoSignal {
  std::optional<remote_debug::Registration> registration;
  platform::Latch fired;
};
class DebugGoSender {
 public:
  explicit DebugGoSender(std::shared_ptr<DebugGoSignal> signal) : signal_(std::move(signal)) {}
  DebugGoSender(DebugGoSender&& other) noexcept : signal_(std::move(other.signal_)) {}
  DebugGoSender(DebugGoSender const&) = delete;
  DebugGoSender& operator=(DebugGoSender const&) = delete;
  DebugGoSender& operator=(DebugGoSender&&) = delete;
  ~DebugGoSender() { send(std::nullopt); }
  void send(std::optional<remote_debug::Registration> registration);

 private:
  std::shared_ptr<DebugGoSignal> signal_;
};
//! The one-shot result channel back to the handler; the task's end without
//! a value leaves `value` empty.
struct DebugResultChannel {
  std::optional<DebugOutcome> value;
  platform::Latch done;
};

//! The body of an admitted debug operation.
boost::asio::awaitable<core::OperationOutcome> run_debug_operation_task(DebugRequest request,
                                                                       std::shared_ptr<DebugGoSignal> go,
                                                                       std::shared_ptr<DebugResultChannel> result,
                                                                       core::OperationContext context);

//! A command's outcome as its operation's result.
core::OperationOutcome debug_operation_result(DebugOutcome const& outcome, bool operation_cancelled);

//! The command router: one command on its record, with the request
//! generation of its registration.
boost::asio::awaitable<DebugOutcome> route_debug_command(DebugRequest request,
                                                         std::shared_ptr<remote_debug::RuntimeRecord> record,
                                                         std::uint64_t generation);

//! The error code a "debug.start.failed" timing event reports.
std::string timing_error_code(std::string_view error);

// ---- runtime gates ----

//! The runtime claim of one call on `record`: the control's own claim of a
//! live session's runtime, or, while the record has no live session (a start
//! under way, a session that ended), the record's lane marked busy for the
//! call unless another call holds it. Other refusals of `acquire_runtime`
//! pass through.
std::expected<remote_debug::RemoteDebugControl::RuntimeClaim, std::string> claim_runtime_for_call(
    remote_debug::RemoteDebugControl& control, std::shared_ptr<remote_debug::RuntimeRecord> const& record,
    protocol::RuntimeIdentity const& identity);

//! What a runtime method that changes the runtime (the reloads, the virtual
//! device's selection, the production build) holds while it runs, so that it
//! cannot cut into a debug start, a debug session's command or an automation
//! call on the same runtime.
struct RuntimeMethodHold {
  std::optional<platform::AsyncSemaphore::Permit> permit;
  std::optional<remote_debug::RemoteDebugControl::RuntimeClaim> claim;
};

//! Takes the record's debug permit (when `take_permit`; "resource_busy" when
//! it is held) and then the runtime claim (`claim_runtime_for_call`). A
//! runtime that has no remote-debug record holds nothing and is not refused:
//! no start, session or control call can be using it, and a record is not
//! made for a call that only reloads.
std::expected<RuntimeMethodHold, std::string> hold_runtime_for_method(HostState& host, protocol::RuntimeIdentity const& identity,
                                                                      bool take_permit);

//! The record's debug permit, taken without waiting: "resource_busy".
std::expected<platform::AsyncSemaphore::Permit, std::string> take_debug_permit(HostState& host,
                                                                              protocol::RuntimeIdentity const& identity);
//! Whether the IDE's own automation drives the runtime.
boost::asio::awaitable<std::expected<bool, std::string>> ide_automation_active(std::shared_ptr<HostState> host,
                                                                              protocol::RuntimeIdentity identity);
//! An IDE tool call at the gates: its backend is the first group of
//! `backends` that handles the tool (automation_tools.hpp: one backend
//! type); its claims are `automation_tool_claims`.
struct DebugToolCall {
  std::string tool;
  boost::json::value args;
  protocol::RuntimeIdentity identity;
  std::vector<AutomationToolGroup> backends;
  std::optional<core::OperationContext> context;
};
//! The gates of an IDE tool call, each by its backend's flag for the call
//! (a ready compiled runtime, the debug permit, the runtime claim, the
//! automation probe), then the backend's run under the call's context
//! (without one: a context carrying `cancel`).
boost::asio::awaitable<DebugOutcome> gate_ide_tool_call(std::shared_ptr<HostState> host, DebugToolCall call,
                                                        core::CancellationToken cancel);
//! The body of the operation that runs a tool call; the caller's copy goes
//! into `result`.
boost::asio::awaitable<core::OperationOutcome> run_ide_tool_operation_task(std::shared_ptr<HostState> host,
                                                                          DebugToolCall call,
                                                                          std::shared_ptr<DebugResultChannel> result,
                                                                          core::CancellationToken cancel);
//! A tool call's outcome as its operation's result (a refused admission
//! answer fails with "resource_busy").
core::OperationOutcome tool_operation_result(DebugOutcome const& outcome);

// ---- USB and virtual device ----

//! The answer of "debug.listUsbDevices".
boost::asio::awaitable<DebugOutcome> list_usb_devices(std::shared_ptr<HostState> host);
//! Merges the two helper listings (iOS first) into the device list answer.
boost::json::value merge_usb_listings(std::expected<std::string, std::string> const& ios,
                                      std::expected<std::string, std::string> const& usb);
//! A virtual device plugin's answer as the device context or its error code.
DebugOutcome virtual_device_answer(boost::json::value const& answer);
std::string map_virtual_device_error(std::string_view error);
bool device_list_has(boost::json::value const& answer, std::string_view device_id,
                     std::optional<std::string_view> kind = std::nullopt);

}  // namespace workspace::host
