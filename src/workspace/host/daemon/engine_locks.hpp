// The workspace lock barrier of the orderly shutdown. Everything else takes
// the registry's locks directly (`exclusive_scope`, `workspace_for_project`).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "workspace/core/registry.hpp"

namespace workspace::host {

struct HostCore;

//! Takes the lock of every open workspace, releasing each at once, for at
//! most `limit`; gives up silently when the time passes.
boost::asio::awaitable<void> workspace_lock_barrier(HostCore& host, std::chrono::steady_clock::duration limit);

}  // namespace workspace::host
