// Starting and stopping the workspace daemon's host: `start_host` checks the
// bootstrap record (tokens, data root), loads the catalog (catalog.hpp),
// builds the host's fixed description (compiler log file, instance id,
// identity, plugin assets) and then the host state, the route table behind
// the request guard and the listener; `StartedHost::shutdown` stops it. The
// entry (daemon.hpp) prints the ready line in between.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "workspace/core/compiler_log_settings.hpp"
#include "workspace/host/common/catalog.hpp"
#include "workspace/host/common/config.hpp"
#include "workspace/host/node/node_service.hpp"
#include "workspace/host/common/tasks.hpp"

namespace platform {
class BlockingPool;
}  // namespace platform

namespace workspace::host {

struct HostState;
struct HostStandIns;
struct RouteHandler;

//! Default and floor of the compiler log limit.
inline constexpr std::uint64_t kDefaultCompilerLogLimit = core::kDefaultCompilerLogLimit;
inline constexpr std::uint64_t kMinCompilerLogLimit = 1024;
inline constexpr std::string_view kCompilerLogLimitVariable = "ZOLT_WORKSPACE_COMPILER_LOG_LIMIT_BYTES";
inline constexpr std::string_view kCompilerSseLogName = "compiler-sse.log";

//! At least 32 bytes, each an ASCII letter, digit, "_" or "-".
bool is_valid_token(std::string_view token);

//! The limit from the variable's value: decimal u64 with an optional "+";
//! absent, malformed or below 1024 gives the default.
std::uint64_t parse_compiler_log_limit(std::optional<std::string_view> value);

//! The plugin files that must all sit under the directory of the runtime's module.
inline constexpr char const* kPluginAssets[] = {
    "plugin-child.js",
    "plugins/ide-virtual-device/dist/worker/index.js",
    "plugins/ide-virtual-device/package.json",
    "plugins/ide-miniapp-multilingual-manager/dist/worker/index.js",
    "plugins/ide-miniapp-multilingual-manager/package.json",
};
//! Whether every plugin asset exists under the parent directory of `module_path`.
bool plugin_assets_present(std::filesystem::path const& module_path);

//! Wakes every follower of a workspace event log, pending logs included, so
//! that each stream looks at the stopping flag at once (shutdown).
void wake_event_followers(HostState& host);

class StartedHost {
 public:
  StartedHost(std::string endpoint, std::shared_ptr<HostState> host, StopSender listener_stop,
              TaskHandle<platform::Result<void>> listener_task);
  StartedHost(StartedHost&&) noexcept;
  StartedHost& operator=(StartedHost&&) noexcept;
  //! Without `shutdown`: only the immediate teardown, nothing waited for.
  ~StartedHost();

  //! "http://127.0.0.1:<port>".
  std::string const& endpoint() const { return endpoint_; }
  std::string const& instance_id() const;
  std::shared_ptr<HostState> const& host() const { return host_; }

  //! Hands the Node runtime's supervision to the host.
  void set_node_service(NodeOwner owner) { node_service_ = std::move(owner); }

  //! The orderly shutdown (shutdown.hpp); call once. Its result is the
  //! daemon's exit status.
  boost::asio::awaitable<platform::Result<void>> shutdown();

 private:
  //! Flags and signals only: operations refused, `shutdown` cancelled,
  //! `shutting_down` set, waiters woken, both stop signals fired, the
  //! listener task let go. Idempotent.
  void immediate_teardown();

  std::string endpoint_;
  std::shared_ptr<HostState> host_;
  StopSender listener_stop_;
  std::optional<NodeOwner> node_service_;
  TaskHandle<platform::Result<void>> listener_task_;
};

//! Further API routes a test program adds to the daemon's own (none in siteward).
using ExtraRoutes = std::function<std::vector<RouteHandler>(std::shared_ptr<HostState> const&)>;

//! Starts the host from the bootstrap record. Nothing is opened, bound or
//! created before the token and data-root checks pass. `stand_ins`
//! (host_stand_ins.hpp): what a test program puts in place of the daemon's
//! services (none in siteward).
boost::asio::awaitable<platform::Result<StartedHost>> start_host(HostConfig config, platform::BlockingPool& pool,
                                                                 ExtraRoutes extra_routes = {});
boost::asio::awaitable<platform::Result<StartedHost>> start_host(HostConfig config, platform::BlockingPool& pool,
                                                                 ExtraRoutes extra_routes, HostStandIns stand_ins);

}  // namespace workspace::host
