// Native error details: a provider's own words about a failure (a JSON-RPC
// error object, a failed result line, a failed catalog command) kept beside
// the fixed code and phase of an `AdapterError`, one way for every driver.
#pragma once

#include <boost/json/fwd.hpp>

#include <string_view>

#include "agent/protocol/adapter_error.hpp"

namespace agent::adapter {

//! Fills `native_method` (the method, also when empty), `native_code` (the
//! "code" member unless missing or null: a string as it is, anything else
//! as compact JSON; otherwise cleared) and `native_message` (the first
//! present member of "message", "errors", "error", "result", "subtype", or
//! the value itself when it is a string; otherwise left as it was). All
//! three are redacted; an empty message after redaction is absent. Code and
//! phase and `startup_stderr` stay as they are. Never fails.
protocol::AdapterError fill_native_error_details(protocol::AdapterError error, boost::json::value const& native,
                                                 std::string_view method);

}  // namespace agent::adapter
