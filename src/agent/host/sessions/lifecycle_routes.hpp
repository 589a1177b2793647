// The session lifecycle routes: archive and restore, removal of one archived
// session or of an archived group, the archived list, and the workspace
// removal that Main calls when it forgets a workspace.
//
// The changing routes share one frame: the gate lock whole (no queue change
// and no run start of any session meanwhile), 503 "host_stopping" once the
// stop has begun, the store's one transaction, the session's queue gate
// forgotten, the gate lock released; after it the scope revocation at the
// MCP daemon (best effort) and, where rows went, the pass over pending file
// deletions with the count of what it left.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/host/common/api_error.hpp"
#include "agent/host/common/state.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

//! The body of archive, restore and remove; other members are ignored.
struct Revision {
  std::int64_t revision = 0;
};
platform::Result<Revision> tag_invoke(platform::json::decode_tag<Revision>, boost::json::value const& value);

//! The body of the group removal; other members are refused.
struct RemoveArchivedGroup {
  std::optional<std::string> project_id;
};
platform::Result<RemoveArchivedGroup> tag_invoke(platform::json::decode_tag<RemoveArchivedGroup>,
                                                 boost::json::value const& value);

//! The archived list's query; other keys are ignored.
struct ArchivedSessionsQuery {
  std::string q;
  std::optional<std::int64_t> since;
  std::int64_t offset = 0;
};
platform::Result<ArchivedSessionsQuery> tag_invoke(platform::net::query_tag<ArchivedSessionsQuery>,
                                                   platform::net::QueryReader& reader);

//! A lifecycle store failure as its answer, by its code: "session_missing"
//! 404; "session_busy", "session_changed", "session_capacity_reached" 409
//! with that code; anything else 409 "session_changed_or_unavailable".
HostApiError map_lifecycle_error(platform::Error const& error);

//! Withdraws the scopes of a session or a project at the MCP daemon when an
//! identity source is configured, within the revocation deadline; a failure
//! only writes the line "agent_scope_revoke_failed".
boost::asio::awaitable<void> revoke_identities_best_effort(std::shared_ptr<AgentHostState const> state,
                                                           std::optional<std::string> session_id,
                                                           std::optional<std::string> project_id);

platform::net::Handler archive_session_handler(std::shared_ptr<AgentHostState const> state,
                                               platform::BlockingPool& pool);
platform::net::Handler restore_session_handler(std::shared_ptr<AgentHostState const> state,
                                               platform::BlockingPool& pool);
platform::net::Handler remove_session_handler(std::shared_ptr<AgentHostState const> state,
                                              platform::BlockingPool& pool);
platform::net::Handler list_archived_sessions_handler(std::shared_ptr<AgentHostState const> state,
                                                      platform::BlockingPool& pool);
platform::net::Handler remove_archived_group_handler(std::shared_ptr<AgentHostState const> state,
                                                     platform::BlockingPool& pool);
platform::net::Handler remove_workspace_sessions_handler(std::shared_ptr<AgentHostState const> state,
                                                         platform::BlockingPool& pool);

}  // namespace agent::host
