#include "agent/host/common/api_error.hpp"

#include <boost/json/object.hpp>

#include "agent/host/common/routes.hpp"
#include "platform/net/extract.hpp"

namespace agent::host {

platform::net::Response into_response(HostApiError const& error) {
  if (!error.adapter_error) return api_error(error.status, error.code);
  boost::json::object body;
  body["error"] = protocol::adapter_error_api_object(*error.adapter_error);
  return platform::net::json_response(error.status, boost::json::value(std::move(body)));
}

}  // namespace agent::host
