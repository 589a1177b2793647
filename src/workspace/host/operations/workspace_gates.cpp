#include "workspace/host/operations/workspace_gates.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "module_transport/main_bridge.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/net/http_client.hpp"
#include "platform/race.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/operations/operation_runners.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace pjson = platform::json;
using protocol::BusyUser;
using protocol::WorkspaceApiError;

namespace {

constexpr std::string_view kInvalidLeaseSource = "invalid_lease_source";
constexpr std::string_view kLeaseUnavailable = "agent_lease_unavailable";
constexpr std::string_view kLeaseConflict = "agent_lease_conflict";

//! The codes a 409 `GateErrorResponse` may carry.
constexpr std::array<std::string_view, 7> kRefusalCodes = {
    "agent_busy",          "project_gate_busy",         "gate_id_conflict",    "gate_limit",
    "invalid_gate",        "agent_cleanup_unconfirmed", "agent_owner_unknown",
};

struct GateBusyUser {
  std::string session_id;
  std::optional<std::string> run_id;
  std::string workspace_id;
};

struct GateErrorResponse {
  std::string error;
  std::optional<std::vector<GateBusyUser>> users;
};

platform::Result<GateBusyUser> tag_invoke(pjson::decode_tag<GateBusyUser>, json::value const& value) {
  GateBusyUser user;
  pjson::ObjectReader reader(value, "GateBusyUser", pjson::ObjectReader::Shape::object_or_array);
  // The agent daemon writes a run id of null for a user between runs.
  reader.required("session_id", user.session_id)
      .optional("run_id", user.run_id)
      .required("workspace_id", user.workspace_id)
      .allow_unknown();
  return reader.finish(std::move(user));
}

platform::Result<GateErrorResponse> tag_invoke(pjson::decode_tag<GateErrorResponse>, json::value const& value) {
  GateErrorResponse response;
  pjson::ObjectReader reader(value, "GateErrorResponse", pjson::ObjectReader::Shape::object_or_array);
  reader.required("error", response.error).optional("users", response.users).allow_unknown();
  return reader.finish(std::move(response));
}

WorkspaceApiError gate_error(std::string_view code) { return protocol::error_for_code(code); }

std::string joined(std::vector<std::string> const& ids) {
  std::string out;
  for (auto const& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}


struct PlanGateTarget {
  bool found = false;
  std::vector<std::string> projects;
};

PlanGateTarget find_gate_target(core::Engine const& engine, std::string const& plan_id) {
  if (auto batch = engine.batch_stop_plans.find(plan_id); batch != engine.batch_stop_plans.end()) {
    return {true, batch->second.plan.project_ids};
  }
  if (auto plan = engine.stop_plans.find(plan_id); plan != engine.stop_plans.end()) {
    return {true, {plan->second.project_id}};
  }
  return {};
}

bool plan_finished(core::Engine const& engine, std::string const& plan_id) {
  if (auto batch = engine.batch_stop_plans.find(plan_id); batch != engine.batch_stop_plans.end()) {
    if (!batch->second.execution_key) return true;
    return std::all_of(batch->second.members.begin(), batch->second.members.end(),
                       [&](auto const& member) { return engine.stop_plan_finished(member.plan_id); });
  }
  return engine.stop_plan_finished(plan_id);
}

// Each step below holds the plan's engine only for one short read or change.

asio::awaitable<void> give_back_hold(HostState& host, std::string plan_id) {
  auto access = co_await host.workspaces->access_for_plan(plan_id);
  plan_engine(access).release_plan_hold(plan_id);
  release_plan_access(access);
}

//! Step 1 of the acquisition: the plan's projects; an unknown plan's hold
//! is given back at once.
asio::awaitable<PlanGateTarget> read_gate_target(HostState& host, std::string plan_id) {
  auto access = co_await host.workspaces->access_for_plan(plan_id);
  auto& engine = plan_engine(access);
  auto target = find_gate_target(engine, plan_id);
  if (!target.found) engine.release_plan_hold(plan_id);
  release_plan_access(access);
  co_return target;
}

asio::awaitable<bool> read_plan_finished(HostState& host, std::string plan_id) {
  auto access = co_await host.workspaces->access_for_plan(plan_id);
  bool const finished = plan_finished(plan_engine(access), plan_id);
  release_plan_access(access);
  co_return finished;
}

asio::awaitable<void> wait_for_shutdown_wake(std::shared_ptr<platform::WakeAllNotifier> notify) {
  co_await notify->wait();
}

//! Waits the retry interval, ending early when the daemon starts shutting
//! down (the shutdown raises the registry's change notifier).
asio::awaitable<void> wait_retry(HostState& host) {
  auto const deadline = host.clock->now() + kGateRetryInterval;
  auto notify = host.runtime_notify;
  while (!host.shutting_down && host.clock->now() < deadline) {
    if (!notify) {
      co_await host.clock->wait_until(deadline);
      continue;
    }
    auto woken = wait_for_shutdown_wake(notify);
    auto expired = host.clock->wait_until(deadline);
    (void)co_await platform::race(std::move(woken), std::move(expired));
  }
}

}  // namespace

std::string_view gate_action_name(GateAction action) {
  return action == GateAction::acquire ? "acquire" : "release";
}

std::vector<std::string> gate_projects(std::vector<std::string> project_ids) {
  std::sort(project_ids.begin(), project_ids.end());
  project_ids.erase(std::unique(project_ids.begin(), project_ids.end()), project_ids.end());
  return project_ids;
}

std::string gate_id(std::vector<std::string> const& project_ids) {
  std::string name;
  for (auto const& id : gate_projects(project_ids)) {
    if (!name.empty()) name += '\n';
    name += id;
  }
  static auto const name_space = platform::crypto::parse_uuid(kGateNamespace).value();
  return platform::crypto::uuid_v5(name_space, name);
}

json::value gate_request_body(GateAction action, std::string const& gate_id,
                              std::vector<std::string> const& project_ids) {
  json::object body;
  body["action"] = gate_action_name(action);
  body["gateId"] = gate_id;
  json::array projects;
  for (auto const& id : project_ids) projects.emplace_back(id);
  body["projectIds"] = std::move(projects);
  return body;
}

bool is_valid_lease_url(std::string_view url) {
  auto parsed = platform::net::parse_client_url(url);
  if (!parsed || parsed->tls) return false;
  if (parsed->host != "127.0.0.1") return false;
  // A query reaches the target; a fragment is dropped by the parser, and
  // '#' can stand nowhere else in a well-formed URL.
  if (parsed->target.find('?') != std::string::npos) return false;
  return url.find('#') == std::string_view::npos;
}

std::optional<WorkspaceApiError> judge_gate_answer(GateAction action, unsigned status, json::value const* body) {
  if (body == nullptr) return gate_error(kLeaseUnavailable);
  if (status >= 200 && status <= 299) {
    auto const* object = body->if_object();
    auto const* member = object ? object->if_contains(action == GateAction::acquire ? "acquired" : "released")
                                : nullptr;
    if (member != nullptr && member->is_bool() && member->get_bool()) return std::nullopt;
    return gate_error(kLeaseUnavailable);
  }
  if (status != 409) return gate_error(kLeaseUnavailable);
  auto refusal = pjson::decode<GateErrorResponse>(*body);
  if (!refusal || std::find(kRefusalCodes.begin(), kRefusalCodes.end(), refusal->error) == kRefusalCodes.end()) {
    return gate_error(kLeaseConflict);
  }
  auto error = gate_error(refusal->error);
  if (refusal->error == "agent_busy" && refusal->users) {
    std::vector<BusyUser> users;
    for (auto& user : *refusal->users) {
      users.push_back(BusyUser{std::move(user.session_id), std::move(user.run_id), std::move(user.workspace_id)});
    }
    error.users = std::move(users);
  }
  return error;
}

asio::awaitable<ApiResult<void>> send_gate_request(HostState& host, LeaseSource const& source, GateAction action,
                                                   std::string gate_id, std::vector<std::string> project_ids) {
  auto body = gate_request_body(action, gate_id, project_ids);
  if (source.source.kind == Source::Kind::main) {
    module_transport::MainRequest request;
    request.method = "POST";
    request.path = std::string(kMainGatePath);
    request.body = std::move(body);
    request.timeout = kGateRequestTimeout;
    request.response_limit = kGateAnswerLimit;
    request.clock = host.clock;
    auto const bridge = host.control_bridge;
    if (!bridge) co_return std::unexpected(gate_error(kLeaseUnavailable));
    auto reply = co_await bridge->request_json(std::move(request));
    // A reply that is not JSON fails `request_json`.
    if (!reply || module_transport::is_main_unavailable(*reply)) co_return std::unexpected(gate_error(kLeaseUnavailable));
    if (auto error = judge_gate_answer(action, reply->status, &reply->value)) co_return std::unexpected(*error);
    co_return ApiResult<void>{};
  }
  if (!is_valid_lease_url(source.source.url)) co_return std::unexpected(gate_error(kInvalidLeaseSource));
  platform::net::ClientRequest request;
  request.method = "POST";
  request.url = source.source.url;
  request.headers.add("authorization", "Bearer " + source.source.token);
  request.content_type = "application/json";
  request.body = pjson::write(body);
  request.timeout = kGateRequestTimeout;
  request.response_limit = kGateAnswerLimit;
  auto response = co_await platform::net::http_request(std::move(request));
  if (!response) co_return std::unexpected(gate_error(kLeaseUnavailable));
  auto parsed = pjson::parse(response->body);
  auto error = judge_gate_answer(action, response->status, parsed ? &*parsed : nullptr);
  if (error) co_return std::unexpected(std::move(*error));
  co_return ApiResult<void>{};
}

std::shared_ptr<GateEntry> WorkspaceGates::entry(std::string const& gate_id) {
  auto& slot = entries[gate_id];
  if (!slot) slot = std::make_shared<GateEntry>();
  return slot;
}

asio::awaitable<void> acquire_plan_gate(std::shared_ptr<HostState> host, LeaseSource source, std::string plan_id) {
  // 1.
  auto target = co_await read_gate_target(*host, plan_id);
  if (!target.found) co_return;
  // 2.
  auto projects = gate_projects(std::move(target.projects));
  auto id = gate_id(projects);
  // 3.
  auto entry = host->gates.entry(id);
  auto guard = co_await entry->lock.lock();
  // 4.
  auto sent = co_await send_gate_request(*host, source, GateAction::acquire, id, projects);
  // 5.
  if (sent) {
    entry->holders.insert(plan_id);
    guard.release();
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, release_plan_gate(host, std::move(source), plan_id, std::move(id), std::move(projects)),
                   asio::detached);
    co_return;
  }
  guard.release();
  platform::log_line("WorkspaceGate", "acquire failed gate=" + id + " projects=" + joined(projects) +
                                          " code=" + sent.error().code);
  co_await give_back_hold(*host, plan_id);
}

asio::awaitable<void> release_plan_gate(std::shared_ptr<HostState> host, LeaseSource source, std::string plan_id,
                                        std::string gate_id, std::vector<std::string> project_ids) {
  auto entry = host->gates.entry(gate_id);
  for (;;) {
    // 1.
    bool const finished = co_await read_plan_finished(*host, plan_id);
    if (finished) {
      // 3.
      auto guard = co_await entry->lock.lock();
      bool const was_holder = entry->holders.erase(plan_id) > 0;
      // 4.
      if (!was_holder || !entry->holders.empty()) {
        guard.release();
        co_await give_back_hold(*host, plan_id);
        co_return;
      }
      // 5.
      auto sent = co_await send_gate_request(*host, source, GateAction::release, gate_id, project_ids);
      if (sent) {
        guard.release();
        co_await give_back_hold(*host, plan_id);
        co_return;
      }
      entry->holders.insert(plan_id);
    }
    // 2.
    if (host->shutting_down) break;
    co_await wait_retry(*host);
    if (host->shutting_down) break;
  }
  // The lease source keeps the gate until it notices the daemon is gone.
  platform::log_line("WorkspaceGate", "gate left held at shutdown gate=" + gate_id + " projects=" +
                                          joined(project_ids) + " plan=" + plan_id);
}

}  // namespace workspace::host
