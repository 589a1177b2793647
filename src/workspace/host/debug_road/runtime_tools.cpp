#include "workspace/host/debug_road/runtime_tools.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "workspace/host/debug_road/debug_host.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/runtime/runtime_automation.hpp"
#include "workspace/host/remote_debug/runtime/runtime_handle.hpp"
#include "workspace/host/remote_debug/runtime/runtime_methods.hpp"
#include "workspace/host/remote_debug/runtime/runtime_reference.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace rd = remote_debug;

namespace {

using ToolAnswer = std::expected<json::value, std::string>;

std::unexpected<std::string> phone_tool_error(std::string_view code) { return std::unexpected(std::string(code)); }

//! The kind the call names: "kind" of a select, "runtime"."kind" of a run.
std::optional<std::string> phone_runtime_kind(std::string_view tool, json::object const& arguments) {
  json::object const* holder = &arguments;
  if (tool != "ide.runtime.select") {
    auto const* runtime = arguments.if_contains("runtime");
    if (runtime == nullptr || !runtime->is_object()) return std::nullopt;
    holder = &runtime->get_object();
  }
  auto const* kind = holder->if_contains("kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  return std::string(kind->get_string());
}

asio::awaitable<ToolAnswer> select_phone_runtime(std::shared_ptr<DebugHost> host, protocol::RuntimeIdentity identity,
                                                 std::string kind, json::object arguments) {
  auto session = host->remote_debug.find_scope_runtime(identity);
  if (!session || session->closed() || rd::session_link_kind(*session) != kind) {
    co_return phone_tool_error(rd::kDebugClosed);
  }
  json::object params;
  for (std::string_view name : {"target", "sessionId", "timeoutMs"}) {
    if (auto const* value = arguments.if_contains(name)) params[name] = *value;
  }
  auto ready = co_await rd::wait_runtime_ready(std::move(session), json::value(std::move(params)));
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  co_return json::value(std::move(*ready));
}

}  // namespace

asio::awaitable<ToolAnswer> run_phone_runtime_tool(std::shared_ptr<DebugHost> host, protocol::RuntimeIdentity identity,
                                                   std::string tool, json::object arguments,
                                                   core::CancellationToken token) {
  auto kind = phone_runtime_kind(tool, arguments);
  // A reference that names no transport names no runtime.
  if (kind != "usb" && kind != "lan" && kind != "mqtt") co_return phone_tool_error(rd::kInvalidRuntimeReference);
  if (tool == "ide.runtime.select") {
    auto selected = co_await select_phone_runtime(std::move(host), std::move(identity), std::move(*kind),
                                                  std::move(arguments));
    co_return selected;
  }
  rd::RuntimeRunSeams seams;
  seams.handle_of = [](std::shared_ptr<rd::DebugSession> const& session) { return rd::live_runtime_handle(session); };
  seams.wait_ready = [](std::shared_ptr<rd::DebugSession> session, json::object params) {
    return rd::wait_runtime_ready(std::move(session), json::value(std::move(params)));
  };
  seams.cancelled = [token]() { return token.is_cancelled(); };
  // `host` owns the registry the handler reads and stays alive across the wait.
  auto answer = co_await rd::run_ide_runtime_tool(host->remote_debug, std::move(identity), std::move(arguments),
                                                  std::move(seams));
  co_return answer;
}

asio::awaitable<ToolAnswer> run_session_tool_method(std::shared_ptr<DebugHost> host, protocol::RuntimeIdentity identity,
                                                    std::string method, json::array params) {
  auto session = host->remote_debug.find_scope_runtime(identity);
  if (!session || !session->run_method) co_return phone_tool_error(rd::kDebugClosed);
  auto run = session->run_method;
  std::optional<rd::WriteContext> outside;
  auto answer = co_await run(std::move(method), std::move(params), std::move(outside));
  co_return answer;
}

}  // namespace workspace::host
