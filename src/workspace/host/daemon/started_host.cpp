// `StartedHost`: the running host as the entry holds it, its immediate
// teardown, and the binding of the ordered shutdown's steps to the host's
// services.

#include "workspace/core/registry.hpp"
#include "workspace/host/devtools/devtools_leases.hpp"
#include "workspace/host/daemon/engine_locks.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/daemon/host_start.hpp"
#include "workspace/host/remote_debug/transports/usb_helper_client.hpp"

namespace workspace::host {

namespace asio = boost::asio;
using platform::Result;

namespace {

using HostPtr = std::shared_ptr<HostState>;

asio::awaitable<void> wait_operations_idle(HostPtr host) {
  while (host->operations && host->operations->has_running()) {
    co_await sleep_for(host->shutdown_deadlines.operations_poll);
  }
}

asio::awaitable<void> declare_runtimes_lost(HostPtr host) { (void)co_await declare_node_runtimes_lost(host, false); }

asio::awaitable<void> stop_node_events(HostPtr host) {
  host->node_events.stop_all();
  co_return;
}

asio::awaitable<std::vector<protocol::RuntimeIdentity>> copy_runtime_identities(HostPtr host) {
  auto scope = co_await host->workspaces->exclusive_scope();
  std::vector<protocol::RuntimeIdentity> identities;
  for (auto const& [key, record] : scope.engine().runtimes) identities.push_back(record.identity);
  co_return identities;
}

asio::awaitable<void> lock_barrier(HostPtr host, std::chrono::steady_clock::duration limit) {
  co_await workspace_lock_barrier(*host, limit);
}

asio::awaitable<void> shutdown_remote_debug_of(HostPtr host) {
  co_await shutdown_remote_debug(host->remote_debug, host->remote_debug_timings);
}

asio::awaitable<void> close_engine(HostPtr host) {
  auto scope = co_await host->workspaces->exclusive_scope();
  // The engine's closed flag: work on a runtime is refused from here on.
  scope.engine().stopping = true;
}

asio::awaitable<Result<void>> stop_terminals(HostPtr host) { return stop_all_terminals(std::move(host)); }

asio::awaitable<std::optional<TaskOutcome<Result<void>>>> stop_node_service(std::optional<NodeOwner>* owner) {
  if (!*owner) co_return std::nullopt;
  (*owner)->stop.send();
  auto task = (*owner)->task;
  // No deadline of its own: the supervision bounds its wait for the child.
  auto outcome = co_await task.join();
  co_return outcome;
}

asio::awaitable<TaskOutcome<Result<void>>> join_listener(TaskHandle<Result<void>> task) {
  if (!task) co_return Result<void>{};
  auto outcome = co_await task.join();
  co_return outcome;
}

}  // namespace

void wake_event_followers(HostState& host) {
  if (!host.workspaces) return;
  host.workspaces->event_hub()->wake_pending();
  for (auto const& [id, state] : host.workspaces->registered_states()) state->event_log->wake();
}

StartedHost::StartedHost(std::string endpoint, std::shared_ptr<HostState> host, StopSender listener_stop,
                         TaskHandle<Result<void>> listener_task)
    : endpoint_(std::move(endpoint)),
      host_(std::move(host)),
      listener_stop_(std::move(listener_stop)),
      listener_task_(std::move(listener_task)) {}
StartedHost::StartedHost(StartedHost&&) noexcept = default;
StartedHost& StartedHost::operator=(StartedHost&&) noexcept = default;

std::string const& StartedHost::instance_id() const { return host_->fixed.instance_id; }

StartedHost::~StartedHost() {
  if (host_) immediate_teardown();
}

void StartedHost::immediate_teardown() {
  if (host_->operations) host_->operations->begin_shutdown();
  host_->shutdown.request_stop();
  host_->shutting_down = true;
  wake_event_followers(*host_);
  if (host_->runtime_notify) host_->runtime_notify->notify_all();
  if (node_service_) node_service_->stop.send();
  listener_stop_.send();
  listener_task_ = {};
}

asio::awaitable<Result<void>> StartedHost::shutdown() {
  auto host = host_;
  auto& deadlines = host->shutdown_deadlines;
  ShutdownSteps steps;
  steps.begin_operations_shutdown = [host] {
    // Remote debugging and the USB helper refuse new work from the first step on.
    host->remote_debug.stopping = true;
    if (host->remote_debug.usb_helper) host->remote_debug.usb_helper->set_stopping();
    if (host->operations) host->operations->begin_shutdown();
  };
  steps.wait_operations_idle = [host] { return wait_operations_idle(host); };
  steps.declare_runtimes_lost = [host] { return declare_runtimes_lost(host); };
  steps.cancel_shutdown = [host] { host->shutdown.request_stop(); };
  steps.stop_node_events = [host] { return stop_node_events(host); };
  steps.copy_runtime_identities = [host] { return copy_runtime_identities(host); };
  steps.run_runtime_cleanup = [host](protocol::RuntimeIdentity identity) {
    return run_runtime_cleanup(host, std::move(identity));
  };
  steps.wait_runtime_cleanup_result = [](RuntimeCleanupReceiver receiver) {
    return wait_runtime_cleanup_result(std::move(receiver));
  };
  steps.registered_cleanups = [host] { return running_cleanups(*host); };
  steps.workspace_lock_barrier = [host](std::chrono::steady_clock::duration limit) {
    return lock_barrier(host, limit);
  };
  steps.shutdown_remote_debug = [host] { return shutdown_remote_debug_of(host); };
  steps.close_engine = [host] { return close_engine(host); };
  steps.stop_terminals = [host] { return stop_terminals(host); };
  steps.close_devtools_leases = [host] { DevToolsLeases::cancel_all(*host); };
  steps.close_channels = [host] { host->channels.close_all(); };
  steps.close_desktop_clients = [host] { host->desktop_clients.close_all(); };
  steps.stop_node_service = [this] { return stop_node_service(&node_service_); };
  steps.begin_listener_stop = [this, host] {
    host->shutting_down = true;
    wake_event_followers(*host);
    if (host->runtime_notify) host->runtime_notify->notify_all();
    listener_stop_.send();
  };
  steps.join_listener = [this] { return join_listener(listener_task_); };
  steps.abort_listener = [this] { listener_task_.abort(); };
  auto result = co_await run_ordered_shutdown(std::move(steps), deadlines, host->clock);
  immediate_teardown();
  co_return result;
}

}  // namespace workspace::host
