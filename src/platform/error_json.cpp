#include "platform/error_json.hpp"

#include <boost/json/object.hpp>

#include "platform/json.hpp"

namespace platform {

boost::json::value workspace_error_body(std::string_view code) {
  boost::json::object body;
  body.emplace("error", code);
  return body;
}

boost::json::value workspace_error_body(std::string_view code, boost::json::array users) {
  boost::json::object body;
  body.reserve(2);
  body.emplace("error", code);
  body.emplace("users", std::move(users));
  return body;
}

boost::json::value agent_error_body(std::string_view code) {
  boost::json::object inner;
  inner.emplace("code", code);
  boost::json::object body;
  body.emplace("error", std::move(inner));
  return body;
}

std::string to_json_text(boost::json::value const& body) { return json::write(body); }

}  // namespace platform
