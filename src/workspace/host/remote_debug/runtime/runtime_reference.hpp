// The reference by which automation names one target ("page", "service" or
// "widget") of one runtime in one generation, and what such a target is
// known to support. A reference stops matching once its target reloads
// (generation) or the phone reconnects (connection generation), so a caller
// holding an old one is refused instead of acting on a different page.
//
// Members of a reference: kind, target, generation, connectionGeneration,
// sessionId (all texts), and, copied from the target status when present,
// deviceId, miniappId, rendererType, cdpBackend, cdpCapabilities.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace workspace::host::remote_debug {

class RuntimeHandle;

inline constexpr std::string_view kTargetNotReady = "REMOTE_DEBUG_TARGET_NOT_READY";
inline constexpr std::string_view kStaleRuntimeReference = "STALE_RUNTIME_REFERENCE";
inline constexpr std::string_view kInvalidRuntimeReference = "INVALID_RUNTIME_REFERENCE";

enum class CapabilityState { yes, no, unknown };

//! The reference of `target` from its status: "REMOTE_DEBUG_TARGET_NOT_READY"
//! when the status gives no session id (a "service" target then gets
//! "service").
std::expected<boost::json::object, std::string> build_runtime_reference(std::string_view kind,
                                                                        std::string_view connection_generation,
                                                                        std::string_view target,
                                                                        boost::json::value const& status);

//! Equal kind, target, generation, connectionGeneration, deviceId,
//! miniappId and sessionId (both absent, or both equal values).
bool same_runtime_reference(boost::json::value const& a, boost::json::value const& b);

//! rendererType "native" or cdpBackend "lynx".
bool is_native_runtime(boost::json::value const& reference);

//! Whether the reference's capability list names `method` or its domain;
//! unknown when the reference carries no list.
CapabilityState cdp_capability_state(boost::json::value const& reference, std::string_view method);

//! {"coverage","domSnapshot","evaluate","events","input","managedTestCleanup",
//!  "preinstallScripts","reload","screenshot","verification"}.
boost::json::object runtime_capability_map(boost::json::value const& reference);

//! A reference read once, for checks against the live target repeated on
//! it (before every step of a gesture): the reference's side of the
//! comparison is looked up here, so a check looks up only the status's.
//! Holds pointers into `reference`, which must outlive it and stay as it is.
class RuntimeReferenceCheck {
 public:
  explicit RuntimeReferenceCheck(boost::json::object const& reference);

  //! The reference's target (the empty text when it names none as a text)
  //! and session id: what the live target's status is asked for.
  std::string_view target() const { return target_; }
  std::optional<std::string_view> session_id() const;

  //! Whether the reference is the one `build_runtime_reference` makes of
  //! `status`, without making it: "REMOTE_DEBUG_TARGET_NOT_READY" when the
  //! status gives no session id, "STALE_RUNTIME_REFERENCE" when one of the
  //! seven members `same_runtime_reference` compares differs. Nothing is
  //! copied for a status whose session id and generation are texts.
  std::expected<void, std::string> check(std::string_view kind, std::string_view connection_generation,
                                         boost::json::value const& status) const;

 private:
  boost::json::value const* kind_;
  boost::json::value const* target_value_;
  boost::json::value const* connection_;
  boost::json::value const* session_id_;
  boost::json::value const* generation_;
  boost::json::value const* device_id_;
  boost::json::value const* miniapp_id_;
  std::string_view target_;
};

//! Checks `reference` against the live target: the status request's error,
//! the build's error, or "STALE_RUNTIME_REFERENCE". `handle` and `reference`
//! must outlive the returned awaitable (callers await it at once).
boost::asio::awaitable<std::expected<void, std::string>> verify_runtime_reference(
    RuntimeHandle& handle, RuntimeReferenceCheck const& reference);
//! As above, the reference read for this one check.
boost::asio::awaitable<std::expected<void, std::string>> verify_runtime_reference(
    RuntimeHandle& handle, boost::json::object const& reference);

}  // namespace workspace::host::remote_debug
