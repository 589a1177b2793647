// The build behind a debug package: the development output the IDE's own
// compiler keeps in "dev", or a native compiler build into a fresh
// "native-build-<uuid>" folder of the session's lease, run by the project's
// runtime ("debug.compiler.build", cancelled with "debug.compiler.cancel")
// as a workspace operation of its own, "production.remote_debug", unless the
// caller's operation already holds every resource of the project.
//
// The runtime is reached through `HostState::runtime_method`, which the
// composition root fills with the runtime method road; unset, the build call
// fails like a runtime that never answered.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/host/clients/host_parts.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"

namespace workspace::host {

struct HostState;

inline constexpr std::string_view kDebugCancelledCode = "REMOTE_DEBUG_CANCELLED";
inline constexpr std::string_view kDebugCleanupUnknown = "REMOTE_DEBUG_CLEANUP_UNKNOWN";
inline constexpr std::string_view kProductionNotAdmitted = "REMOTE_DEBUG_PRODUCTION_NOT_ADMITTED";
inline constexpr std::string_view kDebugOperationUnavailable = "REMOTE_DEBUG_OPERATION_UNAVAILABLE";
inline constexpr std::string_view kDebugBuildOperationKind = "production.remote_debug";
inline constexpr std::chrono::seconds kCompilerBuildLimit{180};
inline constexpr std::chrono::seconds kCompilerCancelLimit{120};

//! Blocking job: the canonical form of `path`, or none.
struct CanonicalPathJob {
  std::filesystem::path path;
  std::optional<std::filesystem::path> operator()() const;
};

//! Blocking job: whether `path` is a folder, links followed.
struct IsFolderJob {
  std::filesystem::path path;
  bool operator()() const;
};

//! Blocking job: whether every named native page of `output` holds its
//! "main.lynx.bundle" as a regular file, judged without following a link.
struct NativeBundlesJob {
  std::filesystem::path output;
  std::vector<std::string> native;
  bool operator()() const;
};

//! One native compile into `output_directory` (a "native-build-<uuid>"
//! folder inside the project's data folder): "<canonical output>/full", or
//! "REMOTE_DEBUG_RESOURCE_DIRECTORY_UNAVAILABLE", "..._BUILD_OUTSIDE_PROJECT",
//! "..._STALE_RUNTIME", "..._BUILD_FAILED", "..._CLEANUP_UNKNOWN" (the
//! compile's state is not known) or "..._CANCELLED". A fired `cancel` sends
//! the cancel request and still waits for the build request's end.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> run_debug_compiler_build(
    std::shared_ptr<HostState> host, std::shared_ptr<remote_debug::DebugProjectRecord const> project,
    std::filesystem::path output_directory, std::stop_token cancel);

//! The same as an operation's body, cancelled with the operation: the path
//! as a JSON text; "REMOTE_DEBUG_CLEANUP_UNKNOWN" as "result_unknown", every
//! other code as "operation_failed", the code as the message.
boost::asio::awaitable<core::OperationOutcome> run_debug_compiler_build_in_operation(
    std::shared_ptr<HostState> host, std::shared_ptr<remote_debug::DebugProjectRecord const> project,
    std::filesystem::path output_directory, core::OperationContext context);

struct DebugBuildRequest {
  std::shared_ptr<remote_debug::DebugProjectRecord const> project;
  //! The project's data folder, canonical.
  std::filesystem::path data_directory;
  std::shared_ptr<remote_debug::ResourceLease> lease;
  //! A child of the lease's token.
  std::stop_token cancel;
  //! Answered when the output folder does not exist.
  std::string unavailable_code;
  bool native = false;
  //! The operation the caller runs in, if any.
  std::optional<core::OperationContext> context;
};

struct DebugBuildResult {
  //! Canonical; holds "miniprogram" or "widget", and "functional".
  std::filesystem::path output;
  //! The "native-build-" folder made for this build.
  std::optional<std::filesystem::path> native_folder;
};

//! The development output, or a native build as above (admitted as
//! "production.remote_debug" on the project with every resource claimed;
//! refused: "REMOTE_DEBUG_PRODUCTION_NOT_ADMITTED"). Codes of the build pass
//! unchanged; "REMOTE_DEBUG_STALE_RESOURCE" when `cancel` fired meanwhile.
boost::asio::awaitable<std::expected<DebugBuildResult, std::string>> build_debug_package(
    std::shared_ptr<HostState> host, DebugBuildRequest request);

//! Removes a result's native folder with everything under it; errors are
//! ignored.
boost::asio::awaitable<void> remove_build_directory(std::shared_ptr<HostState> host, DebugBuildResult result);

}  // namespace workspace::host
