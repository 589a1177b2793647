// The command catalog routes: GET /api/providers/{provider}/commands (a
// provider's catalog for a folder, before any conversation exists) and GET
// /api/sessions/{id}/commands (the catalog of a session's provider for its
// folder, stamped with its provider_revision). Both check the host before and
// after building, since building may start the provider's program; neither
// holds a lock while it builds nor changes anything.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/adapter/command_catalog.hpp"
#include "agent/host/common/state.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

//! The provider route's query: both optional, other keys ignored.
struct ProviderCommandsQuery {
  //! "projectId", also accepted as "workspace_id" (not both).
  std::optional<std::string> project_id;
  std::optional<std::string> cwd;
};

platform::Result<ProviderCommandsQuery> tag_invoke(platform::net::query_tag<ProviderCommandsQuery>,
                                                   platform::net::QueryReader& reader);

//! The context a catalog is built in: the blocking pool for the folder scan,
//! the host clock, HOME and the probe options.
adapter::CommandCatalogContext command_catalog_context(std::shared_ptr<AgentHostState const> const& state,
                                                       platform::BlockingPool& pool);

//! GET /api/providers/{provider}/commands: 200 {"catalog","provider"}; 409
//! "host_not_idle"; 400 "provider_not_configured"; 502 the catalog's error.
platform::net::Handler provider_commands_handler(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool);

//! GET /api/sessions/{id}/commands: 200 {"catalog","provider_revision",
//! "session_id"}; 409 "host_not_idle", "provider_unavailable",
//! "session_changed"; 404 "session_not_found"; 400 "provider_not_configured";
//! 502 the catalog's error.
platform::net::Handler session_commands_handler(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool);

}  // namespace agent::host
