// AdapterError: a provider failure as the adapters report it. `code` and
// `phase` are fixed snake_case words; the native details are optional.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace agent::protocol {

struct AdapterError {
  //! What failed, e.g. "invalid_question".
  std::string code;
  //! The step that failed, e.g. "steer".
  std::string phase;
  std::optional<std::string> native_code;
  std::optional<std::string> native_message;
  std::optional<std::string> native_method;
  std::optional<std::string> startup_stderr;
  std::optional<std::int64_t> pid;
  bool direct_child_reaped = false;
  bool process_group_signalled = false;

  friend bool operator==(AdapterError const&, AdapterError const&) = default;
};

// Not platform::Result: a provider failure carries its phase, the native
// error and what was done to the child, which the run record stores whole.
template <class T>
using AdapterResult = std::expected<T, AdapterError>;

//! An error with only code and phase set.
inline AdapterError make_adapter_error(std::string code, std::string phase) {
  AdapterError error;
  error.code = std::move(code);
  error.phase = std::move(phase);
  return error;
}

//! The same error as a failed result.
inline std::unexpected<AdapterError> adapter_failure(std::string code, std::string phase) {
  return std::unexpected(make_adapter_error(std::move(code), std::move(phase)));
}

//! Members in declared order, absent ones as null (the stored form).
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, AdapterError const& error);

//! The form clients see in error replies and catalogs: "code", "phase", then
//! only the present members of "native_code", "native_message",
//! "native_method" and "startup_stderr", in that order; nothing else.
boost::json::object adapter_error_api_object(AdapterError const& error);

}  // namespace agent::protocol
