// The error answers and failures the route handlers share: {"error": code}
// (with the busy users where an error holds them) and the status of the
// workspace code table unless the caller picks one.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/error_json.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/response.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

//! The answer of `error`, with its own status.
inline platform::net::Response error_answer(protocol::WorkspaceApiError const& error) {
  return platform::net::json_response(error.status, protocol::error_body(error));
}

//! The answer of `code`: the code table's status unless `status` is given.
inline platform::net::Response error_answer(std::string_view code, unsigned status = 0) {
  auto error = protocol::error_for_code(code);
  if (status != 0) error.status = status;
  return error_answer(error);
}

//! The answer of `error`'s code, with the code table's status (not the
//! error's own).
inline platform::net::Response error_answer(platform::Error const& error) { return error_answer(error.code); }

//! {"error": code} with `status`, whatever the code table says.
inline platform::net::Response refusal_answer(unsigned status, std::string_view code) {
  return platform::net::json_response(status, platform::workspace_error_body(code));
}

//! A route's result: 200 with the value (object members in ascending byte
//! order), else {"error": code} with the failure's own status.
inline platform::net::Response sorted_result_answer(platform::Result<boost::json::value> const& result) {
  if (!result) return refusal_answer(result.error().status, result.error().code);
  return platform::net::sorted_json_response(200, *result);
}

//! The failure of `code`, with the code table's status.
inline std::unexpected<platform::Error> fail_code(std::string_view code) {
  return platform::fail(std::string(code), protocol::status_for_code(code));
}

}  // namespace workspace::host
