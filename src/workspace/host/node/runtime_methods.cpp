#include "workspace/host/node/runtime_methods.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/url.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/common/json_members.hpp"
#include "workspace/host/common/name_lists.hpp"
#include "workspace/host/node/node_commands.hpp"
#include "workspace/host/operations/operation_runners.hpp"
#include "workspace/host/settings/settings_config.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
using protocol::ResourcePhase;

namespace {

struct DerivedPath {
  std::string_view kind;
  std::string_view origin;
  std::string_view path;
};
constexpr std::array<DerivedPath, 7> kDerivedPaths{{
    {"bridge", "webshell", "/bridge"},
    {"bridge", "view", "/bridge/view"},
    {"bridge", "service", "/bridge/service"},
    {"bridge", "widget", "/bridge/widget"},
    {"cdp", "page", "/cdp/page"},
    {"cdp", "service", "/cdp/service"},
    {"cdp", "widget", "/cdp/widget"},
}};
constexpr std::array<std::string_view, 4> kBridgePathNames{"/bridge", "/bridge/view", "/bridge/service",
                                                           "/bridge/widget"};
constexpr std::array<std::string_view, 3> kCdpPaths{"/cdp/page", "/cdp/service", "/cdp/widget"};
constexpr std::array<std::string_view, 4> kDevToolsPaths{"/devtools", "/devtools-page", "/devtools-service",
                                                         "/devtools-widget"};

bool is_channel_method(std::string_view method) {
  return method == "channel.open" || method == "channel.message" || method == "channel.close";
}

bool phase_unusable(ResourcePhase phase) {
  return phase == ResourcePhase::stopping || phase == ResourcePhase::stopped || phase == ResourcePhase::unknown;
}

//! The routine up to the runtime's answer; `created` names a channel that
//! "channel.open" recorded, which the caller removes on every failure.
asio::awaitable<ApiValue> invoke(RuntimeInvocation& call, std::optional<std::string>& created) {
  auto& host = *call.host;
  json::object* args = call.args.if_object();
  std::optional<std::string> close_id;
  if (call.method == "channel.close" && args != nullptr) {
    if (auto id = string_member(*args, "channelId")) close_id = std::string(*id);
  }
  if (close_id) {
    auto channel = host.channels.find(*close_id);
    if (channel && protocol::execution_scope_key(channel->identity) != call.scope_key) {
      co_return api_refusal("owner_conflict");
    }
  }
  auto const project_id = scope_key_project_id(call.scope_key);
  if (call.method == "channel.open") {
    if (args == nullptr || !channel_route_allowed(*args)) co_return api_refusal("invalid_channel_route");
    protocol::RuntimeIdentity identity;
    {
      auto access = co_await host.workspaces->workspace_for_project(project_id);
      auto const& engine = access.engine();
      auto found = engine.runtimes.find(call.scope_key);
      if (found == engine.runtimes.end()) co_return api_refusal("runtime_not_found");
      if (engine.stopping || found->second.phase != ResourcePhase::ready) co_return api_refusal("runtime_busy");
      identity = found->second.identity;
    }
    auto executor = co_await asio::this_coro::executor;
    auto id = host.channels.create(std::move(identity), executor);
    if (!id) co_return api_refusal(id.error().code);
    (*args)["channelId"] = *id;
    created = std::move(*id);
  }
  if (call.method == "channel.message") {
    auto data = args != nullptr ? string_member(*args, "data") : std::nullopt;
    if (!data || data->size() > kChannelMessageMax) co_return api_refusal("invalid_channel_frame");
  }
  NodeCommand command;
  {
    auto access = co_await host.workspaces->workspace_for_project(project_id);
    auto& engine = access.engine();
    if (call.cancel && call.cancel->cancelled()) co_return api_refusal("request_cancelled");
    if (call.request_id.empty() || call.request_id.size() > 128 || call.method.empty() || call.method.size() > 128) {
      co_return api_refusal("invalid_request");
    }
    if (auto conflict = engine.find_request_conflict(call.request_id)) co_return api_refusal(*conflict);
    auto found = engine.runtimes.find(call.scope_key);
    bool const stopping = engine.stopping || engine.stopping_projects.contains(project_id);
    // A runtime that is gone or going has closed its channels already.
    if (call.method == "channel.close") {
      bool const gone = found == engine.runtimes.end() || !engine.node_available || stopping ||
                        phase_unusable(found->second.phase);
      if (gone) {
        if (close_id) host.channels.remove_channel(*close_id);
        co_return json::value(json::object{{"result", nullptr}});
      }
    }
    if (found == engine.runtimes.end()) co_return api_refusal("runtime_not_found");
    if (!engine.node_available) co_return api_refusal("node_unavailable");
    if (stopping || phase_unusable(found->second.phase)) co_return api_refusal("runtime_busy");
    command.request_id = call.request_id;
    command.identity = found->second.identity;
    command.scope_key = call.scope_key;
    if (is_channel_method(call.method)) {
      command.kind = call.method;
      command.payload = call.args;
    } else {
      command.kind = "runtime.invoke";
      command.payload = json::object{{"method", call.method}, {"args", call.args}};
    }
    auto registered = engine.register_node_execution(
        command.request_id, core::NodeExecution{project_id, call.scope_key, command.kind, command.identity});
    if (!registered) co_return api_refusal(registered.error().code);
  }
  // The workspace is given back before the runtime's answer is awaited.
  auto answer = co_await spawn_node_command_task(call.host, std::move(command), call.limit);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto* object = answer->if_object();
  if (object == nullptr || object->contains("error")) co_return answer;
  if (call.method == "channel.close") {
    if (close_id) host.channels.remove_channel(*close_id);
    co_return answer;
  }
  if (call.method == "channel.open" && created) {
    json::object result;
    if (auto const* given = object->if_contains("result"); given != nullptr && given->is_object()) {
      result = given->get_object();
    }
    result["channelId"] = *created;
    co_return json::value(json::object{{"result", std::move(result)}});
  }
  co_return answer;
}

}  // namespace

std::string scope_key_project_id(std::string_view key) {
  auto parsed = platform::json::parse(key);
  if (!parsed) return {};
  auto const* array = parsed->if_array();
  if (array == nullptr || array->size() != 4) return {};
  auto const& items = *array;
  if (!items[0].is_string() || !items[1].is_string()) return {};
  if (!platform::json::decode<protocol::ResourceKind>(items[2])) return {};
  bool const number = items[3].is_uint64() || (items[3].is_int64() && items[3].get_int64() >= 0);
  if (!number) return {};
  return std::string(items[0].get_string());
}

bool channel_route_allowed(json::object const& args) {
  auto const kind = string_member(args, "kind").value_or("");
  auto const origin = string_member(args, "origin").value_or("");
  std::optional<std::string_view> derived;
  for (auto const& row : kDerivedPaths) {
    if (row.kind == kind && row.origin == origin) derived = row.path;
  }
  auto route = string_member(args, "route").value_or("");
  if (route.empty()) route = derived.value_or("");
  if (route.find('#') != std::string_view::npos || route.find("//") != std::string_view::npos) return false;
  auto const mark = route.find('?');
  auto const path = route.substr(0, mark);
  auto const query = mark == std::string_view::npos ? std::string_view() : route.substr(mark + 1);
  bool const allowed = kind == "bridge" ? listed(kBridgePathNames, path)
                       : kind == "cdp"  ? listed(kCdpPaths, path)
                                        : listed(kDevToolsPaths, path);
  if (!allowed) return false;
  if (derived && path != *derived) return false;
  auto pairs = platform::url::read_form(query);
  if (!pairs) return false;
  if (!pairs->empty()) {
    auto const webview = string_member(args, "webviewId");
    bool const place = (path == "/cdp/page" && kind == "cdp") || (path == "/bridge/view" && kind == "bridge");
    if (pairs->size() != 1 || (*pairs)[0].first != "webviewId" || !webview || (*pairs)[0].second != *webview ||
        !place) {
      return false;
    }
  }
  return true;
}

asio::awaitable<ApiValue> run_workspace_runtime_method(RuntimeInvocation invocation) {
  std::optional<std::string> created;
  auto answer = co_await invoke(invocation, created);
  if (created) {
    bool const failed = !answer || (answer->is_object() && answer->get_object().contains("error"));
    if (failed) invocation.host->channels.remove_channel(*created);
  }
  co_return answer;
}

asio::awaitable<ApiValue> run_workspace_channel_command(std::string target_key, RuntimeMethodRequest request,
                                                        std::chrono::seconds limit, std::shared_ptr<HostState> host) {
  RuntimeInvocation invocation{std::move(target_key), std::move(request.request_id), std::move(request.method),
                               std::move(request.params), limit, nullptr, std::move(host)};
  auto answer = co_await run_workspace_runtime_method(std::move(invocation));
  co_return answer;
}

}  // namespace workspace::host
