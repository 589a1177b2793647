// A stand-in for the node road in unit tests of plugin commands: it takes
// the place of `spawn_node_command_task` (`operation_stand_ins.node_command`,
// handed in when the test makes its host),
// records each command, answers it as the plugin child would (or holds it,
// or lets its time limit pass on the host's clock), and then records the
// outcome in the engine as the road does, so that the plugin record follows
// the answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/json.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/protocol/errors.hpp"

namespace test_support {

struct FakePluginRoad {
  struct Sent {
    workspace::core::NodeStopRequest command;
    std::chrono::seconds limit;
  };
  std::vector<Sent> sent;
  //! The child's answer by command kind, as JSON text; "!code" fails the
  //! command with the daemon's code; "never" lets its limit pass and fails
  //! it with "outcome_unknown". Unlisted: the fake child's defaults.
  std::map<std::string, std::string> answers;
  //! Commands of these kinds wait for `release` before they are answered.
  std::map<std::string, std::shared_ptr<platform::Latch>> holds;
  //! Runs when a command arrives, before it is answered.
  std::function<void(workspace::core::NodeStopRequest const&)> on_command;
  //! The host made with this road (`make_plugin_road_host`).
  std::weak_ptr<workspace::host::HostState> host;

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (auto const& one : sent) out.push_back(one.command.kind);
    return out;
  }
};

inline boost::json::object default_plugin_answer(workspace::core::NodeStopRequest const& command) {
  namespace json = boost::json;
  if (command.kind == "plugin.start") return json::object{{"result", json::object{{"leaseId", "L1"}}}};
  if (command.kind == "plugin.call") {
    auto const* payload = command.payload.if_object();
    auto const* params = payload != nullptr ? payload->if_contains("params") : nullptr;
    return json::object{{"result", json::object{{"echo", params != nullptr ? *params : json::value(nullptr)}}}};
  }
  return json::object{{"result", json::object{}}};
}

inline boost::asio::awaitable<workspace::host::ApiValue> answer_plugin_command(
    std::shared_ptr<workspace::host::HostState> host, std::shared_ptr<FakePluginRoad> road,
    workspace::core::NodeStopRequest command, std::chrono::seconds limit) {
  namespace json = boost::json;
  road->sent.push_back({command, limit});
  if (road->on_command) road->on_command(command);
  if (auto hold = road->holds.find(command.kind); hold != road->holds.end()) {
    auto latch = hold->second;
    co_await latch->wait();
  }
  std::optional<std::string> failure;
  json::object answer = default_plugin_answer(command);
  if (auto scripted = road->answers.find(command.kind); scripted != road->answers.end()) {
    if (scripted->second == "never") {
      co_await host->clock->wait_until(host->clock->now() + limit);
      failure = "outcome_unknown";
    } else if (scripted->second.starts_with("!")) {
      failure = scripted->second.substr(1);
    } else {
      answer = platform::json::parse(scripted->second)->as_object();
    }
  }
  json::object const recorded = failure ? json::object{{"error", *failure}} : answer;
  {
    auto access = co_await host->workspaces->workspace_for_project(command.identity.project_id);
    (void)access.engine().complete_node_command(command, recorded);
  }
  if (failure) co_return std::unexpected(workspace::protocol::error_for_code(*failure));
  co_return json::value(answer);
}

//! The fake in place of the road, for the stand-ins a host is made with;
//! it answers through `road->host`.
inline workspace::host::HostStandIns plugin_road_stand_ins(std::shared_ptr<FakePluginRoad> const& road,
                                                          workspace::host::HostStandIns stand_ins = {}) {
  stand_ins.operations.node_command = [road](workspace::core::NodeStopRequest command, std::chrono::seconds limit) {
    return answer_plugin_command(road->host.lock(), road, std::move(command), limit);
  };
  return stand_ins;
}

//! A host made with the fake in place of the road. Plugins run only on a
//! host built with `plugin_assets_present`.
inline std::shared_ptr<workspace::host::HostState> make_plugin_road_host(std::shared_ptr<FakePluginRoad> const& road,
                                                                         workspace::host::HostDescription description) {
  auto host = std::make_shared<workspace::host::HostState>(std::move(description), plugin_road_stand_ins(road));
  road->host = host;
  return host;
}

}  // namespace test_support
