// The routes that create sessions and change their settings: POST
// /api/sessions (project, catalog-workspace and unbound forms), the provider,
// permission-mode and model switches, and binding an unbound session to a
// catalog workspace. Store work runs on the blocking pool; the run-state lock
// is held only for the short checks, never across a store access.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/host/common/state.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

//! The body of POST /api/sessions; every member optional, null as absent.
struct NewSession {
  std::optional<std::string> permission_mode;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> scope;
  //! "projectId", also accepted as "workspace_id" (not both).
  std::optional<std::string> project_id;
};

struct ProviderSwitch {
  std::string provider;
  std::int64_t expected_revision = 0;
};

struct PermissionSwitch {
  std::string permission_mode;
  std::int64_t expected_revision = 0;
};

struct ModelSwitch {
  std::string model;
  std::int64_t expected_revision = 0;
};

struct BindWorkspaceInput {
  //! "projectId", also accepted as "workspace_id" (not both).
  std::string project_id;
  std::string instance;
};

platform::Result<NewSession> tag_invoke(platform::json::decode_tag<NewSession>, boost::json::value const& value);
platform::Result<ProviderSwitch> tag_invoke(platform::json::decode_tag<ProviderSwitch>,
                                            boost::json::value const& value);
platform::Result<PermissionSwitch> tag_invoke(platform::json::decode_tag<PermissionSwitch>,
                                              boost::json::value const& value);
platform::Result<ModelSwitch> tag_invoke(platform::json::decode_tag<ModelSwitch>, boost::json::value const& value);

//! The body of POST /api/sessions/{id}/reasoning-effort.
struct ReasoningEffortSwitch {
  std::string reasoning_effort;
  std::int64_t expected_revision = 0;
};
platform::Result<ReasoningEffortSwitch> tag_invoke(platform::json::decode_tag<ReasoningEffortSwitch>,
                                                   boost::json::value const& value);
platform::Result<BindWorkspaceInput> tag_invoke(platform::json::decode_tag<BindWorkspaceInput>,
                                                boost::json::value const& value);

//! The handlers by route; each answers `Session` JSON or {"error":{"code"}}.
platform::net::Handler create_session_handler(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool);
platform::net::Handler switch_provider_handler(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool);
platform::net::Handler set_permissions_handler(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool);
platform::net::Handler switch_model_handler(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool);
platform::net::Handler set_reasoning_effort_handler(std::shared_ptr<AgentHostState> state,
                                                    platform::BlockingPool& pool);
platform::net::Handler bind_workspace_handler(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool);

}  // namespace agent::host
