// The stop-plan routes: a plan for one workspace (POST
// "/api/v1/workspaces/{id}/stop-plan"), batch plans over projects (POST
// "/api/v1/stop-plan" through the exclusive scope, POST
// "/api/v1/projects/{id}/stop-plan" through the project's access), and a
// plan's or batch's current result (GET "/api/v1/stop-plans/{id}"). The
// engine makes and reads the plans; the registry's guards are given back
// before the answer is written.
#pragma once

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::host {

//! The optional body of the workspace stop-plan route: empty (no list), or
//! {"resourceIds": [...] | null} (unknown members refused), or a one-element
//! array holding that value. Surrounding white space is allowed. Every other
//! body is "invalid_request". The outer optional is the requested list.
platform::Result<std::optional<std::vector<std::string>>> parse_stop_plan_request(std::string_view body);

//! The same request as a JSON value (the parameters of a stop operation);
//! null, booleans, numbers and texts are "invalid_request".
platform::Result<std::optional<std::vector<std::string>>> parse_stop_plan_value(boost::json::value const& value);

std::vector<RouteHandler> stop_plan_route_handlers(std::shared_ptr<HostCore> const& host);

}  // namespace workspace::host
