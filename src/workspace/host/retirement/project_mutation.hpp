// The desktop front end's hold on a project it is about to change: POST
// "/api/v1/desktop/projects/mutation" takes the hold for a gate id, keeps
// it, checks that nothing of the held project still runs ("verify"), or
// gives it back. While held, the engine refuses the project with
// "project_mutating" and its operation queue admits only stop-like kinds;
// a retired project is not torn down. Every release runs the retirement
// sweep.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::host {

//! The route's body: an object with these members, or the list of their
//! values in this order (a missing fourth value is false).
struct ProjectMutation {
  std::string project_id;
  std::string gate_id;
  bool acquire = false;
  bool verify = false;
};
platform::Result<ProjectMutation> tag_invoke(platform::json::decode_tag<ProjectMutation>,
                                             boost::json::value const& value);

//! The 36-character hyphenated UUID form, hex digits of either case. One
//! spelling only: gate ids are compared byte for byte, and two spellings of
//! one gate would make two holders.
bool is_gate_id(std::string_view text);

//! The route's steps after the body was read: none for {"ok": true}, else
//! the refusal ("invalid_request", "project_mutating",
//! "project_cleanup_unconfirmed", "project_not_found", or the catalog
//! refresh's error).
boost::asio::awaitable<std::optional<protocol::WorkspaceApiError>> apply_project_mutation(
    std::shared_ptr<HostState> host, ProjectMutation mutation);

//! POST "/api/v1/desktop/projects/mutation".
std::vector<RouteHandler> project_mutation_route_handlers(std::shared_ptr<HostState> const& host);

}  // namespace workspace::host
