// The road of "debug.start" up to the pairing: capability calls to Main
// bracketed by runtime checks, the project loading and the panel device
// check, the session's resource folder, the cloud pairing grant, and the
// router's start steps with the local transport start (the session runtime
// and, for a USB start, its link) and the cloud start.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "workspace/host/debug_road/debug_commands.hpp"
#include "workspace/host/remote_debug/transports/pairing.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct HostDescription;
struct HostState;

inline constexpr std::string_view kDesktopUnavailable = "REMOTE_DEBUG_DESKTOP_UNAVAILABLE";
inline constexpr std::string_view kCapabilityFailed = "REMOTE_DEBUG_CAPABILITY_FAILED";
inline constexpr std::string_view kPairingNotFound = "REMOTE_DEBUG_PAIRING_NOT_FOUND";
inline constexpr std::string_view kDebugClosing = "REMOTE_DEBUG_CLOSING";
inline constexpr std::string_view kProjectBusy = "REMOTE_DEBUG_PROJECT_BUSY";
inline constexpr std::string_view kStartConflict = "REMOTE_DEBUG_START_CONFLICT";
inline constexpr std::string_view kVirtualDevicePluginUnavailable = "VIRTUAL_DEVICE_PLUGIN_UNAVAILABLE";
inline constexpr std::string_view kPanelAuthRequired = "PANEL_DEVICE_AUTH_REQUIRED";
inline constexpr std::string_view kPanelNotSelected = "PANEL_DEVICE_NOT_SELECTED";
inline constexpr std::string_view kPanelUnavailable = "PANEL_DEVICE_UNAVAILABLE";
inline constexpr std::string_view kPanelBindingMismatch = "USB_IOT_DEVICE_BINDING_MISMATCH";
inline constexpr std::string_view kPanelNotReady = "PANEL_DEVICE_NOT_READY";
inline constexpr std::string_view kResourceDirectoryUnavailable = "REMOTE_DEBUG_RESOURCE_DIRECTORY_UNAVAILABLE";
inline constexpr std::string_view kResourceDirectoryOutsideProject = "REMOTE_DEBUG_RESOURCE_DIRECTORY_OUTSIDE_PROJECT";
inline constexpr std::string_view kInvalidResourceDirectory = "REMOTE_DEBUG_INVALID_RESOURCE_DIRECTORY";

//! Largest capability answer read.
inline constexpr std::size_t kCapabilityResponseLimit = 64 * 1024 * 1024;

//! Whether `code` is a well-formed upper-case code: 2 to 128 bytes,
//! [A-Z][A-Z0-9_]*.
bool is_upper_snake_code(std::string_view code);

//! The capability request body: method, projectId, context, params.
boost::json::object capability_body(std::string_view method, protocol::RuntimeIdentity const& identity,
                                    boost::json::value params);

//! The identity's runtime is still the live one of its execution scope and
//! its workspace is neither stopping nor being changed, else
//! "REMOTE_DEBUG_STALE_RUNTIME".
boost::asio::awaitable<std::expected<void, std::string>> check_runtime_current(std::shared_ptr<HostState> host,
                                                                             protocol::RuntimeIdentity identity);

//! One capability call to Main, checked before and after: the answer body,
//! or "REMOTE_DEBUG_STALE_RUNTIME", "REMOTE_DEBUG_DESKTOP_UNAVAILABLE",
//! Main's well-formed code or "REMOTE_DEBUG_CAPABILITY_FAILED". Never call it
//! while holding a workspace access, a record's lock or an admission permit:
//! it takes the workspace admission itself.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> call_main_capability(
    std::shared_ptr<HostState> host, protocol::RuntimeIdentity identity, std::string method, boost::json::value params);

//! The project's data folder `<data root>/<project id>`, created when
//! missing; the codes of `core::project_data_directory`.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> workspace_data_directory(
    std::shared_ptr<HostState> host, std::string project_id);

//! Loads the project through Main: compiler context, project file, data
//! folder, framework version.
boost::asio::awaitable<std::expected<remote_debug::DebugProjectRecord, std::string>> load_remote_debug_project(
    std::shared_ptr<HostState> host, protocol::RuntimeIdentity identity);

//! One request to the project's virtual-device plugin ("virtualDevice.current"
//! and the like): the runtime checked before and after, the plugin started
//! first when its record allows it, the method sent as a plugin "call". The
//! plugin's "result" object, or the device error codes its failures map to
//! ("VIRTUAL_DEVICE_PLUGIN_UNAVAILABLE" when no record of the identity's
//! checkout can serve, "REMOTE_DEBUG_STALE_RUNTIME", "INVALID_PANEL_CONTEXT").
boost::asio::awaitable<DebugOutcome> request_virtual_device(std::shared_ptr<HostState> host,
                                                            protocol::RuntimeIdentity identity, std::string method,
                                                            boost::json::array params);

//! For panel projects: the authorisation and the selected device, selected
//! when listed but not ready; writes the panel context into the record.
boost::asio::awaitable<std::expected<void, std::string>> ensure_panel_device(std::shared_ptr<HostState> host,
                                                                           remote_debug::DebugProjectRecord& project);

//! For panel projects: the device recorded at the start is still the
//! selected one and ready ("INVALID_PANEL_CONTEXT",
//! "PANEL_DEVICE_AUTH_REQUIRED", "PANEL_DEVICE_UNAVAILABLE",
//! "USB_IOT_DEVICE_BINDING_MISMATCH", or the plugin call's code).
boost::asio::awaitable<std::expected<void, std::string>> check_panel_device(
    std::shared_ptr<HostState> host, remote_debug::DebugProjectRecord const& project);

//! The session's private folder `<data>/temp/remote-debug-pkg/<lease id>`
//! and its lease; the folder goes with the last holder of the lease.
boost::asio::awaitable<std::expected<std::shared_ptr<remote_debug::ResourceLease>, std::string>>
prepare_resource_directory(std::shared_ptr<HostState> host, std::string origin,
                           std::shared_ptr<remote_debug::DebugProjectRecord const> project, std::string transport,
                           std::stop_source token);

//! Milliseconds since the Unix epoch.
std::uint64_t wall_clock_ms();

//! The cloud pairing session through Main's "debug.cloudRequest".
boost::asio::awaitable<std::expected<remote_debug::CloudPairingGrant, std::string>> create_cloud_pairing(
    std::shared_ptr<HostState> host, protocol::RuntimeIdentity identity);

//! The LAN endpoint from the listener authority and the host's interface
//! lister (the system's when unset).
std::expected<std::string, std::string> lan_endpoint(HostState const& host);

//! The listener authority the daemon keeps ("127.0.0.1:<port>").
std::string listener_authority(HostDescription const& fixed);

//! What a pairing made outside a start holds (the test host's route): the
//! link, the pairing object and the grant's expiry.
struct PairingDraft {
  std::string link;
  boost::json::object pairing;
};
//! Cloud grant, endpoint, a new pairingId, the link and the pairing object,
//! as a local start makes them; the grant is wiped once the object exists.
boost::asio::awaitable<std::expected<PairingDraft, std::string>> make_pairing(std::shared_ptr<HostState> host,
                                                                            protocol::RuntimeIdentity identity,
                                                                            std::string transport,
                                                                            std::string platform,
                                                                            std::string device_id);

//! The router's "debug.start": normalisation, resume, admission, gates,
//! replacement of the previous session, the transport start and the finish.
boost::asio::awaitable<DebugOutcome> debug_start_command(DebugRequest request,
                                                         std::shared_ptr<remote_debug::RuntimeRecord> record,
                                                         std::uint64_t generation);

//! The normalised start request {"mode","selection"}.
boost::json::object normalized_start(boost::json::value const& args);

}  // namespace workspace::host
