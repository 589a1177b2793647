// Whether a runtime identity still names a live runtime of its workspace, and
// a watch that ends as soon as it no longer does. Long work started for a
// runtime (the compiler's capability requests, kit typings, functional
// packages) checks the first before it commits anything and races the second
// so that it is dropped when its runtime goes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "platform/clock.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::core {

class Engine;
class WorkspaceRegistry;

//! False when the engine is stopping or its Node runtime connection is not
//! available; otherwise whether the runtime table holds, under the identity's
//! scope key, a record with exactly this identity in phase starting or ready.
bool runtime_identity_is_current(Engine const& engine, protocol::RuntimeIdentity const& identity);

//! Takes the project's workspace access, evaluates the check and gives the
//! access back.
boost::asio::awaitable<bool> runtime_identity_is_current_now(std::shared_ptr<WorkspaceRegistry> registry,
                                                             protocol::RuntimeIdentity identity);

//! Ends once the identity is no longer current, checked every `interval`
//! of `clock`; holds the workspace only while it checks.
boost::asio::awaitable<void> watch_runtime_identity(std::shared_ptr<WorkspaceRegistry> registry,
                                                    protocol::RuntimeIdentity identity,
                                                    std::shared_ptr<platform::Clock> clock,
                                                    std::chrono::milliseconds interval = std::chrono::milliseconds(100));

}  // namespace workspace::core
