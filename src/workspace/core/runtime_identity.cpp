#include "workspace/core/runtime_identity.hpp"

#include "workspace/core/engine.hpp"
#include "workspace/core/registry.hpp"

namespace workspace::core {

namespace asio = boost::asio;

bool runtime_identity_is_current(Engine const& engine, protocol::RuntimeIdentity const& identity) {
  if (engine.stopping || !engine.node_available) return false;
  auto found = engine.runtimes.find(protocol::execution_scope_key(identity));
  if (found == engine.runtimes.end() || !(found->second.identity == identity)) return false;
  return found->second.phase == protocol::ResourcePhase::starting ||
         found->second.phase == protocol::ResourcePhase::ready;
}

asio::awaitable<bool> runtime_identity_is_current_now(std::shared_ptr<WorkspaceRegistry> registry,
                                                      protocol::RuntimeIdentity identity) {
  if (!registry) co_return false;
  auto access = co_await registry->workspace_for_project(identity.project_id);
  bool const current = runtime_identity_is_current(access.engine(), identity);
  access.release();
  co_return current;
}

asio::awaitable<void> watch_runtime_identity(std::shared_ptr<WorkspaceRegistry> registry,
                                             protocol::RuntimeIdentity identity, std::shared_ptr<platform::Clock> clock,
                                             std::chrono::milliseconds interval) {
  for (;;) {
    bool const current = co_await runtime_identity_is_current_now(registry, identity);
    if (!current) co_return;
    co_await clock->wait_for(interval);
  }
}

}  // namespace workspace::core
