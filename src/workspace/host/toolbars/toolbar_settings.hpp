// The argument rules of the toolbar methods that read and change the
// compilation mode, the simulator and remote debugging. Each rule runs
// before anything leaves the daemon, so that nothing malformed reaches the
// runtime or Main; a refusal is one code, always answered with status 400.
// Text limits count UTF-16 code units, as the windows count them.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

namespace workspace::host {

inline constexpr std::string_view kInvalidToolbarArguments = "invalid_toolbar_arguments";
inline constexpr std::string_view kInvalidCompilationMode = "invalid_compilation_mode";
inline constexpr std::string_view kInvalidSimulatorSettings = "invalid_simulator_settings";
inline constexpr std::string_view kInvalidSimulatorSize = "invalid_simulator_size";
inline constexpr std::string_view kInvalidSimulatorSizeName = "invalid_simulator_size_name";
inline constexpr std::string_view kInvalidDebugType = "invalid_debug_type";
inline constexpr std::string_view kInvalidDebugSelection = "invalid_debug_selection";
inline constexpr std::string_view kInvalidUsbArguments = "invalid_usb_arguments";

inline constexpr std::size_t kMaxModePageUnits = 2048;
inline constexpr std::size_t kMaxModeParamsUnits = 8192;
inline constexpr std::size_t kMaxSimulatorModelUnits = 128;
inline constexpr std::size_t kMaxSimulatorLangKeyUnits = 32;
inline constexpr std::size_t kMaxSimulatorSizeNameUnits = 128;
inline constexpr double kMinSimulatorScreenSide = 100;
inline constexpr double kMaxSimulatorSide = 10000;
inline constexpr std::size_t kMaxDebugSelectionTextUnits = 256;

//! The refusal code of a toolbar call's arguments for the methods whose
//! rules live here (the compilation mode, the plugin runtime environment,
//! the simulator and the sixteen debug controls); none when they pass, and
//! none for every other method.
std::optional<std::string_view> toolbar_argument_refusal(std::string_view method, boost::json::array const& args);

//! The mode object of "project.setCompilationMode" as it is passed on: both
//! members, as texts (absent or null: ""); the refusal code otherwise.
std::expected<boost::json::object, std::string_view> read_compilation_mode(boost::json::array const& args);

//! The runtime method a debug control goes out as ("debug.listDebugPairings"
//! as "debug.pairings.list", the others under their own name); none for a
//! method that is not one of the sixteen.
std::optional<std::string_view> debug_control_method(std::string_view method);

//! What follows a compilation-mode change, from the answer of
//! "debug.getUsbStatus": "debug.reload" for a secure session with a selected
//! mini-program, "debug.close" for an insecure one that is connected or shook
//! hands, none otherwise (a flag counts only as the boolean true; an answer
//! that is not an object touches nothing).
std::optional<std::string_view> usb_status_follow_up(boost::json::value const& status);

}  // namespace workspace::host
