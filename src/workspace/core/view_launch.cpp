#include "workspace/core/view_launch.hpp"

#include <array>
#include <utility>

#include "platform/url.hpp"

namespace workspace::core {

namespace json = boost::json;

namespace {

protocol::WorkspaceApiError api_error(std::string_view code, unsigned status) {
  return protocol::WorkspaceApiError{status, std::string(code), std::nullopt};
}

constexpr std::array<std::string_view, 4> kFrontendRoutes{"/devtools", "/devtools-page", "/devtools-service",
                                                          "/devtools-widget"};
constexpr std::size_t kMaxWebviewIdBytes = 256;

json::value const* member(json::value const& value, std::string_view name) {
  auto const* object = value.if_object();
  return object == nullptr ? nullptr : object->if_contains(name);
}

std::optional<std::string_view> text(json::value const* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

//! The text after the last ".", or the whole text without one.
std::string_view last_segment(std::string_view name) {
  auto const dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

}  // namespace

bool is_debug_target(std::string_view target) {
  return target == "aggregate" || target == "page" || target == "service" || target == "widget";
}

json::array available_debug_targets(json::value const& main_answer, json::value const& simulator_bootstrap) {
  if (auto const* list = member(main_answer, "availableTargets"); list != nullptr && list->is_array()) {
    return list->get_array();
  }
  if (auto const* list = member(simulator_bootstrap, "availableTargets"); list != nullptr && list->is_array()) {
    return list->get_array();
  }
  return json::array{"aggregate"};
}

std::expected<std::string, protocol::WorkspaceApiError> devtools_frontend_route(std::string_view target,
                                                                                json::value const& main_answer) {
  std::string route;
  if (auto const given = text(member(main_answer, "frontendRoute"))) {
    route = *given;
  } else if (target == "page") {
    route = "/devtools-page";
  } else if (target == "service") {
    route = "/devtools-service";
  } else if (target == "widget") {
    route = "/devtools-widget";
  } else {
    route = "/devtools";
  }
  for (auto const known : kFrontendRoutes) {
    if (route == known) return route;
  }
  return std::unexpected(api_error("invalid_devtools_frontend_route", 502));
}

std::expected<std::string, protocol::WorkspaceApiError> devtools_target_route(std::string_view target,
                                                                              json::value const& main_answer) {
  std::string route;
  if (auto const given = text(member(main_answer, "targetRoute"))) {
    route = *given;
  } else if (target == "service") {
    route = "/cdp/service";
  } else if (target == "widget") {
    route = "/cdp/widget";
  } else if (target == "page") {
    auto const page = text(member(main_answer, "currentPageWebviewId"));
    if (!page || page->empty()) return std::unexpected(api_error("debug_target_not_ready", 409));
    route = "/cdp/page?" + platform::url::write_form({{"webviewId", std::string(*page)}});
  } else {
    route = "/devtools";
  }
  auto const invalid = std::unexpected(api_error("invalid_devtools_target_route", 502));
  if (target != "page") {
    std::string_view const expected = target == "service" ? "/cdp/service" : target == "widget" ? "/cdp/widget"
                                                                                                 : "/devtools";
    if (route != expected) return invalid;
    return route;
  }
  if (route == "/cdp/page") return route;
  auto const mark = route.find('?');
  if (mark == std::string::npos || std::string_view(route).substr(0, mark) != "/cdp/page") return invalid;
  auto const pairs = platform::url::read_form(std::string_view(route).substr(mark + 1));
  if (!pairs || pairs->size() != 1) return invalid;
  auto const& [name, value] = pairs->front();
  if (name != "webviewId" || value.empty() || value.size() > kMaxWebviewIdBytes) return invalid;
  return route;
}

bool is_device_reason(json::value const* reason) {
  auto const given = text(reason);
  return given && (*given == kDeviceStopped || *given == kDeviceUnavailable);
}

json::array device_api_names(json::value const* builtins, json::array const& registered) {
  json::array names;
  auto const add = [&names](std::string_view name) {
    if (name.empty()) return;
    for (auto const& present : names) {
      if (present.is_string() && present.get_string() == name) return;
    }
    names.emplace_back(name);
  };
  if (builtins != nullptr && builtins->is_array()) {
    for (auto const& name : builtins->get_array()) {
      // Builtins are kept as given, in order; only added names are checked for repeats.
      names.push_back(name);
    }
  }
  for (auto const& method : registered) {
    if (auto const name = text(&method)) add(last_segment(*name));
  }
  return names;
}

bool device_method_names_valid(json::array const& registered) {
  for (auto const& method : registered) {
    auto name = text(&method);
    if (!name) return false;
    if (name->ends_with('.')) name->remove_suffix(1);
    if (last_segment(*name).empty()) return false;
  }
  return true;
}

bool requires_device(json::object const& bootstrap) {
  auto const* value = bootstrap.if_contains("requiresVirtualDevice");
  return value != nullptr && *value == json::value(true);
}

void apply_device_available(json::object& bootstrap, std::string_view lease_id, json::array const& registered) {
  bootstrap["runtimeApiNames"] = device_api_names(bootstrap.if_contains("runtimeApiNamesBuiltins"), registered);
  bootstrap["virtualDeviceLeaseId"] = lease_id;
  bootstrap["virtualDeviceBlocked"] = false;
  bootstrap["virtualDeviceSyncPending"] = false;
  if (is_device_reason(bootstrap.if_contains("launchBlockedReason"))) bootstrap.erase("launchBlockedReason");
}

void apply_device_unavailable(json::object& bootstrap, bool stopped) {
  auto const* builtins = bootstrap.if_contains("runtimeApiNamesBuiltins");
  json::value names = builtins != nullptr && builtins->is_array() ? *builtins : json::value(json::array{});
  bool const needed = requires_device(bootstrap);
  bootstrap["runtimeApiNames"] = std::move(names);
  bootstrap["virtualDeviceLeaseId"] = nullptr;
  bootstrap["virtualDeviceBlocked"] = needed;
  bootstrap["virtualDeviceSyncPending"] = false;
  if (needed) {
    bootstrap["launchBlockedReason"] = stopped ? kDeviceStopped : kDeviceUnavailable;
  } else if (is_device_reason(bootstrap.if_contains("launchBlockedReason"))) {
    bootstrap.erase("launchBlockedReason");
  }
}

void block_launch_for_device(json::object& bootstrap, bool stopped) {
  bootstrap["launchBlockedReason"] = stopped ? kDeviceStopped : kDeviceUnavailable;
  bootstrap["virtualDeviceBlocked"] = true;
  bootstrap["virtualDeviceSyncPending"] = false;
}

}  // namespace workspace::core
