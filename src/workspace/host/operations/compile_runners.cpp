#include "workspace/host/operations/compile_runners.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "workspace/core/compiler_log.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/host/common/engine_waits.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/operations/operation_runners.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
using core::OperationError;
using core::OperationOutcome;
using protocol::ResourcePhase;

namespace {

using core::outcomes::failed;
using core::outcomes::from_code;
using core::outcomes::unknown;

//! A runtime that failed: its own error text, or "runtime_start_failed".
std::unexpected<OperationError> start_failed(core::RuntimeRecord const& record) {
  return failed(record.error.value_or("runtime_start_failed"));
}

asio::awaitable<void> send_start_command(std::shared_ptr<HostState> host, core::NodeStopRequest command) {
  // The outcome is the engine's business (the command road records it on
  // the runtime record); the runner only reads that record.
  auto outcome = co_await spawn_node_command_task(std::move(host), std::move(command), kStartCommandLimit);
  (void)outcome;
}

//! The runtime record under `key`, read in one short hold of the project.
asio::awaitable<std::optional<core::RuntimeRecord>> read_runtime(std::shared_ptr<HostState> host, std::string project,
                                                                 std::string key) {
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(std::move(project));
  auto const& runtimes = access.engine().runtimes;
  auto found = runtimes.find(key);
  if (found == runtimes.end()) co_return std::nullopt;
  co_return found->second;
}

asio::awaitable<std::optional<core::RuntimeStart>> read_configuration(std::shared_ptr<HostState> host,
                                                                      std::string project, std::string key) {
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(std::move(project));
  auto const& configurations = access.engine().runtime_configurations;
  auto found = configurations.find(key);
  if (found == configurations.end()) co_return std::nullopt;
  co_return found->second;
}

asio::awaitable<std::optional<core::RuntimeRecord>> read_live_runtime(std::shared_ptr<HostState> host,
                                                                      std::string project) {
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project);
  co_return core::live_compiler_runtime(access.engine(), project);
}

json::object runtime_result(core::RuntimeRecord const& record) { return core::runtime_json(record); }

//! What the start transaction (steps 5 to 9) decided.
struct Transaction {
  core::RuntimeRecord record;
  //! Set for a newly registered runtime only: its command is still to send.
  std::optional<core::StartedRuntime> started;
};

//! Steps 5 to 9 under one hold of the project; the first error is the answer.
platform::Result<Transaction> start_transaction(core::WorkspaceAccess& access, core::RuntimeStart const& start) {
  auto const& project = start.project_id;
  auto& engine = access.engine();
  // 5.
  auto opened = core::ensure_project_workspace(access, platform::crypto::uuid_v4);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // 6.
  auto resolved = engine.resolve_project(project);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // 7.
  if (start.request_id.empty() || start.request_id.size() > core::kMaxRequestIdBytes ||
      !core::is_accepted_compiler(start.compiler)) {
    return std::unexpected(core::core_error("invalid_request"));
  }
  // 8.
  auto current = engine.current_runtime(project);
  if (current && current->phase != ResourcePhase::stopped) {
    switch (current->phase) {
      case ResourcePhase::starting:
      case ResourcePhase::ready: {
        auto const key = protocol::execution_scope_key(current->identity);
        auto configuration = engine.runtime_configurations.find(key);
        if (configuration == engine.runtime_configurations.end()) {
          return std::unexpected(core::core_error(core::kOwnerConflictCode));
        }
        if (!configuration->second.same_configuration(start)) {
          return std::unexpected(core::core_error("state_conflict"));
        }
        return Transaction{*current, std::nullopt};
      }
      case ResourcePhase::stopping:
        return std::unexpected(core::core_error("resource_stopping"));
      case ResourcePhase::failed:
        return std::unexpected(core::core_error("watch_failed_stop_required"));
      default:
        return std::unexpected(core::core_error("cleanup_unconfirmed"));
    }
  }
  auto registered = engine.start_compiler_runtime(start);
  if (!registered) return std::unexpected(std::move(registered.error()));
  auto record = registered->record;
  return Transaction{std::move(record), std::move(*registered)};
}

//! Phase "ready" and compile status "succeeded".
bool runtime_is_succeeded(core::RuntimeRecord const& record) {
  return record.phase == ResourcePhase::ready && record.compile_status == "succeeded";
}

//! Sends the record's `Runtime` once on the submission's completion sender
//! and drops the sender; nothing without one.
void notify_started_runtime(std::shared_ptr<RuntimeSender>& completion, core::RuntimeRecord const& record) {
  if (!completion) return;
  completion->send(Runtime{record.identity, record.phase, record.compile_status, record.metadata, record.error});
  completion.reset();
}

//! Hands the "compile.start" command with the 900 s limit to the Node
//! command road in a task of its own; its outcome reaches the runners only
//! through the engine's runtime record.
void send_start_command_task(asio::any_io_executor executor, std::shared_ptr<HostState> host,
                             core::NodeStopRequest command) {
  asio::co_spawn(std::move(executor), send_start_command(std::move(host), std::move(command)), asio::detached);
}

}  // namespace

core::RuntimeStart runtime_start_of(StartRuntime const& start) {
  return core::RuntimeStart{start.project_id, start.request_id, start.compiler, start.app_id, start.lang};
}

StartRuntime start_record_of(core::RuntimeStart const& start) {
  return StartRuntime{start.project_id, start.request_id, start.compiler, start.app_id, start.lang};
}

asio::awaitable<OperationOutcome> wait_runtime_ready(std::shared_ptr<HostState> host, core::RuntimeRecord record,
                                                     core::CancellationToken token) {
  auto const clock = part_of<HostCore>(*host).clock;
  auto const deadline = clock->now() + kReadyWaitLimit;
  auto const project = record.identity.project_id;
  auto const key = protocol::execution_scope_key(record.identity);
  for (;;) {
    // 1.
    if (token.is_cancelled()) {
      auto stopped = co_await stop_runtime_now(host, project, key);
      if (!stopped) co_return std::unexpected(std::move(stopped.error()));
      co_return json::value(json::object{{"executed", true}, {"cancelled", true}});
    }
    // 2.
    auto now = co_await read_runtime(host, project, key);
    if (!now) co_return unknown("runtime_missing");
    if (now->phase == ResourcePhase::stopped || now->phase == ResourcePhase::failed) co_return start_failed(*now);
    if (now->phase == ResourcePhase::unknown) co_return unknown("runtime_outcome_unknown");
    if (runtime_is_succeeded(*now)) co_return json::value(runtime_result(*now));
    if (now->compile_status == "failed") co_return start_failed(*now);
    auto const now_time = clock->now();
    if (now_time >= deadline) co_return unknown("runtime_outcome_unknown");
    // Until the engine changes, the token fires or the next look is due.
    auto const next = std::min<platform::Clock::time_point>(deadline, now_time + kReadyRecheck);
    auto const woken = co_await wait_engine_change(part_of<HostCore>(host), token, next);
    (void)woken;
  }
}

asio::awaitable<platform::Result<core::RuntimeRecord>> begin_compiler_start(std::shared_ptr<HostState> host,
                                                                           core::RuntimeStart start) {
  std::string const project = start.project_id;
  // 1. A request id given in the parameters is never used.
  start.request_id = platform::crypto::uuid_v4();
  // 2.
  auto refused = co_await reload_catalog(part_of<HostCore>(*host));
  if (refused) co_return std::unexpected(platform::Error{refused->code, refused->status, {}});
  // 3.
  {
    auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project);
    auto found = access.engine().find_workspace(project);
    if (!found) co_return std::unexpected(std::move(found.error()));
  }
  // 4. Runs of one project are prepared one after the other.
  auto log_lock = co_await core::lock_compiler_log_for_run(part_of<HostCore>(*host).fixed.compiler_log,
                                                           part_of<HostCore>(*host).workspaces, project);
  // 5 to 9.
  std::optional<Transaction> transaction;
  {
    auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project);
    auto decided = start_transaction(access, start);
    if (!decided) co_return std::unexpected(std::move(decided.error()));
    transaction = std::move(*decided);
  }
  // 10.
  if (auto& started = transaction->started) {
    auto& command = started->command;
    // Without a log the compile still runs; the failure is on stderr.
    (void)core::prepare_compiler_run(part_of<HostCore>(*host).fixed.compiler_log, *part_of<HostCore>(*host).workspaces,
                                     command.identity, command.payload);
    auto executor = co_await asio::this_coro::executor;
    send_start_command_task(executor, host, std::move(command));
  }
  co_return std::move(transaction->record);
}

asio::awaitable<OperationOutcome> run_compile_start(std::shared_ptr<HostState> host, OperationSubmission submission,
                                                    core::CancellationToken token) {
  // 1.
  if (token.is_cancelled()) co_return json::value(json::object{{"executed", false}});
  // 2.
  auto decoded = platform::json::decode<StartRuntime>(submission.parameters);
  if (!decoded) co_return failed("invalid_request");
  auto start = runtime_start_of(*decoded);
  std::string const project = start.project_id;
  // 3.
  auto existing = co_await read_live_runtime(host, project);
  // 4.
  if (existing) {
    if (submission.kind == "compile.restart") co_return failed("state_conflict");
    if (existing->phase == ResourcePhase::ready) {
      auto const key = protocol::execution_scope_key(existing->identity);
      auto configuration = co_await read_configuration(host, project, key);
      if (!configuration || !configuration->same_configuration(start)) {
        co_return std::unexpected(OperationError{"state_conflict", std::string(kConfigurationDiffers)});
      }
      if (runtime_is_succeeded(*existing)) {
        notify_started_runtime(submission.completion, *existing);
        auto result = runtime_result(*existing);
        result["executed"] = false;
        co_return json::value(std::move(result));
      }
    }
    if (existing->phase == ResourcePhase::failed) co_return start_failed(*existing);
    if (existing->phase == ResourcePhase::unknown) co_return unknown("runtime_outcome_unknown");
    if (existing->compile_status == "failed") co_return start_failed(*existing);
    co_return failed("runtime_busy");
  }
  // 5.
  auto begun = co_await begin_compiler_start(host, std::move(start));
  if (!begun) co_return from_code(begun.error().code);
  // 6.
  notify_started_runtime(submission.completion, *begun);
  // 7.
  auto outcome = co_await wait_runtime_ready(host, *begun, token);
  co_return outcome;
}

asio::awaitable<OperationOutcome> run_compile_restart(std::shared_ptr<HostState> host, OperationSubmission submission,
                                                      core::CancellationToken token) {
  // 1.
  if (!submission.target) co_return failed("invalid_request");
  auto const target = *submission.target;
  // 2.
  auto decoded = platform::json::decode<StartRuntime>(submission.parameters);
  if (!decoded) co_return failed("invalid_request");
  // 3.
  if (submission.project_id.value_or("") != target.project_id || decoded->project_id != target.project_id) {
    co_return failed("runtime_identity_mismatch");
  }
  // 4.
  auto const key = protocol::execution_scope_key(target);
  auto current = co_await read_runtime(host, target.project_id, key);
  if (current && current->phase == ResourcePhase::stopped) current.reset();
  if (!current || current->identity != target) co_return failed("stale_target");
  // 5.
  auto stopped = co_await stop_runtime_now(host, target.project_id, key);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  auto outcome = co_await run_compile_start(std::move(host), std::move(submission), std::move(token));
  co_return outcome;
}

}  // namespace workspace::host
