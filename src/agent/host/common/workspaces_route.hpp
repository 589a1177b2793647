// GET /api/workspaces: the IDE's workspace catalog as the agent daemon sees
// it. Each listing fetches the catalog anew from the configured source, marks
// which roots exist here, moves the stored sessions of a workspace whose root
// has moved onto the new root, and records every workspace's display name.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/host/common/state.hpp"
#include "module_transport/catalog.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

//! Code of a refused relink: the workspace has a live run.
inline constexpr std::string_view kSessionBusyCode = "session_busy";

//! Inserts or renames every (workspace id, name) pair in one transaction
//! under the store's write gate: all pairs are written or none. An empty list
//! commits an empty transaction.
platform::Result<void> upsert_workspace_labels(point::PointStore& store,
                                               std::vector<std::pair<std::string, std::string>> const& labels);

//! Moves the sessions of `workspace_id` whose cwd is not `root` onto `root`
//! (supersedes their bindings, pauses their queued inputs, sets cwd and
//! project id), in one transaction under the write gate. Nothing to move is
//! success; a live run of the workspace refuses with "session_busy".
platform::Result<void> relink_workspace_sessions(point::PointStore& store, std::string const& workspace_id,
                                                 std::string const& root, std::int64_t now_millis);

//! The IDE's catalog from the configured source, in the catalog's order, each
//! display name recorded in `workspace_labels`; or the error (code and
//! status) callers answer unchanged: 503 "ide_workspace_source_not_configured"
//! without a source, else the source's own failure.
boost::asio::awaitable<platform::Result<std::vector<module_transport::WorkspaceEntry>>> fetch_workspace_catalog(
    std::shared_ptr<AgentHostState const> state, platform::BlockingPool& pool);

//! The listing: entries in catalog order with `root_available` set here, or
//! the error (code and status) the route answers with.
boost::asio::awaitable<platform::Result<std::vector<module_transport::WorkspaceEntry>>> list_workspaces(
    std::shared_ptr<AgentHostState const> state, platform::BlockingPool& pool);

//! The route's handler: 200 {"can_create":..,"workspaces":[..]} or the error.
platform::net::Handler list_workspaces_handler(std::shared_ptr<AgentHostState const> state,
                                               platform::BlockingPool& pool);

}  // namespace agent::host
