#include "workspace/host/debug_road/package_watch_start.hpp"

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "platform/blocking_pool.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/debug_road/debug_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/debug_road/debug_commands.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/packages/fingerprint.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"
#include "workspace/host/remote_debug/packages/watch.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace rd = remote_debug;

namespace {

asio::awaitable<std::expected<bool, std::string>> probe_of_host(std::weak_ptr<HostState> weak,
                                                                protocol::RuntimeIdentity identity) {
  auto host = weak.lock();
  if (!host) co_return std::unexpected(std::string(kRuntimeStatusUnavailable));
  auto probing = ide_automation_active(std::move(host), std::move(identity));
  co_return co_await std::move(probing);
}

asio::awaitable<std::optional<rd::ProjectFingerprint>> fingerprint_of_host(
    std::weak_ptr<HostState> weak, std::shared_ptr<rd::DebugProjectRecord const> project, std::stop_token cancel) {
  auto host = weak.lock();
  if (!host || !part_of<HostCore>(*host).blocking_pool) co_return std::nullopt;
  auto taking =
      rd::take_project_fingerprint(*part_of<HostCore>(*host).blocking_pool, std::move(project), std::move(cancel));
  co_return co_await std::move(taking);
}

}  // namespace

rd::AutoUpdateEnv package_watch_env(std::shared_ptr<HostState> const& host) {
  std::weak_ptr<HostState> weak = host;
  rd::AutoUpdateEnv env;
  env.control = [weak]() -> rd::RemoteDebugControl* {
    auto held = weak.lock();
    return held ? &part_of<DebugHost>(*held).remote_debug : nullptr;
  };
  env.automation_active = [weak](protocol::RuntimeIdentity identity) {
    return probe_of_host(weak, std::move(identity));
  };
  env.fingerprint = [weak](std::shared_ptr<rd::DebugProjectRecord const> project, std::stop_token cancel) {
    return fingerprint_of_host(weak, std::move(project), std::move(cancel));
  };
  return env;
}

void start_session_package_watch(std::shared_ptr<HostState> const& host, asio::any_io_executor executor,
                                 std::shared_ptr<rd::DebugSession> session, std::shared_ptr<rd::ResourceLease> lease) {
  if (!session || !lease || !lease->project) return;
  rd::PackageWatchInputs inputs;
  inputs.session = std::move(session);
  inputs.lease = std::move(lease);
  inputs.clock = part_of<DebugHost>(*host).remote_debug.clock;
  inputs.env = package_watch_env(host);
  inputs.probe = part_of<DebugHost>(*host).debug_stand_ins.package_watch_probe;
  (void)rd::start_package_watch(std::move(executor), std::move(inputs));
}

}  // namespace workspace::host
