#include "workspace/host/operations/operation_routes.hpp"

#include <boost/json/value_from.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/net/extract.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/runtime_start.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/host/operations/compile_runners.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/clients/operation_caller.hpp"
#include "workspace/host/operations/operation_runners.hpp"
#include "workspace/host/common/route_answers.hpp"
#include "workspace/host/operations/stop_plan_routes.hpp"
#include "workspace/host/clients/views.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
using core::ResourceClaim;
using protocol::ResourceKind;

namespace {

platform::Error from_api_error(protocol::WorkspaceApiError const& error) { return {error.code, error.status, {}}; }

bool expected_allowed(std::string_view kind) {
  return kind == "remote.close" || kind == "compile.stop" || kind == "compile.restart";
}

//! The project's current compiler runtime: of the workspace's current
//! checkout, the highest epoch.
platform::Result<core::RuntimeRecord> find_current_runtime(core::Engine const& engine, std::string const& project) {
  auto workspace = engine.find_workspace(project);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  core::CurrentRuntimeRule of_checkout;
  of_checkout.checkout_id = workspace->checkout_id;
  auto current = core::current_compiler_runtime(engine, project, of_checkout);
  if (!current) return fail_code("runtime_not_found");
  return std::move(*current);
}

//! The current runtime, checked against "expected" when given.
platform::Result<core::RuntimeRecord> current_runtime_as_expected(core::Engine const& engine,
                                                                  std::string const& project,
                                                                  OperationSubmission const& submission) {
  auto runtime = find_current_runtime(engine, project);
  if (!runtime) return runtime;
  if (submission.expected && *submission.expected != runtime->identity) return fail_code("execution_replaced");
  return runtime;
}

std::vector<protocol::Snapshot> workspaces_in_scope(HostState const& host, core::Engine const& engine,
                                                    core::OperationScope const& scope) {
  bool const every = std::find(scope.begin(), scope.end(), "*") != scope.end();
  std::vector<protocol::Snapshot> out;
  for (auto& snapshot : engine.list_workspaces()) {
    if (every || std::find(scope.begin(), scope.end(), snapshot.project_id) != scope.end()) {
      out.push_back(build_workspace_snapshot(part_of<HostCore>(host), std::move(snapshot)));
    }
  }
  return out;
}

json::object admission_answer(core::Admission const& admission, std::vector<protocol::Snapshot> const& workspaces) {
  auto value = core::admission_json(admission);
  value.as_object()["workspaces"] = json::value_from(workspaces);
  return core::sorted_json(value).as_object();
}

//! What a kind decided in step 4.
struct Prepared {
  core::OperationScope scope;
  std::vector<ResourceClaim> claims;
  //! "compile.start" on a runtime that cannot start now: answer the preview.
  bool preview = false;
};

platform::Result<Prepared> prepare_kind(core::PlanAccess& access, OperationSubmission& submission,
                                        std::optional<StartRuntime> const& start) {
  auto& engine = plan_engine(access);
  auto const& kind = submission.kind;
  std::string const project = submission.project_id.value_or("");
  Prepared out;
  if (kind == "stop.plan") {
    auto resolved = resolve_plan_claims(engine, *submission.plan_id);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    out.scope = std::move(resolved->scope);
    out.claims = std::move(resolved->claims);
    return out;
  }
  if (kind == "compile.start") {
    if (!core::is_accepted_compiler(start->compiler)) {
      return fail_code("invalid_request");
    }
    auto opened = core::ensure_project_workspace(std::get<0>(access), platform::crypto::uuid_v4);
    if (!opened) return std::unexpected(std::move(opened.error()));
    submission.project_id = start->project_id;
    out.scope = {start->project_id};
    out.claims = {ResourceClaim::feature(ResourceKind::compiler)};
    if (auto runtime = find_current_runtime(engine, start->project_id)) {
      auto const phase = runtime->phase;
      out.preview = phase == protocol::ResourcePhase::stopping || phase == protocol::ResourcePhase::failed ||
                    phase == protocol::ResourcePhase::unknown;
    }
    return out;
  }
  if (kind == "remote.close") {
    auto runtime = current_runtime_as_expected(engine, project, submission);
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    submission.target = runtime->identity;
    out.scope = {project};
    out.claims = {ResourceClaim::feature(ResourceKind::remoteDebug)};
    return out;
  }
  if (kind == "compile.stop") {
    auto runtime = current_runtime_as_expected(engine, project, submission);
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    auto plan =
        engine.create_stop_plan(project, std::vector<std::string>{protocol::execution_scope_key(runtime->identity)});
    if (!plan) return std::unexpected(std::move(plan.error()));
    auto resolved = resolve_plan_claims(engine, plan->plan_id);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    submission.plan_id = plan->plan_id;
    out.scope = std::move(resolved->scope);
    out.claims = compiler_runtime_claims();
    return out;
  }
  if (kind == "resource.stop" || kind == "terminal.stop") {
    if (submission.parameters.is_null()) return fail_code("invalid_request");
    auto requested = parse_stop_plan_value(submission.parameters);
    if (!requested) return fail_code("invalid_request");
    auto plan = engine.create_stop_plan(project, *requested);
    if (!plan) return std::unexpected(std::move(plan.error()));
    auto resolved = resolve_plan_claims(engine, plan->plan_id);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    submission.plan_id = plan->plan_id;
    out.scope = std::move(resolved->scope);
    out.claims = std::move(resolved->claims);
    return out;
  }
  if (kind == "compile.restart") {
    auto runtime = current_runtime_as_expected(engine, project, submission);
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    // Without parameters the runtime restarts as its last start asked.
    std::optional<StartRuntime> record;
    if (submission.parameters.is_null()) {
      auto kept = engine.runtime_configurations.find(protocol::execution_scope_key(runtime->identity));
      if (kept == engine.runtime_configurations.end()) return fail_code("invalid_request");
      record = start_record_of(kept->second);
    } else {
      auto decoded = platform::json::decode<StartRuntime>(submission.parameters);
      if (!decoded) return fail_code("invalid_request");
      record = std::move(*decoded);
    }
    if (record->project_id != runtime->identity.project_id) return fail_code("runtime_identity_mismatch");
    submission.parameters = json::value_from(*record);
    submission.target = runtime->identity;
    submission.project_id = runtime->identity.project_id;
    out.scope = {runtime->identity.project_id};
    out.claims = compiler_runtime_claims();
    return out;
  }
  // The plugin kinds.
  if (!submission.plugin_id) return fail_code("invalid_request");
  auto feature = plugin_feature_claim(*submission.plugin_id);
  if (!feature) return fail_code("invalid_request");
  if (kind == "plugin.stop" || kind == "plugin.restart") {
    auto workspace = engine.find_workspace(project);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    for (auto const& [key, record] : engine.plugin_runtimes) {
      if (record.identity.project_id != project || record.identity.checkout_id != workspace->checkout_id ||
          record.plugin_id != *submission.plugin_id || record.phase == protocol::ResourcePhase::stopped) {
        continue;
      }
      auto plan = engine.create_stop_plan(project, std::vector<std::string>{key});
      if (!plan) return std::unexpected(std::move(plan.error()));
      submission.plan_id = plan->plan_id;
      break;
    }
  }
  out.scope = {project};
  out.claims = {ResourceClaim::feature(*feature)};
  return out;
}

asio::awaitable<core::OperationOutcome> operation_body(std::shared_ptr<HostState> host,
                                                       OperationSubmission submission,
                                                       core::OperationContext context) {
  auto outcome = co_await run_operation(std::move(host), std::move(submission), std::move(context));
  co_return outcome;
}

}  // namespace

std::vector<ResourceClaim> compiler_runtime_claims() {
  return {ResourceClaim::feature(ResourceKind::compiler), ResourceClaim::feature(ResourceKind::simulator),
          ResourceClaim::feature(ResourceKind::remoteDebug), ResourceClaim::feature(ResourceKind::devToolsLocal),
          ResourceClaim::feature(ResourceKind::devToolsRemote)};
}

platform::Result<PlanClaims> resolve_plan_claims(core::Engine const& engine, std::string const& plan_id) {
  if (auto batch = engine.batch_stop_plans.find(plan_id); batch != engine.batch_stop_plans.end()) {
    auto const& requested = batch->second.plan.project_ids;
    PlanClaims out;
    for (auto const& snapshot : engine.list_workspaces()) {
      if (std::find(requested.begin(), requested.end(), snapshot.project_id) != requested.end()) {
        out.scope.push_back(snapshot.project_id);
      }
    }
    out.claims = {ResourceClaim::all()};
    return out;
  }
  auto found = engine.stop_plans.find(plan_id);
  if (found == engine.stop_plans.end()) return fail_code("plan_not_found");
  auto const& stored = found->second;
  PlanClaims out;
  out.scope = {stored.project_id};
  if (stored.whole_project) {
    out.claims = {ResourceClaim::all()};
    return out;
  }
  for (auto const& resource : stored.plan.resources) {
    if (resource.owner == core::kOwnerNodeRuntime) {
      for (auto& claim : compiler_runtime_claims()) out.claims.push_back(std::move(claim));
    } else if (resource.owner == core::kOwnerNodePlugin) {
      auto plugin = engine.plugin_runtimes.find(resource.resource_id);
      if (plugin == engine.plugin_runtimes.end()) return fail_code("plugin_not_found");
      out.claims.push_back(ResourceClaim::feature(plugin->second.identity.resource_id));
    } else if (resource.owner == core::kOwnerTerminal) {
      out.claims.push_back(ResourceClaim::instance(ResourceKind::terminal, resource.resource_id));
    } else {
      return fail_code(core::kOwnerConflictCode);
    }
  }
  std::sort(out.claims.begin(), out.claims.end());
  out.claims.erase(std::unique(out.claims.begin(), out.claims.end()), out.claims.end());
  return out;
}

asio::awaitable<platform::Result<json::object>> submit_operation(std::shared_ptr<HostState> host,
                                                                 OperationSubmission submission,
                                                                 core::OperationCaller owner,
                                                                 std::optional<core::OperationContext> parent) {
  auto const kind = submission.kind;
  // 1.
  if (submission.expected && !expected_allowed(kind)) co_return fail_code("unsupported_execution_precondition");
  // 2. A compile must not start a project that the source no longer lists.
  if (kind == "compile.start") {
    auto refused = co_await reload_catalog(part_of<HostCore>(*host));
    if (refused) co_return std::unexpected(from_api_error(*refused));
  }
  // 3.
  auto registry = part_of<HostCore>(*host).workspaces;
  core::PlanAccess access;
  std::optional<StartRuntime> start;
  if (kind == "stop.plan") {
    if (!submission.plan_id) co_return fail_code("invalid_request");
    access = co_await registry->access_for_plan(*submission.plan_id);
  } else {
    std::string project;
    if (kind == "compile.start") {
      auto record = platform::json::decode<StartRuntime>(submission.parameters);
      if (!record) co_return fail_code("invalid_request");
      start = std::move(*record);
      project = start->project_id;
    } else {
      if (!submission.project_id) co_return fail_code("invalid_request");
      project = *submission.project_id;
    }
    auto project_access = co_await registry->workspace_for_project(std::move(project));
    access = std::move(project_access);
  }
  // 4. From here on nothing suspends until the answer is built.
  auto prepared = prepare_kind(access, submission, start);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // 5.
  auto workspaces = workspaces_in_scope(*host, plan_engine(access), prepared->scope);
  if (prepared->preview) {
    auto preview = part_of<HostCore>(*host).operations->coordination(prepared->scope, prepared->claims, owner);
    release_plan_access(access);
    co_return admission_answer(preview, workspaces);
  }
  // 6, 7.
  auto scope = prepared->scope;
  auto claims = prepared->claims;
  core::OperationBody body = [host, submission](core::OperationContext context) {
    return operation_body(host, submission, std::move(context));
  };
  auto admission = part_of<HostCore>(*host).operations->begin(std::move(scope), std::move(claims), kind,
                                                              std::move(owner), std::move(body), std::move(parent));
  if (!admission) {
    auto const& message = admission.error().code;
    if (core::is_stopping_refusal(message)) {
      co_return fail_code(core::kWorkspaceStoppingCode);
    }
    co_return fail_code(message);
  }
  // 8.
  auto answer = admission_answer(*admission, workspaces);
  release_plan_access(access);
  co_return answer;
}

asio::awaitable<platform::Result<std::pair<unsigned, json::object>>> post_operation(std::shared_ptr<HostState> host,
                                                                                   net::Request const& request,
                                                                                   OperationRequestBody body) {
  // 1, 2.
  auto caller = read_operation_caller(request, part_of<ClientsHost>(*host).desktop_clients);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  core::OperationCaller owner = body.automation ? core::OperationCaller() : std::move(*caller);
  // 3.
  OperationSubmission submission;
  submission.project_id = std::move(body.project_id);
  submission.plan_id = std::move(body.plan_id);
  submission.plugin_id = std::move(body.plugin_id);
  if (body.expected) submission.expected = std::move(body.expected->identity);
  submission.parameters = std::move(body.parameters);
  submission.automation = body.automation;
  submission.kind = std::move(body.kind);
  // 4, 5.
  auto answer = co_await submit_operation(host, std::move(submission), std::move(owner));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto const* accepted = answer->if_contains("accepted");
  unsigned const status = accepted != nullptr && accepted->is_bool() && accepted->get_bool() ? 202 : 200;
  co_return std::pair<unsigned, json::object>(status, std::move(*answer));
}

asio::awaitable<platform::Result<json::object>> start_runtime_operation(std::shared_ptr<HostState> host,
                                                                       StartRuntime start,
                                                                       core::OperationCaller caller) {
  // 1, 2.
  std::string const project = start.project_id;
  auto channel = std::make_shared<RuntimeChannel>();
  // 3.
  OperationSubmission submission;
  submission.completion = std::make_shared<RuntimeSender>(channel);
  submission.project_id = project;
  submission.parameters = json::value_from(start);
  submission.kind = "compile.start";
  auto submitted = co_await submit_operation(host, std::move(submission), std::move(caller));
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  auto answer = std::move(*submitted);
  // 4.
  auto const* accepted = answer.if_contains("accepted");
  if (accepted == nullptr || !accepted->is_bool() || !accepted->get_bool()) co_return answer;
  // 5.
  co_await channel->done.wait();
  if (channel->value) {
    auto runtime = json::value_from(*channel->value);
    for (auto& member : runtime.as_object()) answer[member.key()] = std::move(member.value());
  } else {
    auto const* operation = answer.if_contains("operation");
    auto const* object = operation != nullptr ? operation->if_object() : nullptr;
    auto const* id = object != nullptr ? object->if_contains("requestId") : nullptr;
    if (id != nullptr && id->is_string()) {
      // The body has ended; its outcome is recorded right after.
      auto record = co_await part_of<HostCore>(*host).operations->wait_finished(std::string(id->get_string()));
      if (record) answer["operation"] = core::snapshot_json(*record);
    }
  }
  // 6.
  core::OperationScope scope;
  if (auto const* coordination = answer.if_contains("coordination"); coordination && coordination->is_object()) {
    if (auto const* listed = coordination->get_object().if_contains("scope"); listed && listed->is_array()) {
      for (auto const& entry : listed->get_array()) {
        if (entry.is_string()) scope.emplace_back(entry.get_string());
      }
    }
  }
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project);
  std::vector<protocol::Snapshot> workspaces;
  for (auto& snapshot : access.engine().list_workspaces()) {
    if (std::find(scope.begin(), scope.end(), snapshot.project_id) != scope.end()) {
      workspaces.push_back(build_workspace_snapshot(part_of<HostCore>(*host), std::move(snapshot)));
    }
  }
  access.release();
  answer["workspaces"] = json::value_from(workspaces);
  co_return core::sorted_json(answer).as_object();
}

// ---------------------------------------------------------------------------
// Routes

namespace {

struct OperationListQuery {
  std::optional<std::string> project_id;
};

platform::Result<OperationListQuery> tag_invoke(net::query_tag<OperationListQuery>, net::QueryReader& reader) {
  OperationListQuery out;
  reader.optional("projectId", out.project_id);
  return reader.finish(std::move(out));
}

net::Response platform_error_answer(platform::Error const& error) { return error_answer(error.code); }

asio::awaitable<net::Response> handle_submit(std::shared_ptr<HostState> host, net::Request& request) {
  auto body = co_await net::json_body<OperationRequestBody>(request);
  if (!body) co_return net::rejection(body.error());
  auto answer = co_await post_operation(host, request, std::move(*body));
  if (!answer) co_return platform_error_answer(answer.error());
  co_return net::json_response(answer->first, json::value(std::move(answer->second)));
}

asio::awaitable<net::Response> handle_operation_list(std::shared_ptr<HostState> host, net::Request& request) {
  auto query = net::query<OperationListQuery>(request);
  if (!query) co_return net::rejection(query.error());
  core::OperationScope filter;
  if (query->project_id) filter.push_back(*query->project_id);
  std::vector<core::OperationRecord> records;
  // Every queue, then the filter: the one-project fast path would leave out
  // the finished operations of the cross-project queue.
  auto set = part_of<HostCore>(*host).operations->lock_scope({});
  for (auto const& [name, queue] : set.queues()) {
    auto keep = [&](core::OperationRecord const& record) {
      if (filter.empty() || core::scopes_overlap(record.scope, filter)) records.push_back(record);
    };
    for (auto const& entry : queue->active) keep(entry.record);
    for (auto const& record : queue->finished) keep(record);
  }
  std::stable_sort(records.begin(), records.end(),
                   [](auto const& a, auto const& b) { return a.sequence < b.sequence; });
  json::array operations;
  for (auto const& record : records) operations.push_back(core::snapshot_json(record));
  co_return net::json_response(200, json::value(json::object{{"operations", std::move(operations)}}));
}

asio::awaitable<net::Response> handle_operation_get(std::shared_ptr<HostState> host, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto record = part_of<HostCore>(*host).operations->snapshot(id);
  if (!record) co_return error_answer("operation_not_found");
  co_return net::json_response(200, json::value(json::object{{"operation", core::snapshot_json(*record)}}));
}

asio::awaitable<net::Response> handle_cancel(std::shared_ptr<HostState> host, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  // 1, 2.
  auto caller = read_operation_caller(request, part_of<ClientsHost>(*host).desktop_clients);
  if (!caller) co_return platform_error_answer(caller.error());
  if (!*caller || (*caller)->ended()) co_return error_answer("operation_not_cancellable");
  // 3, 4.
  auto scope = part_of<HostCore>(*host).operations->location(id);
  if (!scope) co_return error_answer("operation_not_found");
  auto set = part_of<HostCore>(*host).operations->lock_scope(*scope);
  // 5.
  if ((*caller)->ended()) co_return error_answer("operation_not_cancellable");
  // 6. Any owner with a live registration may cancel any operation.
  for (auto const& [name, queue] : set.queues()) {
    for (auto& entry : queue->active) {
      if (entry.record.request_id != id) continue;
      entry.request_cancel();
      std::string sender = "0";
      std::string owner_id = "0";
      if (auto client = part_of<ClientsHost>(*host).desktop_clients.resolve_client((*caller)->client_token)) {
        sender = std::to_string(client->registration.sender_id);
        owner_id = std::to_string(client->registration.owner_id);
      }
      platform::log_line("Operations", "cancel requested request=" + id + " kind=" + entry.record.kind +
                                           " sender=" + sender + " owner=" + owner_id);
    }
  }
  // 7.
  std::optional<core::OperationRecord> found;
  for (auto const& [name, queue] : set.queues()) {
    for (auto const& entry : queue->active) {
      if (entry.record.request_id == id) found = entry.record;
    }
    for (auto const& record : queue->finished) {
      if (!found && record.request_id == id) found = record;
    }
  }
  if (!found) co_return error_answer("operation_not_found");
  co_return net::json_response(200, json::value(json::object{{"operation", core::snapshot_json(*found)}}));
}

asio::awaitable<net::Response> handle_takeover_release(std::shared_ptr<HostState> host, net::Request& request) {
  // 1.
  auto token = read_workspace_client_header(request);
  if (!token) co_return error_answer("workspace_owner_required");
  // 2.
  auto caller = read_operation_caller(request, part_of<ClientsHost>(*host).desktop_clients);
  if (!caller) co_return platform_error_answer(caller.error());
  if (!*caller) co_return error_answer("operation_not_cancellable");
  // 3, 4.
  auto set = part_of<HostCore>(*host).operations->lock_scope({});
  for (auto const& [name, queue] : set.queues()) {
    std::erase_if(queue->takeovers, [&](core::Takeover const& takeover) { return takeover.owner == *token; });
  }
  // 5.
  co_return net::json_response(200, json::value(json::object{{"released", true}}));
}

}  // namespace

std::vector<RouteHandler> operation_route_handlers(std::shared_ptr<HostState> const& host) {
  std::weak_ptr<HostState> const weak = host;
  return {
      {"POST", "/api/v1/operations", with_host(weak, handle_submit)},
      {"GET", "/api/v1/operations", with_host(weak, handle_operation_list)},
      {"GET", "/api/v1/operations/{id}", with_host(weak, handle_operation_get)},
      {"POST", "/api/v1/operations/{id}/cancel", with_host(weak, handle_cancel)},
      {"POST", "/api/v1/operations/takeover/release", with_host(weak, handle_takeover_release)},
  };
}

}  // namespace workspace::host
