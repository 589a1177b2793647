// How a view starts, as far as it can be decided from JSON alone: the
// DevTools front-end and target routes a DevTools view opens, the debug
// targets it may choose from, and what the virtual device's presence or
// absence does to a simulator view's bootstrap (its runtime API names, its
// lease and its launch block). The callers fetch the inputs and commit the
// result.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/protocol/errors.hpp"

namespace workspace::core {

inline constexpr std::string_view kDeviceStopped = "virtual-device-service-stopped";
inline constexpr std::string_view kDeviceUnavailable = "virtual-device-service-unavailable";

//! The four debug targets; false for any other text.
bool is_debug_target(std::string_view target);

//! The targets a DevTools view may choose from: Main's "availableTargets"
//! when it is a list, else the simulator view's, else ["aggregate"].
boost::json::array available_debug_targets(boost::json::value const& main_answer,
                                           boost::json::value const& simulator_bootstrap);

//! Main's "frontendRoute" when it is a text, else the target's own route;
//! one of "/devtools", "/devtools-page", "/devtools-service",
//! "/devtools-widget" (any, whatever the target), else 502
//! "invalid_devtools_frontend_route".
std::expected<std::string, protocol::WorkspaceApiError> devtools_frontend_route(
    std::string_view target, boost::json::value const& main_answer);

//! Main's "targetRoute" when it is a text, else the target's own route (page:
//! "/cdp/page?webviewId=" and Main's "currentPageWebviewId" form-encoded,
//! 409 "debug_target_not_ready" without a non-empty one). The route must
//! have the target's form: "/devtools", "/cdp/service", "/cdp/widget"
//! exactly, or "/cdp/page" with at most one query pair "webviewId" of 1 to
//! 256 bytes; else 502 "invalid_devtools_target_route".
std::expected<std::string, protocol::WorkspaceApiError> devtools_target_route(
    std::string_view target, boost::json::value const& main_answer);

//! One of the two virtual-device launch-block reasons.
bool is_device_reason(boost::json::value const* reason);

//! The builtins in order, then the last "."-segment of each registered
//! method in order, empty segments and repeats left out.
boost::json::array device_api_names(boost::json::value const* builtins, boost::json::array const& registered);

//! The attach's check of the device's method names: the last "."-segment of
//! each (one trailing "." ignored) is not empty, and each is a text.
bool device_method_names_valid(boost::json::array const& registered);

//! The device serves under `lease_id`: runtimeApiNames from the builtins and
//! the registered methods, the lease, not blocked, no sync owed, and no
//! virtual-device launch block.
void apply_device_available(boost::json::object& bootstrap, std::string_view lease_id,
                            boost::json::array const& registered);

//! The device is missing: the builtins only, no lease, no sync owed; a view
//! that requires the device is blocked with the stopped or the unavailable
//! reason, one that does not loses a virtual-device launch block.
void apply_device_unavailable(boost::json::object& bootstrap, bool stopped);

//! An attach found the device missing for a view that needs it: the launch
//! is blocked with the stopped or the unavailable reason, no sync owed.
void block_launch_for_device(boost::json::object& bootstrap, bool stopped);

//! Whether the bootstrap says the launch needs the device (true only for the
//! JSON value true).
bool requires_device(boost::json::object const& bootstrap);

}  // namespace workspace::core
