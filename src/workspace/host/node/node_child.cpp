#include "workspace/host/node/node_child.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>

#include <csignal>
#include <utility>

#include "platform/json.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace process = platform::process;
using platform::Result;

namespace {

json::value text_or_null(std::optional<std::string> const& text) {
  if (!text) return nullptr;
  return json::value(*text);
}

json::value source_or_null(std::optional<Source> const& source) {
  if (!source) return nullptr;
  json::object out;
  if (source->kind == Source::Kind::main) {
    out["kind"] = "main";
  } else {
    out["kind"] = "http";
    out["url"] = source->url;
    out["token"] = source->token;
  }
  return out;
}

bool is_absolute_path(std::string const& path) { return !path.empty() && path.front() == '/'; }

}  // namespace

std::string node_bootstrap_json(NodeRuntimeConfig const& runtime, std::string const& endpoint,
                                std::string const& instance_id) {
  json::object bootstrap;
  bootstrap["endpoint"] = endpoint;
  bootstrap["token"] = runtime.token;
  bootstrap["instanceId"] = instance_id;
  bootstrap["httpTransport"] = true;
  bootstrap["frameworkCacheRoot"] = text_or_null(runtime.framework_cache_root);
  bootstrap["defaultFrameworkVersion"] = text_or_null(runtime.default_framework_version);
  bootstrap["capabilitySource"] = source_or_null(runtime.capability_source);
  bootstrap["nativeModulePath"] = text_or_null(runtime.native_module_path);
  bootstrap["appPath"] = text_or_null(runtime.app_path);
  // The bootstrap's own text, not the resolved directory.
  bootstrap["workspaceDataRoot"] = runtime.workspace_data_root.value_or("");
  return platform::json::write_sorted(bootstrap);
}

process::SpawnOptions node_spawn_options(NodeRuntimeConfig const& runtime) {
  process::SpawnOptions options;
  options.program = runtime.executable;
  options.args = {runtime.module_path};
  // The default list holds the seven token variables, in the order removed.
  options.environment.remove.push_back("NODE_OPTIONS");
  if (runtime.run_as_node) options.environment.set.emplace_back("ELECTRON_RUN_AS_NODE", "1");
  options.stdin_mode = process::Stdio::pipe;
  options.stdout_mode = process::Stdio::null;
  options.stderr_mode = process::Stdio::null;
  options.kill_on_drop = true;
  return options;
}

asio::awaitable<Result<NodeOwner>> start_node_runtime(NodeRuntimeConfig runtime, std::string endpoint,
                                                      std::string instance_id, std::shared_ptr<HostState> host,
                                                      NodeServiceTimings timings) {
  // 1. Only absolute paths; nothing else about them is checked here.
  if (!is_absolute_path(runtime.executable) || !is_absolute_path(runtime.module_path)) {
    co_return platform::fail("invalid_node_path");
  }
  // 2-3. Spawn; a failure carries the system's message.
  auto executor = co_await asio::this_coro::executor;
  auto child = process::spawn(executor, node_spawn_options(runtime));
  if (!child) co_return platform::fail(std::move(child.error()));
  // 4. The write end of its input; dropping the child kills it.
  auto input = child->take_stdin();
  if (!input) co_return platform::fail("node_bootstrap_pipe_missing");

  // 5. The bootstrap line, written to its end.
  std::string line = node_bootstrap_json(runtime, endpoint, instance_id) + "\n";
  auto [ec, written] = co_await asio::async_write(*input, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (ec) {
    // 6. Killed and reaped before the error is reported.
    (void)child->signal_group(SIGKILL);
    (void)co_await child->wait();
    co_return platform::fail("node_bootstrap_write_failed", 500, ec.message());
  }

  // 7. Hand-over to the supervision task.
  auto pgid = static_cast<std::uint32_t>(child->pid());
  co_return spawn_node_service(executor, std::move(*input), std::move(*child), pgid, std::move(host), timings);
}

}  // namespace workspace::host
