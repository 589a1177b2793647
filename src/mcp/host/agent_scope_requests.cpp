#include "mcp/host/agent_scope_requests.hpp"

#include <string_view>
#include <utility>

#include "platform/crypto.hpp"

namespace mcp::host {

namespace pjson = platform::json;
using Shape = pjson::ObjectReader::Shape;

namespace {

bool bounded(std::string_view text) { return !text.empty() && text.size() <= kMaxScopeTextBytes; }

bool bounded_if_present(std::optional<std::string> const& text) { return !text || bounded(*text); }

}  // namespace

platform::Result<AgentScopeRequest> tag_invoke(pjson::decode_tag<AgentScopeRequest>, boost::json::value const& value) {
  AgentScopeRequest request;
  pjson::ObjectReader reader(value, "AgentScopeRequest", Shape::object_or_array);
  reader.required("namespace", request.ns)
      .required("sessionId", request.session_id)
      .optional("projectId", request.project_id)
      .required("runId", request.run_id)
      .required("leaseId", request.lease_id);
  return reader.finish(std::move(request));
}

platform::Result<LeaseRequest> tag_invoke(pjson::decode_tag<LeaseRequest>, boost::json::value const& value) {
  LeaseRequest request;
  pjson::ObjectReader reader(value, "LeaseRequest", Shape::object_or_array);
  reader.required("namespace", request.ns).required("leaseId", request.lease_id);
  return reader.finish(std::move(request));
}

platform::Result<RevokeRequest> tag_invoke(pjson::decode_tag<RevokeRequest>, boost::json::value const& value) {
  RevokeRequest request;
  pjson::ObjectReader reader(value, "RevokeRequest", Shape::object_or_array);
  reader.required("namespace", request.ns)
      .optional("sessionId", request.session_id)
      .optional("projectId", request.project_id);
  return reader.finish(std::move(request));
}

bool is_valid(AgentScopeRequest const& request) {
  return bounded(request.ns) && bounded(request.session_id) && bounded_if_present(request.project_id) &&
         bounded(request.run_id) && platform::crypto::parse_uuid_text(request.lease_id).has_value();
}

bool is_valid(LeaseRequest const& request) {
  return bounded(request.ns) && platform::crypto::parse_uuid_text(request.lease_id).has_value();
}

bool is_valid(RevokeRequest const& request) {
  return bounded(request.ns) && bounded_if_present(request.session_id) && bounded_if_present(request.project_id) &&
         !(request.session_id && request.project_id);
}

}  // namespace mcp::host
