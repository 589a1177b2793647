// What a debug start knows about its project: the project record filled by
// the loading (identity, data folder, framework version, project
// information and configuration), the session's resource lease with its
// private folder, and the small pure helpers several remote-debug steps
// share (project file reading, entry page, language key, version floor, USB
// command arguments).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/async_lock.hpp"
#include "workspace/host/remote_debug/packages/fingerprint.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host::remote_debug {

inline constexpr std::string_view kProjectUnavailable = "REMOTE_DEBUG_PROJECT_UNAVAILABLE";
inline constexpr std::string_view kInvalidProject = "REMOTE_DEBUG_INVALID_PROJECT";
inline constexpr std::string_view kMiniappIdMissing = "MINIAPP_ID_MISSING";
inline constexpr std::string_view kBaseLibraryRequired = "REMOTE_DEBUG_BASE_LIBRARY_REQUIRED";
inline constexpr std::string_view kInvalidUsbArguments = "INVALID_USB_ARGUMENTS";
inline constexpr std::string_view kInvalidTimeout = "INVALID_TIMEOUT";
inline constexpr std::string_view kInvalidRuntimeTarget = "INVALID_RUNTIME_TARGET";
inline constexpr std::string_view kUsbSessionIdRequired = "USB_SESSION_ID_REQUIRED";

//! Largest project file read ("project.zolt.json"); exactly this size passes.
inline constexpr std::uint64_t kProjectFileLimit = 4 * 1024 * 1024;
inline constexpr std::string_view kProjectFileName = "project.zolt.json";

//! The project part of a session's record, fixed once loaded (the panel
//! check adds its context to `project_info` before the record is shared).
struct DebugProjectRecord {
  protocol::RuntimeIdentity identity;
  std::filesystem::path data_directory;
  std::string base_library_version;
  boost::json::object project_info;
  boost::json::value project_config;
  bool is_widget = false;
};

//! 1 to 128 bytes, each an ASCII letter, digit, "_" or "-".
bool is_valid_miniapp_id(boost::json::value const& value);

struct PackageResource;

//! A prepared package: its description and the language resource beside it.
struct PreparedPackage {
  boost::json::object description;
  std::optional<boost::json::object> language;
};

//! The archives of an incremental reload, newer than the prepared package's.
struct IncrementalDownloads {
  std::string code_url;
  std::string functional_url;
  std::optional<boost::json::object> language;
};

//! A session's private folder and resource state. The folder is removed with
//! everything in it when the last holder lets the lease go.
struct ResourceLease {
  std::string lease_id;
  std::string origin;
  std::string transport;
  std::filesystem::path directory;
  std::shared_ptr<DebugProjectRecord const> project;
  //! Cancelling it revokes every file served from the lease.
  std::stop_source token;
  //! Downloads that may run at once from the lease.
  std::size_t download_permits = 16;
  //! Their permits, taken without waiting by the resource route and held
  //! by each body until it ends.
  platform::AsyncSemaphore downloads{16};
  //! The language of the latest package caller.
  std::string language = "zh";
  platform::AsyncMutex language_lock;
  //! The app takes incremental packages (its remote-debug version is at
  //! least 0.2.1); set by the session's version probe.
  bool incremental = false;
  //! The files served from the lease, by resource name; entries go in only
  //! through `register_package_resource`, under `files_lock`.
  std::map<std::string, std::shared_ptr<PackageResource const>> files;
  platform::AsyncMutex files_lock;
  //! The prepared package, made once per lease (until released).
  std::optional<PreparedPackage> package;
  platform::AsyncMutex package_lock;
  //! The fingerprint the stored package was built from; empty when the
  //! sources changed during the build.
  std::optional<ProjectFingerprint> package_fingerprint;
  platform::AsyncMutex package_fingerprint_lock;
  //! Newer archives an incremental reload stored.
  std::optional<IncrementalDownloads> incremental_downloads;
  platform::AsyncMutex incremental_lock;
  //! The mini-program instance the first manifest was made for.
  std::optional<boost::json::object> instance_identity;
  platform::AsyncMutex instance_identity_lock;

  ResourceLease() = default;
  ResourceLease(ResourceLease const&) = delete;
  ResourceLease& operator=(ResourceLease const&) = delete;
  ~ResourceLease();
};

//! Reads and parses a project file: "REMOTE_DEBUG_PROJECT_UNAVAILABLE" when
//! it cannot be read, "REMOTE_DEBUG_INVALID_PROJECT" when it is no regular
//! file, is over 4 MiB (checked before reading) or is no JSON. Blocking.
std::expected<boost::json::value, std::string> read_project_json(std::filesystem::path const& path);

inline constexpr std::string_view kUsbCompileRequired = "USB_COMPILE_REQUIRED";
inline constexpr std::string_view kInvalidBuildConfig = "INVALID_BUILD_CONFIG";
//! Reads and parses a build configuration of at most `limit` bytes:
//! "USB_COMPILE_REQUIRED" when it cannot be read (not compiled yet),
//! "INVALID_BUILD_CONFIG" when it is no regular file, too large or no JSON.
//! Blocking.
std::expected<boost::json::value, std::string> read_build_config_json(std::filesystem::path const& path,
                                                                      std::uint64_t limit);

//! The trimmed "entryPagePath" text of a build configuration; empty when
//! absent or not a text.
std::string entry_page_path(boost::json::value const& config);

//! The key of the language table for `tag` in a language resource; only a
//! member holding a non-empty object counts as a table.
std::optional<std::string> match_language_key(boost::json::value const& resource, std::string_view tag);

//! Whether the dotted version `text` is at least major.minor.patch; a
//! pre-release ranks below its release, build metadata is ignored, and any
//! other form answers false.
bool version_at_least(std::string_view text, std::uint64_t major, std::uint64_t minor, std::uint64_t patch);

//! The argument object of a USB control command from what the caller gave.
std::expected<boost::json::object, std::string> normalize_usb_arguments(boost::json::value const& value);
//! The checks of a USB control command's arguments; `target_member` is
//! "runtimeTarget" or "target".
std::expected<void, std::string> check_usb_arguments(boost::json::value const& arguments,
                                                     std::string_view target_member);

}  // namespace workspace::host::remote_debug
