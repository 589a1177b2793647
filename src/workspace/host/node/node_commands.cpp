#include "workspace/host/node/node_commands.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <utility>
#include <variant>

#include "platform/crypto.hpp"
#include "platform/race.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/node/node_events.hpp"
#include "workspace/host/node/node_service.hpp"
#include "workspace/host/operations/operation_runners.hpp"
#include "workspace/protocol/errors.hpp"
#include "workspace/protocol/node_stream.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace mt = module_transport;
using protocol::ResourcePhase;

namespace {

asio::awaitable<platform::Result<mt::MainResponse>> send_over(mt::MainClient client, mt::MainHttpRequest request) {
  auto response = co_await client.send(std::move(request));
  co_return response;
}

std::optional<NodeSender> slot_sender(NodeConnectionSlot const& slot) {
  if (slot.send) return slot.send;
  if (!slot.client || slot.client->is_closed()) return std::nullopt;
  return NodeSender([client = *slot.client](mt::MainHttpRequest request) {
    return send_over(client, std::move(request));
  });
}

asio::awaitable<void> wait_slot_change(HostState& host) { co_await host.node_control_ready.woken.wait(); }

//! Posts the command and reads the whole answer under `limit` bytes; none
//! when the exchange fails or the answer is no one-member object.
asio::awaitable<std::optional<json::object>> exchange_command(NodeSender sender, mt::MainHttpRequest request,
                                                              std::size_t limit) {
  auto response = co_await sender(std::move(request));
  if (!response) co_return std::nullopt;
  std::string body;
  auto source = response->body;
  while (source) {
    auto piece = co_await source->next();
    if (!piece) co_return std::nullopt;
    if (!*piece) break;
    if (body.size() + (*piece)->size() > limit) co_return std::nullopt;
    body += **piece;
  }
  co_return protocol::read_command_answer(response->status, body);
}

//! A header value: no CR, LF or NUL.
bool is_header_value(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) == value.npos; }

json::object failure_object(std::string_view code) { return json::object{{"error", code}}; }

bool carries_error(NodeCommandOutcome const& outcome) {
  if (!outcome) return true;
  auto const* error = outcome->if_contains("error");
  return error != nullptr && error->is_string();
}

bool carries_result(NodeCommandOutcome const& outcome) { return outcome && outcome->contains("result"); }

bool is_start_kind(std::string_view kind) { return kind == "compile.start" || kind == "plugin.start"; }

//! The code a failed open turns into for the caller.
std::string open_failure_code(std::string const& code) {
  if (code == "resource_limit" || code == "node_unavailable" || code == "event_stream_timeout") return code;
  if (code == "cancelled" || code == "shutdown") return "host_stopping";
  return "event_stream_lost";
}

//! Step 7.5: the engine records the outcome (and, where a compiler run
//! ended, the runtime cleanup starts). The engine's error, if any.
asio::awaitable<std::optional<std::string>> record_outcome(std::shared_ptr<HostState> host, NodeCommand command,
                                                           json::object outcome) {
  auto const key = protocol::execution_scope_key(command.identity);
  bool run_cleanup = false;
  std::optional<std::string> error;
  {
    auto access = co_await host->workspaces->workspace_for_project(command.identity.project_id);
    auto& engine = access.engine();
    auto const before = engine.runtimes.find(key);
    bool const had_identity = before != engine.runtimes.end() && before->second.identity == command.identity;
    bool const plugin_was_live = core::plugin_generation_live(engine, command.identity);
    error = engine.complete_node_command(command, outcome);
    // A plugin command whose result ended the plugin's generation.
    if (plugin_was_live && !core::plugin_generation_live(engine, command.identity)) run_cleanup = true;
    auto const after = engine.runtimes.find(key);
    bool const outcome_error = outcome.contains("error");
    bool const compile = command.kind == "compile.start" || command.kind == "compile.stop";
    if (had_identity && compile && (outcome_error || command.kind == "compile.stop")) {
      if (after != engine.runtimes.end()) {
        auto const phase = after->second.phase;
        run_cleanup = phase == ResourcePhase::stopped || phase == ResourcePhase::failed ||
                      phase == ResourcePhase::unknown;
      } else {
        run_cleanup = command.kind == "compile.stop" && !outcome_error;
      }
    }
  }
  if (run_cleanup) {
    // The command waits only until the cleanup's fence is up, not for its result.
    auto receiver = co_await run_runtime_cleanup(host, command.identity);
    (void)receiver;
  }
  co_return error;
}

//! Step 2.4: a command refused before sending: no entry left behind, the
//! failure recorded, its code the result.
asio::awaitable<NodeCommandOutcome> refuse_early(std::shared_ptr<HostState> host, NodeCommand command,
                                                 std::string module, std::string code) {
  remove_execution_entry(*host, command.identity, module);
  auto recorded = co_await record_outcome(host, std::move(command), failure_object(code));
  (void)recorded;
  co_return std::unexpected(std::move(code));
}

//! The project node state for a command's identity.
std::shared_ptr<ProjectNodeEvents> project_of(HostState& host, protocol::RuntimeIdentity const& identity) {
  return host.node_events.project(identity.project_id);
}

}  // namespace

std::optional<NodeSender> node_transport(HostState& host, bool control) {
  return slot_sender(control ? host.node_control_slot : host.node_http_slot);
}

asio::awaitable<std::optional<NodeSender>> wait_control_transport(std::shared_ptr<HostState> host,
                                                                  std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto sender = node_transport(*host, true)) co_return sender;
    if (host->shutting_down || host->clock->now() >= deadline) co_return std::nullopt;
    auto changed = wait_slot_change(*host);
    auto expired = host->clock->wait_until(deadline);
    (void)co_await platform::race(std::move(changed), std::move(expired));
  }
}

asio::awaitable<NodeCommandOutcome> send_node_command(std::shared_ptr<HostState> host, NodeCommand command,
                                                      std::chrono::seconds limit) {
  // 1.
  auto const module = protocol::command_module(command.kind, command.payload);
  bool const stop = protocol::is_stop_command_kind(command.kind);
  auto const key = protocol::execution_scope_key(command.identity);
  // 2.
  if (module && !stop) {
    auto project = project_of(*host, command.identity);
    ExecutionKey const entry_key{key, *module};
    std::shared_ptr<ExecutionEntry> entry;
    if (auto found = project->executions.find(entry_key); found != project->executions.end()) {
      if (!(found->second->identity == command.identity)) {
        // Not ours: leave it where it is.
        auto recorded = co_await record_outcome(host, command, failure_object("owner_conflict"));
        (void)recorded;
        co_return std::unexpected(std::string("owner_conflict"));
      }
      if (found->second->finished) {
        auto refused = co_await refuse_early(host, std::move(command), *module, "event_stream_lost");
        co_return refused;
      }
      entry = found->second;
    } else {
      auto executor = co_await asio::this_coro::executor;
      entry = open_execution_entry(host, *project, command.identity, *module, executor);
    }
    while (entry->open == ExecutionOpen::opening && !entry->finished) co_await entry->open_changed.wait();
    if (entry->open == ExecutionOpen::opening) {
      auto refused = co_await refuse_early(host, std::move(command), *module, "event_stream_lost");
      co_return refused;
    }
    if (entry->open == ExecutionOpen::failed) {
      auto found = project->executions.find(entry_key);
      if (found != project->executions.end() && found->second == entry) project->executions.erase(found);
      auto refused = co_await refuse_early(host, std::move(command), *module, open_failure_code(entry->open_error));
      co_return refused;
    }
    if (entry->finished) {
      auto refused = co_await refuse_early(host, std::move(command), *module, "event_stream_lost");
      co_return refused;
    }
  }
  // 3.
  auto const now = host->clock->now();
  auto const deadline = now + limit;
  // 4.
  NodeCommandOutcome outcome = std::unexpected(std::string());
  std::optional<NodeSender> sender;
  if (stop) {
    auto const wait = std::min<std::chrono::steady_clock::duration>(limit, kControlTransportWait);
    sender = co_await wait_control_transport(host, now + wait);
    if (!sender) outcome = std::unexpected(std::string("node_control_unavailable"));
  } else {
    sender = node_transport(*host, false);
    if (!sender) outcome = std::unexpected(std::string("node_unavailable"));
  }
  // 5, 6.
  if (sender) {
    auto const token = host->fixed.identity->runtime_token.value_or(std::string());
    auto const& authority = host->fixed.identity->host_authority;
    if (!is_header_value(token) || !is_header_value(authority)) {
      outcome = std::unexpected(std::string("transport_unavailable"));
    } else {
      mt::MainHttpRequest request;
      request.method = "POST";
      request.target =
          protocol::command_target(command.identity.project_id, module.value_or("simulator"), command.identity.epoch);
      request.headers.add("Host", authority);
      request.headers.add("Content-Type", "application/json");
      request.headers.add("Authorization", "Bearer " + token);
      request.body = protocol::write_node_command(command.request_id, command.kind, command.identity, command.payload);
      std::size_t const cap = stop ? kNodeStopAnswerLimit : kNodeAnswerLimit;
      std::optional<std::optional<json::object>> exchanged;
      auto exchanging = platform::result_into(exchange_command(*sender, std::move(request), cap), exchanged);
      auto expired = host->clock->wait_until(deadline);
      auto const won = co_await platform::race(std::move(exchanging), std::move(expired));
      std::optional<json::object> answer;
      if (won == 0) answer = std::move(*exchanged);
      outcome = answer ? NodeCommandOutcome(std::move(*answer)) : std::unexpected(std::string("outcome_unknown"));
    }
  }
  // 7.1
  bool drained = false;
  if (stop && carries_result(outcome)) {
    auto waited = co_await wait_identity_executions_terminal(host, command.identity, kExecutionDrainLimit);
    if (waited) {
      outcome = std::unexpected(std::move(*waited));
    } else {
      drained = true;
    }
  }
  if (is_start_kind(command.kind)) {
    // 7.2
    if (module && carries_result(outcome)) {
      auto project = project_of(*host, command.identity);
      auto found = project->executions.find(ExecutionKey{key, *module});
      if (found != project->executions.end() && found->second->identity == command.identity &&
          found->second->broken) {
        outcome = std::unexpected(std::string("event_stream_lost"));
      }
    }
    // 7.3
    if (outcome && carries_error(outcome)) {
      auto waited = co_await wait_identity_executions_terminal(host, command.identity, kExecutionDrainLimit);
      (void)waited;
    }
    // 7.4
    if (module && !carries_result(outcome)) remove_execution_entry(*host, command.identity, *module);
  }
  // 7.5
  auto const recorded = outcome ? *outcome : failure_object(outcome.error());
  auto engine_error = co_await record_outcome(host, command, recorded);
  // 7.6
  if (drained) remove_identity_executions(*host, command.identity);
  // 7.7
  if (engine_error && outcome) co_return std::unexpected(std::move(*engine_error));
  co_return outcome;
}

// ---- the task every caller sends through --------------------------------------------

asio::awaitable<ApiValue> spawn_node_command_task(std::shared_ptr<HostState> host, core::NodeStopRequest command,
                                                  std::chrono::seconds limit) {
  // A test may stand in for the whole road.
  if (host->operation_stand_ins.node_command) {
    auto answer = co_await host->operation_stand_ins.node_command(std::move(command), limit);
    co_return answer;
  }
  auto executor = co_await asio::this_coro::executor;
  // Its own task: it runs to its end even when this waiter goes away.
  auto task = platform::TaskHandle<NodeCommandOutcome>::spawn(executor,
                                                             send_node_command(host, std::move(command), limit));
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(protocol::error_for_code("outcome_unknown"));
  if (!*joined) co_return std::unexpected(protocol::error_for_code(joined->error()));
  co_return json::value(std::move(**joined));
}

asio::awaitable<ApiValue> register_and_send_node_command(std::shared_ptr<HostState> host, NodeCommand command,
                                                          std::chrono::seconds limit) {
  if (command.scope_key.empty()) command.scope_key = protocol::execution_scope_key(command.identity);
  {
    // The access only for the registration: none is held while the command runs.
    auto access = co_await host->workspaces->workspace_for_project(command.identity.project_id);
    auto registered = access.engine().register_node_execution(
        command.request_id,
        core::NodeExecution{command.identity.project_id, command.scope_key, command.kind, command.identity});
    if (!registered) co_return std::unexpected(protocol::error_for_code(registered.error().code));
  }
  auto answer = co_await spawn_node_command_task(std::move(host), std::move(command), limit);
  co_return answer;
}

// ---- the webshell's runtime calls -------------------------------------------------

namespace {

asio::awaitable<platform::Result<json::value>> invoke_runtime(std::shared_ptr<HostState> host,
                                                              protocol::RuntimeIdentity identity, std::string request_id,
                                                              std::string method, json::array params,
                                                              std::chrono::seconds limit) {
  NodeCommand command;
  command.request_id = std::move(request_id);
  command.kind = "runtime.invoke";
  command.identity = identity;
  command.scope_key = protocol::execution_scope_key(identity);
  command.payload = json::object{{"method", std::move(method)}, {"args", std::move(params)}};
  auto answer = co_await register_and_send_node_command(std::move(host), std::move(command), limit);
  if (!answer) co_return platform::fail(answer.error().code, answer.error().status);
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<platform::Result<json::value>> invoke_runtime_over_node(std::weak_ptr<HostState> weak,
                                                                        protocol::RuntimeIdentity identity,
                                                                        std::string request_id, std::string method,
                                                                        json::array params,
                                                                        std::chrono::seconds limit) {
  auto host = weak.lock();
  if (!host) co_return platform::fail("host_stopping", 503);
  auto answer = co_await invoke_runtime(std::move(host), std::move(identity), std::move(request_id), std::move(method),
                                        std::move(params), limit);
  co_return answer;
}

}  // namespace workspace::host
