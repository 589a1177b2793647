// The daemon's one API error record: an HTTP status, a snake_case code and
// optionally the provider failure behind it. Without a provider failure the
// reply is `api_error`'s {"error":{"code":...}}; with one, the "error" object
// is the failure itself in its API form (code, phase, then the present native
// members), and the record's own code is not written.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/protocol/adapter_error.hpp"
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

//! A refusal without a provider failure, as a route step's `std::expected`
//! error.
inline std::unexpected<HostApiError> host_refusal(unsigned status, std::string_view code) {
  return std::unexpected(HostApiError{status, std::string(code), std::nullopt});
}

}  // namespace agent::host
