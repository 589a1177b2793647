#include "workspace/host/toolbars/toolbar_settings.hpp"

#include <array>
#include <cmath>
#include <string>

#include "platform/utf8.hpp"

namespace workspace::host {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 4> kToolbarNoArgumentMethods{
    "project.getCompilationMode", "project.getPluginRuntimeEnvironment", "simulator.getSimulatorSettings",
    "simulator.reload"};

//! The debug controls that take no argument.
constexpr std::array<std::string_view, 11> kDebugNoArgumentMethods{
    "debug.getAutomationStatus", "debug.getActivePairingQr", "debug.getUsbStatus", "debug.listUsbMiniapps",
    "debug.close",               "debug.reconnect",          "debug.reload",       "debug.getStatus",
    "debug.getConnectionState",  "debug.closeUsbMiniapp",    "debug.listDebugPairings"};
//! The debug controls with arguments of their own.
constexpr std::array<std::string_view, 5> kDebugArgumentMethods{"debug.listUsbDevices", "debug.start",
                                                                "debug.openUsbMiniapp", "debug.updateUsbPackage",
                                                                "debug.clearUsbPackage"};

constexpr std::array<std::string_view, 3> kDebugTransports{"mqtt", "lan", "usb"};
constexpr std::array<std::string_view, 4> kDebugPlatforms{"ios", "android", "harmony", "usb"};
constexpr std::array<std::string_view, 4> kSimulatorZooms{"100", "80", "75", "50"};
constexpr std::array<std::string_view, 3> kSimulatorNetworks{"Wifi", "3G", "Offline"};
constexpr std::array<std::string_view, 2> kSimulatorThemes{"light", "dark"};
constexpr std::array<std::string_view, 3> kSimulatorDebugEnvs{"prod", "pre", "daily"};

template <std::size_t N>
bool toolbar_name_listed(std::array<std::string_view, N> const& names, std::string_view name) {
  for (auto const listed : names) {
    if (listed == name) return true;
  }
  return false;
}

//! A text of at most `limit` UTF-16 code units.
bool text_within(json::value const& value, std::size_t limit) {
  return value.is_string() && platform::utf16_length(value.get_string()) <= limit;
}

template <std::size_t N>
bool text_among(json::value const& value, std::array<std::string_view, N> const& names) {
  return value.is_string() && toolbar_name_listed(names, std::string_view(value.get_string()));
}

//! A finite number from `low` to `high`, integer or fraction.
bool number_within(json::value const* value, double low, double high) {
  if (value == nullptr || !value->is_number()) return false;
  double const number = value->to_number<double>();
  return std::isfinite(number) && number >= low && number <= high;
}

bool is_toolbar_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

//! Every member is one of the seven, and each present member meets its rule
//! (null is a wrong type like any other).
bool simulator_settings_valid(json::value const& value) {
  auto const* settings = value.if_object();
  if (settings == nullptr) return false;
  for (auto const& member : *settings) {
    auto const name = std::string_view(member.key());
    auto const& given = member.value();
    bool valid = false;
    if (name == "model") {
      valid = text_within(given, kMaxSimulatorModelUnits);
    } else if (name == "zoom") {
      valid = text_among(given, kSimulatorZooms);
    } else if (name == "lowPhoneMode") {
      valid = given.is_bool();
    } else if (name == "network") {
      valid = text_among(given, kSimulatorNetworks);
    } else if (name == "theme") {
      valid = text_among(given, kSimulatorThemes);
    } else if (name == "langKey") {
      valid = text_within(given, kMaxSimulatorLangKeyUnits);
    } else if (name == "debugEnv") {
      valid = text_among(given, kSimulatorDebugEnvs);
    }
    if (!valid) return false;
  }
  return true;
}

//! The four members a custom size needs; others are not looked at.
bool simulator_size_valid(json::value const& value) {
  auto const* size = value.if_object();
  if (size == nullptr) return false;
  auto const* name = size->if_contains("name");
  if (name == nullptr || !text_within(*name, kMaxSimulatorSizeNameUnits)) return false;
  std::string_view text = name->get_string();
  while (!text.empty() && is_toolbar_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_toolbar_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return false;
  return number_within(size->if_contains("screenWidth"), kMinSimulatorScreenSide, kMaxSimulatorSide) &&
         number_within(size->if_contains("screenHeight"), kMinSimulatorScreenSide, kMaxSimulatorSide) &&
         number_within(size->if_contains("safeHeight"), 0, kMaxSimulatorSide);
}

//! "debug.start": [transport] or [transport, selection or null].
std::optional<std::string_view> debug_start_refusal(json::array const& args) {
  if (args.empty() || args.size() > 2 || !text_among(args[0], kDebugTransports)) return kInvalidDebugType;
  if (args.size() == 1 || args[1].is_null()) return std::nullopt;
  auto const* selection = args[1].if_object();
  if (selection == nullptr) return kInvalidDebugSelection;
  for (auto const& member : *selection) {
    auto const name = std::string_view(member.key());
    bool valid = false;
    if (name == "platform") {
      valid = text_among(member.value(), kDebugPlatforms);
    } else if (name == "deviceId" || name == "pairingId") {
      valid = text_within(member.value(), kMaxDebugSelectionTextUnits);
    }
    if (!valid) return kInvalidDebugSelection;
  }
  return std::nullopt;
}

std::optional<std::string_view> debug_refusal(std::string_view method, json::array const& args) {
  if (toolbar_name_listed(kDebugNoArgumentMethods, method)) {
    if (!args.empty()) return kInvalidToolbarArguments;
    return std::nullopt;
  }
  if (method == "debug.listUsbDevices") {
    if (args.empty() || (args.size() == 1 && args[0].is_bool())) return std::nullopt;
    return kInvalidToolbarArguments;
  }
  if (method == "debug.start") return debug_start_refusal(args);
  // "debug.openUsbMiniapp", "debug.updateUsbPackage", "debug.clearUsbPackage".
  if (args.size() != 1) return kInvalidToolbarArguments;
  bool const may_be_null = method != "debug.openUsbMiniapp";
  if (args[0].is_object() || (may_be_null && args[0].is_null())) return std::nullopt;
  return kInvalidUsbArguments;
}

//! The boolean true under `name`.
bool flag_set(json::object const& status, std::string_view name) {
  auto const* value = status.if_contains(name);
  return value != nullptr && value->is_bool() && value->get_bool();
}

}  // namespace

std::expected<json::object, std::string_view> read_compilation_mode(json::array const& args) {
  if (args.size() != 1) return std::unexpected(kInvalidToolbarArguments);
  auto const* mode = args[0].if_object();
  if (mode == nullptr) return std::unexpected(kInvalidCompilationMode);
  for (auto const& member : *mode) {
    if (member.key() != "page" && member.key() != "params") return std::unexpected(kInvalidCompilationMode);
  }
  json::object out;
  for (auto const& [name, limit] : {std::pair<std::string_view, std::size_t>{"page", kMaxModePageUnits},
                                    std::pair<std::string_view, std::size_t>{"params", kMaxModeParamsUnits}}) {
    auto const* given = mode->if_contains(name);
    if (given == nullptr || given->is_null()) {
      out[name] = "";
    } else if (text_within(*given, limit)) {
      out[name] = given->get_string();
    } else {
      return std::unexpected(kInvalidCompilationMode);
    }
  }
  return out;
}

std::optional<std::string_view> toolbar_argument_refusal(std::string_view method, json::array const& args) {
  if (toolbar_name_listed(kToolbarNoArgumentMethods, method)) {
    if (!args.empty()) return kInvalidToolbarArguments;
    return std::nullopt;
  }
  if (method == "project.setCompilationMode") {
    auto mode = read_compilation_mode(args);
    if (!mode) return mode.error();
    return std::nullopt;
  }
  if (method == "simulator.updateSimulatorSettings" || method == "simulator.setCustomSimulatorSize") {
    if (args.size() != 1) return kInvalidToolbarArguments;
    if (method == "simulator.updateSimulatorSettings") {
      if (!simulator_settings_valid(args[0])) return kInvalidSimulatorSettings;
      return std::nullopt;
    }
    if (!simulator_size_valid(args[0])) return kInvalidSimulatorSize;
    return std::nullopt;
  }
  if (method == "simulator.deleteCustomSimulatorSize") {
    // A wrong count has this method's own code.
    if (args.size() != 1 || !text_within(args[0], kMaxSimulatorSizeNameUnits)) return kInvalidSimulatorSizeName;
    return std::nullopt;
  }
  if (method == "simulator.loadUrl") {
    if (args.empty() || (args.size() == 1 && args[0].is_bool())) return std::nullopt;
    return kInvalidToolbarArguments;
  }
  if (debug_control_method(method)) return debug_refusal(method, args);
  return std::nullopt;
}

std::optional<std::string_view> debug_control_method(std::string_view method) {
  if (method == "debug.listDebugPairings") return std::string_view("debug.pairings.list");
  for (auto const listed : kDebugNoArgumentMethods) {
    if (listed == method) return listed;
  }
  for (auto const listed : kDebugArgumentMethods) {
    if (listed == method) return listed;
  }
  return std::nullopt;
}

std::optional<std::string_view> usb_status_follow_up(json::value const& status) {
  auto const* members = status.if_object();
  if (members == nullptr) return std::nullopt;
  bool const secure = flag_set(*members, "secure");
  if (secure && flag_set(*members, "miniappSelected")) return std::string_view("debug.reload");
  if (secure) return std::nullopt;
  if (flag_set(*members, "transportConnected") || flag_set(*members, "handshake")) {
    return std::string_view("debug.close");
  }
  return std::nullopt;
}

}  // namespace workspace::host
