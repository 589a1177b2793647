// A project's resources addressed by kind under
// "/api/v1/projects/{project_id}/resources/{resource_id}": the state of a
// resource (GET: the compiler's runtime records, a plugin kind's plugin
// records, the terminals), one command on it (POST ".../commands": a
// compiler start, an operation, a plugin call, a terminal creation or a
// runtime method on the project's current runtime) and its start, stop and
// restart as operations (POST ".../operations").
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/host/operations/operation_records.hpp"
#include "workspace/host/common/workspace_routes.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

//! The command route's body: requestId?, method, payload (required, null
//! is a value), expected? (a runtime identity; null counts as absent).
struct FunctionCommand {
  std::optional<std::string> request_id;
  std::string method;
  boost::json::value payload = nullptr;
  std::optional<ExpectedIdentity> expected;
};
platform::Result<FunctionCommand> tag_invoke(platform::json::decode_tag<FunctionCommand>,
                                             boost::json::value const& value);

//! The operations route's body: requestId? (not used), method, payload.
struct RuntimeCommandRequest {
  std::optional<std::string> request_id;
  std::string method;
  boost::json::value payload = nullptr;
};
platform::Result<RuntimeCommandRequest> tag_invoke(platform::json::decode_tag<RuntimeCommandRequest>,
                                                   boost::json::value const& value);

//! Whether `method` is one of the runtime methods of `kind`: compiler's
//! three, simulator's 28, remoteDebug's "debug." but not "debug.compiler.".
bool resource_method_allowed(protocol::ResourceKind kind, std::string_view method);

//! The payload object with "projectId" set to `project_id`:
//! "invalid_request" when it is no object, "runtime_identity_mismatch" when
//! it names another project (a non-text counts as another).
platform::Result<boost::json::value> bind_payload_to_project(boost::json::value payload, std::string const& project_id);

//! The body of POST "/api/v1/operations" that a resource operation
//! submits, or the refusal ("unsupported_resource_method", "invalid_request",
//! "runtime_identity_mismatch"). compiler "restart" with a null or {}
//! payload gets parameters null.
platform::Result<boost::json::value> resource_operation_body(std::string const& project_id,
                                                             protocol::ResourceKind kind, std::string const& method,
                                                             boost::json::value payload);

//! The runtime a runtime method of a resource command goes to: without
//! `expected` (or for anything but "channel.close" with it) the current one
//! of the project's checkout (greatest epoch; equal epochs: the later key;
//! "runtime_not_found" when none or it is stopping or stopped); a
//! "channel.close" with `expected` reaches the record of that identity
//! whatever its phase ("execution_scope_mismatch" for another project or a
//! resource other than the compiler, "execution_replaced" when it is gone or
//! differs). An `expected` that differs from the resolved runtime:
//! "execution_replaced".
platform::Result<protocol::RuntimeIdentity> resolve_method_runtime(core::Engine const& engine,
                                                                   protocol::Snapshot const& workspace,
                                                                   std::string_view method,
                                                                   std::optional<protocol::RuntimeIdentity> const& expected);

//! GET ".../resources/{resource_id}", POST ".../commands" and POST
//! ".../operations".
std::vector<RouteHandler> resource_route_handlers(std::shared_ptr<HostState> const& host);

}  // namespace workspace::host
