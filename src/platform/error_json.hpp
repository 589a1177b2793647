// JSON bodies of error answers. The workspace and MCP daemons answer
// {"error": code} (with "users" when the holders of a resource are known);
// the agent daemon answers {"error": {"code": code}}. The HTTP status travels
// beside the body, in `Error::status`.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace platform {

//! {"error": code}.
boost::json::value workspace_error_body(std::string_view code);

//! {"error": code, "users": users}; for refusals whose holders are known.
boost::json::value workspace_error_body(std::string_view code, boost::json::array users);

//! {"error": {"code": code}}.
boost::json::value agent_error_body(std::string_view code);

//! Compact text of an error body, members in the order above.
std::string to_json_text(boost::json::value const& body);

}  // namespace platform
