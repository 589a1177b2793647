// The daemon's one API error record: an HTTP status, a snake_case code and
// optionally the provider failure behind it. Without a provider failure the
// reply is `api_error`'s {"error":{"code":...}}; with one, the "error" object
// is the failure itself in its API form (code, phase, then the present native
// members), and the record's own code is not written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/protocol/adapter_error.hpp"
#include "platform/error.hpp"
#include "platform/net/response.hpp"

namespace agent::host {

//! The code of every reply that failed on the run store.
inline constexpr std::string_view kPointStorageError = "point_storage_error";

struct HostApiError {
  unsigned status = 500;
  std::string code;
  std::optional<protocol::AdapterError> adapter_error;

  friend bool operator==(HostApiError const&, HostApiError const&) = default;
};

//! The reply with the error's status and "content-type: application/json".
platform::net::Response into_response(HostApiError const& error);

//! A provider failure carried through a `platform::Error` (for services
//! whose refusals are plain errors): the code is the failure's, the details
//! hold its API form after a fixed prefix.
platform::Error provider_failure_error(unsigned status, protocol::AdapterError const& error);

//! The reply for a refusal: a provider failure made by
//! `provider_failure_error` with its "error" object, else `api_error`.
platform::net::Response refusal_response(platform::Error const& error);

}  // namespace agent::host
