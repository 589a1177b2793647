#include "workspace/host/node/runtime_cleanup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/value_from.hpp>

#include <utility>

#include "platform/json.hpp"
#include "platform/utf8.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/host/devtools/devtools_leases.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/clients/releases.hpp"
#include "workspace/host/debug_road/remote_debug_shutdown.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

//! The first `limit` code points of `text` (read as `utf8_lossy` does).
std::string first_chars(std::string_view text, std::size_t limit) {
  auto const clean = platform::utf8_lossy(text);
  std::size_t at = 0;
  for (std::size_t count = 0; at < clean.size() && count < limit; ++count) {
    at += platform::decode_utf8(clean, at).length;
  }
  return clean.substr(0, at);
}

//! Release 3: the identity's data channels, taken out and closed.
asio::awaitable<void> release_channels(std::shared_ptr<HostState> host, protocol::RuntimeIdentity identity) {
  co_await host->channels.close_identity_channels(identity);
}

//! Release 4: the revoked remote-debug session's confirmation; none when
//! there was no session to revoke.
asio::awaitable<std::optional<std::string>> wait_debug_session_cleanup(
    std::shared_ptr<remote_debug::RuntimeRecord> revoked, RemoteDebugTimings timings) {
  if (!revoked) co_return std::nullopt;
  auto outcome = co_await confirm_runtime_closed(std::move(revoked), std::move(timings));
  co_return outcome;
}

//! Step 2 of the supervisor: the outcome into the runtime record of exactly
//! `identity`, published when the owner check passes.
void record_cleanup_outcome(core::Engine& engine, protocol::RuntimeIdentity const& identity,
                    std::optional<std::string> const& outcome) {
  auto const key = protocol::execution_scope_key(identity);
  auto found = engine.runtimes.find(key);
  if (found == engine.runtimes.end() || !(found->second.identity == identity)) return;
  auto& record = found->second;
  if (!record.metadata.is_object()) record.metadata = json::object();
  record.metadata.as_object()["remoteCleanup"] = remote_cleanup_record(outcome);
  // A refused owner check keeps the change in the record, unpublished.
  if (!engine.node_owner_for_compiler(identity.project_id, key)) return;
  auto published = engine.publish_runtime_event(
      identity.project_id, "runtime.changed", platform::json::write(json::object{{"runtime", core::runtime_json(record)}}));
  (void)published;
}

}  // namespace

std::string runtime_cleanup_key(protocol::RuntimeIdentity const& identity) {
  return platform::json::write(json::value_from(identity));
}

json::object remote_cleanup_record(std::optional<std::string> const& outcome) {
  if (!outcome) return json::object{{"status", "closed"}};
  return json::object{{"error", first_chars(*outcome, kRemoteCleanupErrorChars)}, {"status", "unknown"}};
}

asio::awaitable<RuntimeCleanupReceiver> run_runtime_cleanup(std::shared_ptr<HostState> host,
                                                           protocol::RuntimeIdentity identity) {
  // 1. Without a registry (a bare host) the cleanup runs unshared.
  auto fences = host->workspaces ? host->workspaces->get_or_create(identity.project_id)->cleanup_fences
                                 : std::make_shared<core::CleanupFences>();
  auto key = runtime_cleanup_key(identity);
  // 2. Join the running cleanup, or register a new one.
  core::CleanupFence fence;
  std::optional<std::pair<core::CleanupFenceWriter, core::CleanupResultWriter>> writers;
  {
    auto guard = co_await fences->lock.lock();
    if (auto found = fences->fences.find(key); found != fences->fences.end()) {
      fence = found->second;
    } else {
      fence.result = std::make_shared<core::CleanupResultCell>();
      fence.fence = std::make_shared<core::CleanupFenceCell>();
      fences->fences.emplace(key, fence);
      ++fences->started;
      writers.emplace(core::CleanupFenceWriter(fence.fence), core::CleanupResultWriter(fence.result));
    }
  }
  // 3. Only the call that registered it starts the two tasks.
  if (writers) {
    auto executor = co_await asio::this_coro::executor;
    auto worker = TaskHandle<std::optional<std::string>>::spawn(
        executor, runtime_cleanup_worker(host, identity, std::move(writers->first)));
    asio::co_spawn(executor,
                   runtime_cleanup_supervisor(std::move(worker), identity, host, std::move(key), fences,
                                              std::move(writers->second)),
                   asio::detached);
  }
  // 4. A fence whose writer is gone counts as raised.
  while (!fence.fence->passed()) co_await fence.fence->changed.wait();
  co_return fence.result;
}

asio::awaitable<std::optional<std::string>> wait_runtime_cleanup_result(RuntimeCleanupReceiver receiver) {
  while (!receiver->settled()) co_await receiver->changed.wait();
  if (!receiver->value) co_return std::string(kRuntimeCleanupResultLost);
  co_return *receiver->value;
}

asio::awaitable<std::optional<std::string>> runtime_cleanup_worker(std::shared_ptr<HostState> host,
                                                                  protocol::RuntimeIdentity identity,
                                                                  core::CleanupFenceWriter fence) {
  using namespace asio::experimental::awaitable_operators;
  // 1. Only a session of exactly this identity is touched.
  auto revoked = revoke_runtime(host->remote_debug, identity);
  // 2.
  fence.raise();
  // 3.1 The toolbar state, awaited; 3.2 the leases (taken out of the
  // table first, closed after).
  co_await toolbars::release_runtime_sessions(host, identity);
  DevToolsLeases::take_bound_to_runtime(*host, identity);
  // 3.3-3.4 run together; the remote-debug confirmation is the result.
  auto channels = release_channels(host, identity);
  auto debug = wait_debug_session_cleanup(std::move(revoked), host->remote_debug_timings);
  auto outcome = co_await (std::move(channels) && std::move(debug));
  co_return outcome;
}

asio::awaitable<void> runtime_cleanup_supervisor(TaskHandle<std::optional<std::string>> worker,
                                                 protocol::RuntimeIdentity identity, std::shared_ptr<HostState> host,
                                                 std::string key, std::shared_ptr<core::CleanupFences> fences,
                                                 core::CleanupResultWriter result) {
  // 1.
  auto joined = co_await worker.join();
  std::optional<std::string> outcome =
      joined ? std::move(*joined) : std::optional<std::string>(std::string(kRuntimeCleanupWorkerFailed));
  // 2.
  if (host->workspaces) {
    auto access = co_await host->workspaces->workspace_for_project(identity.project_id);
    record_cleanup_outcome(access.engine(), identity, outcome);
  }
  // 3. A later cleanup of the same key is left alone.
  {
    auto guard = co_await fences->lock.lock();
    auto found = fences->fences.find(key);
    if (found != fences->fences.end() && result.writes(found->second.result)) fences->fences.erase(found);
  }
  // 4.
  result.set(std::move(outcome));
}

std::vector<RuntimeCleanupReceiver> running_cleanups(HostState const& host) {
  std::vector<RuntimeCleanupReceiver> running;
  if (!host.workspaces) return running;
  for (auto const& [project, state] : host.workspaces->registered_states()) {
    for (auto const& [key, fence] : state->cleanup_fences->fences) {
      if (!fence.result->settled()) running.push_back(fence.result);
    }
  }
  return running;
}

}  // namespace workspace::host
