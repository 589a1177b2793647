// The compiler runtime's capability route, POST
// "/api/v1/node/main/capabilities", and the way to the daemon's capability
// source: `send_to_source` posts a JSON body to a `Source` (Main over the
// main connection, or an http endpoint with its bearer token). The route's
// work lives in workspace/compiler; this file hands it the host state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "workspace/compiler/env.hpp"
#include "workspace/host/common/config.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::host {

struct CompilerHost;

//! Largest capability answer read (64 MiB).
inline constexpr std::size_t kCapabilityAnswerLimit = 67'108'864;

//! Sends `method` `path` with `body` to `source` and answers the status with
//! the body parsed as JSON, whatever the status. An http source receives the
//! request at its `url` as given (the path is for the main connection), with
//! "authorization: Bearer <token>". Failure texts: "Main request timed out"
//! for a passed time-out, "response body exceeds configured limit" for an
//! answer above `limit`, others for an unreachable source or an answer that
//! is not JSON.
boost::asio::awaitable<std::expected<compiler::SourceReply, std::string>> send_to_source(
    CompilerHost const& host, Source source, std::string method, std::string path, boost::json::value body,
    std::chrono::steady_clock::duration timeout, std::size_t limit);

//! The compiler module's view of the host state.
std::shared_ptr<compiler::CompilerEnv> compiler_env(std::shared_ptr<CompilerHost> const& host,
                                                    platform::BlockingPool* pool);

std::vector<RouteHandler> capability_route_handlers(std::shared_ptr<CompilerHost> const& host,
                                                    platform::BlockingPool& pool);

}  // namespace workspace::host
