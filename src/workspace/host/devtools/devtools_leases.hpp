// DevTools leases of the workspace daemon: creation (the lease route and
// the view command that prepares a DevTools front end both use
// `DevToolsLeases::create`), revocation, and the ends of leases that other
// parts of the daemon cause (a view or client going, runtime clean-up,
// project retirement, the Node service's end, shutdown). Every end takes
// the leases out of their project's registry first and then cancels each;
// the `DevToolsLeases` calls below do both, so no caller repeats them.
//
// A lease's secret leaves the daemon only in the creation answer; nothing
// here logs it or the request's "authorization" header.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "workspace/core/devtools_leases.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/host/clients/views.hpp"
#include "workspace/host/common/workspace_routes.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct DevtoolsHost;

//! The creation body; an unknown member is refused.
struct CreateRequest {
  protocol::RuntimeIdentity identity;
  std::uint32_t owner_id = 0;
  std::string view_id;
  std::string route;
};
platform::Result<CreateRequest> tag_invoke(platform::json::decode_tag<CreateRequest>, boost::json::value const& value);

//! The creation answer: leaseId, secret, webSocketUrl, diagnosticId, in
//! that order.
struct CreatedLease {
  std::string lease_id;
  std::string secret;
  std::string web_socket_url;
  std::string diagnostic_id;
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, CreatedLease const& lease);

//! The longest view id, in bytes.
inline constexpr std::size_t kMaxLeaseViewId = 256;

//! Whether the runtime of the scope may serve a lease of `route` now: the
//! code for creation ("runtime_not_found" when there is no record,
//! "runtime_busy" for every other failure), none when it may. Reads the
//! stopping and node flags and the runtime table of a held project engine.
std::optional<std::string_view> devtools_runtime_refusal(core::Engine const& engine, std::string const& scope_key,
                                                         protocol::RuntimeIdentity const& identity,
                                                         std::string_view route);

//! Two fresh version-4 UUIDs in their 32-hex simple form, joined.
std::string make_lease_secret();

struct DevToolsLeases {
  //! Validates, checks the runtime (the workspace access is given back
  //! before the registry is touched), generates the lease, and under one
  //! registry hold checks mutation again, replaces the leases of the same
  //! scope, owner, view and route, and inserts it. `scope_key` is the key
  //! the caller vouches for: it must be the identity's.
  static boost::asio::awaitable<ApiResult<CreatedLease>> create(std::shared_ptr<DevtoolsHost> host,
                                                               CreateRequest request, std::string scope_key);
  //! Ends every lease of the project (retirement).
  static std::size_t take_all(DevtoolsHost& host, std::string const& project_id);
  //! Ends every lease bound to exactly `identity` (runtime clean-up).
  static std::size_t take_bound_to_runtime(DevtoolsHost& host, protocol::RuntimeIdentity const& identity);
  //! Ends every lease of every project (the Node service's end, shutdown).
  static std::size_t cancel_all(DevtoolsHost& host);
  //! Ends the leases of the scope owned by the view (a view that leaves).
  static std::size_t release_view(DevtoolsHost& host, std::string const& scope_key, std::string const& view_id);
  //! Ends one lease of the view: false when no lease of the scope has the
  //! id; "devtools_lease_not_owned" (left alone) when another view owns it.
  static platform::Result<bool> release_view_lease(DevtoolsHost& host, std::string const& scope_key,
                                                   std::string const& view_id, std::string const& lease_id);
  //! Ends the leases of exactly `identity` owned by the view.
  static std::size_t release_view_of(DevtoolsHost& host, protocol::RuntimeIdentity const& identity,
                                     std::string const& view_id);
};

//! Takes the lease out when its id, project and route kind match, then
//! cancels it; {"released": true} in every case.
boost::json::value revoke_devtools_lease(DevtoolsHost& host, std::string const& project_id, protocol::ResourceKind kind,
                                         std::string const& lease_id);

//! POST ".../resources/{resource}/leases" and ".../leases/{lease_id}/revoke".
std::vector<RouteHandler> devtools_lease_route_handlers(std::shared_ptr<DevtoolsHost> const& host);

}  // namespace workspace::host
