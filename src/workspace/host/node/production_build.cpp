#include "workspace/host/node/production_build.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/race.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/common/json_members.hpp"
#include "workspace/host/common/workspace_routes.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/clients/views.hpp"
#include "workspace/host/node/runtime_methods.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
using protocol::ResourcePhase;

namespace {

json::value build_payload(std::string const& build_id) {
  return json::value(json::array{json::value(json::object{{"buildId", build_id}})});
}

//! The build's own cancel: none when confirmed, else the note.
asio::awaitable<std::optional<std::string>> cancel_build(ProductionBuildSteps const& steps, std::string build_id) {
  std::string method = "production.cancel";
  auto answer = co_await steps.call(std::move(method), build_payload(build_id), platform::crypto::uuid_v4(),
                                    steps.timings.cancel_limit);
  if (!answer) co_return "production_cleanup_unconfirmed: " + answer.error().code;
  if (auto const* object = answer->if_object()) {
    if (auto const* error = object->if_contains("error")) {
      co_return "production_cleanup_unconfirmed: " + json::serialize(*error);
    }
  }
  co_return std::nullopt;
}

//! Waits `length` or until the token fires, whichever is first.
asio::awaitable<void> pause(std::shared_ptr<platform::Clock> clock, std::chrono::milliseconds length,
                            core::CancellationToken token) {
  if (token.is_cancelled()) co_return;
  auto waited = clock->wait_for(length);
  auto cancelled = token.cancelled();
  (void)co_await platform::race(std::move(waited), std::move(cancelled));
}

asio::awaitable<bool> admitted_runtime_current(std::shared_ptr<HostState> host, std::string key,
                                               protocol::RuntimeIdentity identity) {
  if (!part_of<HostCore>(*host).workspaces) co_return false;
  auto scope = co_await part_of<HostCore>(*host).workspaces->exclusive_scope();
  auto const& engine = scope.engine();
  if (engine.stopping || engine.stopping_projects.contains(identity.project_id)) co_return false;
  auto found = engine.runtimes.find(key);
  if (found == engine.runtimes.end() || !(found->second.identity == identity)) co_return false;
  auto const phase = found->second.phase;
  co_return phase != ResourcePhase::stopping && phase != ResourcePhase::stopped;
}

asio::awaitable<ApiValue> scoped_call(std::shared_ptr<HostState> host, core::OperationContext context,
                                      std::string key, std::string method, json::value payload,
                                      std::string request_id, std::chrono::seconds limit) {
  RuntimeMethodRequest request{std::move(request_id), std::move(method), std::move(payload)};
  std::optional<core::OperationContext> const scope = context.current();
  auto answer = co_await spawn_operation_scoped_task(std::move(host), scope, std::move(key), std::move(request), limit);
  co_return answer;
}

asio::awaitable<core::OperationOutcome> production_operation(std::shared_ptr<HostState> host, std::string key,
                                                             protocol::RuntimeIdentity identity,
                                                             RuntimeMethodRequest start,
                                                             core::OperationContext context) {
  ProductionBuildSteps steps;
  steps.clock = part_of<HostCore>(*host).clock;
  steps.runtime_current = [host, key, identity]() { return admitted_runtime_current(host, key, identity); };
  steps.call = [host, key, context](std::string method, json::value payload, std::string request_id,
                                    std::chrono::seconds limit) {
    return scoped_call(host, context, key, std::move(method), std::move(payload), std::move(request_id), limit);
  };
  auto const token = context.cancellation.value_or(core::CancellationToken());
  auto outcome = co_await follow_production_build(std::move(steps), std::move(start), token);
  co_return outcome;
}

}  // namespace

json::value production_result_object(json::value const& answer) {
  if (auto const* object = answer.if_object()) {
    if (auto const* result = object->if_contains("result")) return *result;
  }
  return answer;
}

std::optional<std::string> production_build_id(json::value const& answer) {
  auto id = string_copy(member(production_result_object(answer), "buildId"));
  if (id && id->empty()) return std::nullopt;
  return id;
}

std::optional<ProductionBuildStatus> read_production_status(json::value const& answer, std::string_view build_id) {
  auto result = production_result_object(answer);
  auto const id = string_value(member(result, "buildId"));
  auto state = string_copy(member(result, "state"));
  if (id != build_id || !state) return std::nullopt;
  auto error = string_copy(member(result, "error"));
  return ProductionBuildStatus{std::move(result), std::move(*state), std::move(error)};
}

asio::awaitable<core::OperationOutcome> follow_production_build(ProductionBuildSteps steps, RuntimeMethodRequest start,
                                                                core::CancellationToken token) {
  // 1.
  if (!co_await steps.runtime_current()) co_return core::outcomes::failed("runtime_identity_mismatch");
  // 2.
  if (token.is_cancelled()) co_return json::value(json::object{{"cancelled", true}});
  // 3.
  auto started = co_await steps.call(std::move(start.method), std::move(start.params), std::move(start.request_id),
                                     steps.timings.start_limit);
  if (!started) co_return core::outcomes::unknown("production_start_unknown: " + started.error().code);
  auto const read_id = production_build_id(*started);
  if (!read_id) co_return core::outcomes::unknown("invalid_production_build_start");
  std::string const build_id = *read_id;
  // 4.
  auto const deadline = steps.clock->now() + steps.timings.deadline;
  // 5.
  std::optional<core::OperationOutcome> outcome;
  while (!token.is_cancelled() && steps.clock->now() < deadline) {
    std::string method = "production.status";
    auto status =
        co_await steps.call(std::move(method), build_payload(build_id), platform::crypto::uuid_v4(),
                            steps.timings.status_limit);
    if (!status) {
      outcome = core::outcomes::failed(status.error().code);
      break;
    }
    auto read = read_production_status(*status, build_id);
    if (!read) {
      outcome = core::outcomes::failed("invalid_production_build_status");
      break;
    }
    if (read->state == "succeeded") {
      outcome = std::move(read->result);
      break;
    }
    if (read->state == "failed") {
      outcome = core::outcomes::failed(read->error.value_or("production_build_failed"));
      break;
    }
    if (read->state != "running") {
      outcome = core::outcomes::failed("invalid_production_build_status");
      break;
    }
    co_await pause(steps.clock, steps.timings.poll_period, token);
  }
  if (!outcome) outcome = core::outcomes::failed("production_cancelled_or_timeout");
  // 6.
  if (*outcome && !token.is_cancelled()) co_return std::move(*outcome);
  // 7-8.
  auto unconfirmed = co_await cancel_build(steps, build_id);
  if (unconfirmed) co_return core::outcomes::unknown(std::move(*unconfirmed));
  if (token.is_cancelled()) co_return json::value(json::object{{"cancelled", true}});
  co_return std::move(*outcome);
}

asio::awaitable<ApiValue> start_production_build(RuntimeMethodCall call, core::OperationCaller caller,
                                                 std::optional<core::OperationContext> calling) {
  auto host = std::move(call.host);
  auto const project_id = scope_key_project_id(call.runtime_key);
  // 3-4. The workspace is held until admission has answered.
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project_id);
  protocol::RuntimeIdentity identity;
  {
    auto const& runtimes = access.engine().runtimes;
    auto found = runtimes.find(call.runtime_key);
    if (found == runtimes.end()) co_return api_refusal("runtime_not_found");
    identity = found->second.identity;
  }
  std::vector<protocol::Snapshot> workspaces;
  for (auto& snapshot : access.engine().list_workspaces()) {
    if (snapshot.project_id == identity.project_id) {
      workspaces.push_back(build_workspace_snapshot(part_of<HostCore>(*host), std::move(snapshot)));
    }
  }
  if (!part_of<HostCore>(*host).operations) co_return api_refusal("workspace_stopping");
  // 5.
  core::OperationBody body = [host, key = call.runtime_key, identity,
                              start = call.command](core::OperationContext operation) {
    return production_operation(host, key, identity, start, std::move(operation));
  };
  std::vector<core::ResourceClaim> claims{core::ResourceClaim::feature(protocol::ResourceKind::compiler)};
  bool const inside = calling && calling->is_alive();
  auto admission = part_of<HostCore>(*host).operations->begin(
      core::OperationScope{identity.project_id}, std::move(claims), kProductionBuildKind, std::move(caller),
      std::move(body), inside ? calling : std::nullopt);
  access.release();
  if (!admission) {
    auto const& code = admission.error().code;
    co_return api_refusal(core::is_stopping_refusal(code) ? std::string(core::kWorkspaceStoppingCode) : code);
  }
  // 6.
  auto value = core::admission_json(*admission);
  if (!value.is_object()) co_return api_refusal("invalid_admission");
  value.as_object()["workspaces"] = json::value_from(workspaces);
  co_return core::sorted_json(value);
}

}  // namespace workspace::host
