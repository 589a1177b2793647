// The operations routes: POST "/api/v1/operations" submits one of the ten
// operation kinds (validated per kind, scope and claims worked out, the stop
// plan it needs made, admitted, its body started) and answers the admission
// at once; GET "/api/v1/operations" and "/api/v1/operations/{id}" show
// operations, POST ".../{id}/cancel" asks one to stop, and POST
// ".../takeover/release" gives up the caller's takeovers. Also
// `start_runtime_operation`, a compiler start as an admitted operation whose
// result the caller waits for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/net/request.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/host/operations/operation_records.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::host {

//! Scope and claims of running a stop plan.
struct PlanClaims {
  core::OperationScope scope;
  std::vector<core::ResourceClaim> claims;
};

//! A batch: the projects of its request that have a workspace in `engine`,
//! in the engine's order, claiming everything. A plan: its project, and
//! everything for a whole-project plan, else per planned resource by owner
//! (compiler runtime → the five compiler claims, plugin → the feature of
//! the kind the engine records for it, terminal → that terminal instance),
//! sorted without repeats. Errors: "plan_not_found", "plugin_not_found",
//! "owner_conflict".
platform::Result<PlanClaims> resolve_plan_claims(core::Engine const& engine, std::string const& plan_id);

//! The five claims of the compiler runtime, in order.
std::vector<core::ResourceClaim> compiler_runtime_claims();

//! Validates and admits one submission; when accepted its body runs in a
//! task of its own. Answers the admission with "workspaces" (every object
//! sorted by member name) as soon as the operation is started or refused.
//! `parent` is the context of the operation whose body submits, if any.
boost::asio::awaitable<platform::Result<boost::json::object>> submit_operation(
    std::shared_ptr<HostState> host, OperationSubmission submission, core::OperationCaller owner,
    std::optional<core::OperationContext> parent = std::nullopt);

//! The route's handler after the body was read: the caller from the headers
//! (dropped when the body says "automation"), the submission, and 202 when
//! accepted, else 200.
boost::asio::awaitable<platform::Result<std::pair<unsigned, boost::json::object>>> post_operation(
    std::shared_ptr<HostState> host, platform::net::Request const& request, OperationRequestBody body);

//! Submits "compile.start" for `start` and, when accepted, waits for the
//! runner's `Runtime` (merged into the answer) or, without one, the
//! operation's final snapshot; "workspaces" is then listed afresh for the
//! coordination scope.
boost::asio::awaitable<platform::Result<boost::json::object>> start_runtime_operation(std::shared_ptr<HostState> host,
                                                                                     StartRuntime start,
                                                                                     core::OperationCaller caller);

//! POST and GET "/api/v1/operations", GET "/api/v1/operations/{id}", POST
//! "/api/v1/operations/{id}/cancel", POST "/api/v1/operations/takeover/release".
std::vector<RouteHandler> operation_route_handlers(std::shared_ptr<HostState> const& host);

}  // namespace workspace::host
