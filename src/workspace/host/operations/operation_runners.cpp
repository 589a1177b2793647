#include "workspace/host/operations/operation_runners.hpp"
#include "platform/race.hpp"
#include "workspace/host/operations/stop_plan_execution.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <utility>
#include <variant>
#include <vector>

#include "platform/crypto.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/host/operations/compile_runners.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/plugins/plugin_runtime.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
using core::OperationError;
using core::OperationOutcome;

namespace {

using core::outcomes::failed;
using core::outcomes::from_code;
using core::outcomes::unknown;

//! Whether a remote close failure text leaves the outcome open.
bool is_unknown_close_error(std::string const& message) {
  return message.find("UNKNOWN") != std::string::npos || message.find("UNAVAILABLE") != std::string::npos ||
         message.find("TIMEOUT") != std::string::npos || message == "outcome_unknown";
}

bool has_unknown_resource(core::StopResult const& reading) {
  for (auto const& r : reading.resources) {
    if (r.phase == protocol::ResourcePhase::unknown) return true;
  }
  return false;
}

asio::awaitable<OperationOutcome> run_remote_close(std::shared_ptr<HostState> host, OperationSubmission submission,
                                                   core::OperationContext context) {
  if (!submission.target) co_return failed("invalid_request");
  auto const target = *submission.target;
  auto const key = protocol::execution_scope_key(target);
  // 1, 2.
  std::optional<protocol::RuntimeIdentity> stopped;
  {
    auto access = co_await host->workspaces->workspace_for_project(target.project_id);
    auto const& runtimes = access.engine().runtimes;
    if (auto found = runtimes.find(key);
        found != runtimes.end() && found->second.phase == protocol::ResourcePhase::stopped) {
      stopped = found->second.identity;
    }
  }
  if (stopped) {
    auto receiver = co_await run_runtime_cleanup(host, *stopped);
    auto const deadline = host->clock->now() + kRuntimeCleanupWaitLimit;
    auto failure = co_await await_runtime_cleanup(host->clock, std::move(receiver), deadline);
    if (failure) co_return unknown("runtime_cleanup_unconfirmed");
    co_return json::value(json::object{{"closed", true}, {"status", "Closed"}, {"executed", false}});
  }
  // 3.
  RuntimeMethodRequest request{platform::crypto::uuid_v4(), std::string(kRemoteCloseMethod), json::array()};
  auto answer =
      co_await spawn_operation_scoped_task(host, std::move(context), key, std::move(request), kRemoteCloseLimit);
  if (!answer) co_return from_code(answer.error().code);
  // 4.
  auto const* reply = answer->if_object();
  if (reply != nullptr) {
    if (auto const* error = reply->if_contains("error")) {
      std::string message = error->is_string() ? std::string(error->get_string()) : "remote_close_failed";
      if (is_unknown_close_error(message)) co_return unknown(std::move(message));
      co_return failed(std::move(message));
    }
  }
  // 5.
  json::value result = nullptr;
  if (reply != nullptr) {
    if (auto const* member = reply->if_contains("result")) result = *member;
  }
  bool confirmed = false;
  if (auto const* object = result.if_object()) {
    auto const* closed = object->if_contains("closed");
    auto const* status = object->if_contains("status");
    confirmed = (closed != nullptr && closed->is_bool() && closed->get_bool()) ||
                (status != nullptr && status->is_string() && status->get_string() == "Closed");
  }
  if (!confirmed) co_return unknown("remote_close_not_confirmed");
  co_return result;
}

//! The plugin command with a cancellation token of the runner's own, which
//! it never cancels: a start already on its way is seen through, and the
//! runner stops what it started if its operation was cancelled meanwhile.
asio::awaitable<PluginCommandReply> send_plugin_command(std::shared_ptr<HostState> host, std::string project_id,
                                                        std::string plugin_id, std::string command,
                                                        json::value payload) {
  PluginRequest request{{}, std::move(command), std::move(payload)};
  core::CancellationToken own;
  auto run = co_await run_plugin_command(host, std::move(project_id), std::move(plugin_id), std::move(request), own);
  PluginCommandReply reply{std::move(run.identity), json::object{}, run.started};
  if (!run.answer) {
    reply.reply = json::object{{"error", std::move(run.answer.error())}};
  } else if (auto* object = run.answer->if_object()) {
    reply.reply = std::move(*object);
  } else {
    reply.reply = json::object{{"result", std::move(*run.answer)}};
  }
  co_return reply;
}

asio::awaitable<OperationOutcome> run_plugin(std::shared_ptr<HostState> host, OperationSubmission submission,
                                             core::CancellationToken token) {
  std::string const project = submission.project_id.value_or("");
  std::string const plugin = submission.plugin_id.value_or("");
  // 1, 2.
  std::string const command =
      submission.kind == "plugin.restart" ? std::string("start") : submission.kind.substr(std::string("plugin.").size());
  if (command == "stop" || token.is_cancelled()) co_return json::value(json::object{{"executed", false}});
  // 3.
  std::optional<json::value> ready;
  {
    auto access = co_await host->workspaces->workspace_for_project(project);
    for (auto const& [key, record] : access.engine().plugin_runtimes) {
      if (record.identity.project_id == project && record.plugin_id == plugin &&
          record.phase == protocol::ResourcePhase::ready) {
        ready = record.metadata;
        break;
      }
    }
  }
  if (ready) co_return json::value(json::object{{"executed", false}, {"result", std::move(*ready)}});
  // 4.
  json::value payload = json::object();
  if (auto const* parameters = submission.parameters.if_object()) {
    if (auto const* given = parameters->if_contains("payload")) payload = *given;
  }
  auto sent = co_await send_plugin_command(host, project, plugin, command, std::move(payload));
  // 5. A start that was cancelled on its way is undone, then reported.
  if (token.is_cancelled() && command == "start" && sent.started && sent.identity) {
    auto const key = protocol::execution_scope_key(*sent.identity);
    bool running = false;
    {
      auto access = co_await host->workspaces->workspace_for_project(project);
      auto const& table = access.engine().plugin_runtimes;
      if (auto found = table.find(key); found != table.end()) {
        running = found->second.identity == *sent.identity && found->second.phase != protocol::ResourcePhase::stopped;
      }
    }
    if (running) {
      auto stopped = co_await stop_runtime_now(host, project, key);
      if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    }
  }
  // 6.
  if (sent.reply.contains("error")) co_return failed(json::serialize(sent.reply));
  co_return json::value(std::move(sent.reply));
}

asio::awaitable<OperationOutcome> run_compile(std::shared_ptr<HostState> host, OperationSubmission submission,
                                              core::CancellationToken token) {
  bool const restart = submission.kind == "compile.restart";
  auto const& runner = restart ? host->operation_stand_ins.compile_restart : host->operation_stand_ins.compile_start;
  if (runner) {
    auto outcome = co_await runner(host, std::move(submission), std::move(token));
    co_return outcome;
  }
  if (restart) {
    auto outcome = co_await run_compile_restart(host, std::move(submission), std::move(token));
    co_return outcome;
  }
  auto outcome = co_await run_compile_start(host, std::move(submission), std::move(token));
  co_return outcome;
}

}  // namespace

core::Engine& plan_engine(core::PlanAccess& access) {
  if (auto* project = std::get_if<0>(&access)) return project->engine();
  return std::get<1>(access).engine();
}

void release_plan_access(core::PlanAccess& access) {
  if (auto* project = std::get_if<0>(&access)) {
    project->release();
  } else {
    std::get<1>(access).release();
  }
}

platform::Result<protocol::ResourceKind> plugin_feature_claim(std::string_view plugin_id) {
  if (plugin_id == protocol::kVirtualDevicePlugin) return protocol::ResourceKind::virtualDevice;
  if (plugin_id == protocol::kMultilingualPlugin) return protocol::ResourceKind::language;
  return platform::fail(std::string("plugin_not_allowed"), 400);
}

OperationOutcome plugin_start_result(OperationOutcome const& outcome) {
  if (!outcome) return outcome;
  if (auto const* object = outcome->if_object()) {
    if (auto const* result = object->if_contains("result")) return *result;
  }
  return failed("INVALID_PLUGIN_START_RESULT");
}

asio::awaitable<platform::Result<core::StopResult>> execute_stop_plan_for_operation(std::shared_ptr<HostState> host,
                                                                                     std::string plan_id) {
  auto execution = co_await execute_stop_plan(std::move(host), std::move(plan_id));
  if (!execution) co_return platform::fail(execution.error().code, execution.error().status);
  co_return std::move(execution->reading);
}

asio::awaitable<OperationOutcome> await_stop_plan(std::shared_ptr<HostState> host, std::string plan_id) {
  // 1.
  auto execution = co_await execute_stop_plan_for_operation(host, plan_id);
  if (!execution) co_return from_code(execution.error().code);
  bool const executed = !execution->resources.empty();
  auto const clock = host->clock;
  auto const deadline = clock->now() + kStopWaitLimit;
  // 2.
  for (;;) {
    auto access = co_await host->workspaces->access_for_plan(plan_id);
    auto const& engine = plan_engine(access);
    auto reading = engine.stop_plan_phase(plan_id);
    bool const live = engine.stop_plan_live(plan_id);
    release_plan_access(access);
    if (!reading) co_return unknown(reading.error().code);
    if (!live && reading->phase == "completed") {
      auto result = json::value_from(*reading);
      result.as_object()["executed"] = executed;
      co_return result;
    }
    if (!live && reading->phase == "failed") {
      if (has_unknown_resource(*reading)) co_return unknown("stop_outcome_unknown");
      co_return failed("stop_failed");
    }
    if (clock->now() >= deadline) co_return unknown("stop_outcome_unknown");
    co_await clock->wait_for(kStopPollInterval);
  }
}

asio::awaitable<OperationOutcome> stop_runtime_now(std::shared_ptr<HostState> host, std::string project_id,
                                                   std::string runtime_key) {
  auto access = co_await host->workspaces->workspace_for_project(project_id);
  auto plan = access.engine().create_stop_plan(project_id, std::vector<std::string>{runtime_key});
  access.release();
  if (!plan) co_return failed(plan.error().code);
  auto outcome = co_await await_stop_plan(host, plan->plan_id);
  co_return outcome;
}

asio::awaitable<std::optional<std::string>> await_runtime_cleanup(std::shared_ptr<platform::Clock> clock,
                                                                  RuntimeCleanupReceiver receiver,
                                                                  platform::Clock::time_point deadline) {
  while (!receiver->settled()) {
    if (clock->now() >= deadline) co_return std::string("runtime_cleanup_unconfirmed");
    auto woken = receiver->changed.wait();
    auto due = clock->wait_until(deadline);
    (void)co_await platform::race(std::move(woken), std::move(due));
  }
  auto result = co_await wait_runtime_cleanup_result(std::move(receiver));
  co_return result;
}

asio::awaitable<OperationOutcome> run_operation(std::shared_ptr<HostState> host, OperationSubmission submission,
                                                core::OperationContext context) {
  auto const token = context.cancellation.value_or(core::CancellationToken());
  // 1.
  if (submission.kind == "remote.close") {
    auto outcome = co_await run_remote_close(host, std::move(submission), std::move(context));
    co_return outcome;
  }
  // 2.
  if (submission.plan_id) {
    auto outcome = co_await await_stop_plan(host, *submission.plan_id);
    if (submission.kind != "plugin.restart" || !outcome) co_return outcome;
  }
  // 3.
  if (submission.kind.starts_with("plugin.")) {
    auto outcome = co_await run_plugin(host, std::move(submission), token);
    co_return outcome;
  }
  // 4, 5.
  auto outcome = co_await run_compile(host, std::move(submission), token);
  co_return outcome;
}

asio::awaitable<OperationOutcome> run_plugin_start_task(std::shared_ptr<HostState> host, std::string project_id,
                                                        std::string plugin_id, core::OperationContext context) {
  OperationSubmission submission;
  submission.kind = "plugin.start";
  submission.project_id = std::move(project_id);
  submission.plugin_id = std::move(plugin_id);
  submission.parameters = json::object();
  submission.automation = true;
  auto outcome = co_await run_operation(std::move(host), std::move(submission), std::move(context));
  co_return outcome;
}

// `spawn_node_command_task` is the node road's (node_commands.cpp).

}  // namespace workspace::host
