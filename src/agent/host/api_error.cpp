#include "agent/host/api_error.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string_view>

#include "agent/host/routes.hpp"
#include "platform/net/extract.hpp"

namespace agent::host {

platform::net::Response into_response(HostApiError const& error) {
  if (!error.adapter_error) return api_error(error.status, error.code);
  boost::json::object body;
  body["error"] = protocol::adapter_error_api_object(*error.adapter_error);
  return platform::net::json_response(error.status, boost::json::value(std::move(body)));
}

namespace {
constexpr std::string_view kProviderFailurePrefix = "provider_failure:";
}  // namespace

platform::Error provider_failure_error(unsigned status, protocol::AdapterError const& error) {
  auto const body = boost::json::serialize(protocol::adapter_error_api_object(error));
  return platform::Error{error.code, status, std::string(kProviderFailurePrefix) + body};
}

platform::net::Response refusal_response(platform::Error const& error) {
  if (error.details.starts_with(kProviderFailurePrefix)) {
    boost::system::error_code ec;
    auto parsed = boost::json::parse(std::string_view(error.details).substr(kProviderFailurePrefix.size()), ec);
    if (!ec && parsed.is_object()) {
      boost::json::object body;
      body["error"] = std::move(parsed);
      return platform::net::json_response(error.status, boost::json::value(std::move(body)));
    }
  }
  return api_error(error.status, error.code);
}

}  // namespace agent::host
