// How every workspace handler fails: a code, the status the fixed table below
// gives that code, and, only for a gate refused with "agent_busy", the
// holders. Code never picks a status itself.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace workspace::protocol {

//! One holder of a refused project gate; written with snake_case members.
struct BusyUser {
  std::string session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> project_id;
  friend bool operator==(BusyUser const&, BusyUser const&) = default;
};

struct WorkspaceApiError {
  unsigned status = 400;
  std::string code;
  //! Absent for every error built from a code alone.
  std::optional<std::vector<BusyUser>> users;
  friend bool operator==(WorkspaceApiError const&, WorkspaceApiError const&) = default;
};

//! The table's status for `code`: whole-length, case-sensitive match; 400
//! for every code the table does not list.
unsigned status_for_code(std::string_view code);

WorkspaceApiError error_for_code(std::string_view code);

//! An error with a status of the caller's choosing, for answers whose status
//! the code table does not give.
inline WorkspaceApiError api_error(std::string_view code, unsigned status) {
  return WorkspaceApiError{status, std::string(code), std::nullopt};
}

//! No code, no error.
std::optional<WorkspaceApiError> host_error_from_optional_code(std::optional<std::string_view> code);

//! {"error": code} plus "users" only when the list is present.
boost::json::value error_body(WorkspaceApiError const& error);

}  // namespace workspace::protocol
