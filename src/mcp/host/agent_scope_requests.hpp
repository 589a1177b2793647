// The bodies of the agent-scope routes and their bounds. Reading is strict
// (unknown or repeated members refused, an array of the values in member
// order accepted, null counted as absent); the bounds are checked after.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace mcp::host {

//! Longest namespace, sessionId, projectId or runId, in UTF-8 bytes.
inline constexpr std::size_t kMaxScopeTextBytes = 1024;
//! Largest body of an agent-scope route.
inline constexpr std::size_t kAgentScopeBodyLimit = 65536;

struct AgentScopeRequest {
  std::string ns;
  std::string session_id;
  std::optional<std::string> project_id;
  std::string run_id;
  std::string lease_id;
};

struct LeaseRequest {
  std::string ns;
  std::string lease_id;
};

struct RevokeRequest {
  std::string ns;
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
};

platform::Result<AgentScopeRequest> tag_invoke(platform::json::decode_tag<AgentScopeRequest>,
                                               boost::json::value const& value);
platform::Result<LeaseRequest> tag_invoke(platform::json::decode_tag<LeaseRequest>, boost::json::value const& value);
platform::Result<RevokeRequest> tag_invoke(platform::json::decode_tag<RevokeRequest>, boost::json::value const& value);

//! Texts of 1 to 1024 bytes and a leaseId in a UUID text form.
bool is_valid(AgentScopeRequest const& request);
bool is_valid(LeaseRequest const& request);
//! As above, and not both sessionId and projectId.
bool is_valid(RevokeRequest const& request);

}  // namespace mcp::host
