// The package steps that talk to Main or write into a session's lease: a
// built folder packed and published, the language resource asked of Main
// and written as a file, the debug authorization asked after a native
// build, and publishing itself (uploaded through Main for a cloud session,
// registered in the lease's file table for every other transport).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"

namespace workspace::host {

struct HostState;

inline constexpr std::string_view kDebugStaleResource = "REMOTE_DEBUG_STALE_RESOURCE";
inline constexpr std::string_view kDebugBuildUnavailable = "REMOTE_DEBUG_BUILD_UNAVAILABLE";
inline constexpr std::string_view kDebugResourceFailed = "REMOTE_DEBUG_RESOURCE_FAILED";

//! Registers `path` in the lease's file table as `name`, revoked when
//! `parent` (the lease's token or one below it) fires; the phone presents
//! `grant` when one is set. The registered entry, for its revocation.
boost::asio::awaitable<std::shared_ptr<remote_debug::PackageResource const>> register_lease_file(
    std::shared_ptr<remote_debug::ResourceLease> lease, std::string name, std::filesystem::path path,
    remote_debug::PackageFile file, std::optional<std::string> grant, std::stop_token parent,
    std::string content_type);

//! The URL under which the phone fetches `path`: a cloud lease ("mqtt")
//! uploads it through Main ("debug.upload", an "https://" URL or
//! "REMOTE_DEBUG_UPLOAD_FAILED"); any other registers it in the lease as
//! `name` and answers the lease's resource URL. "REMOTE_DEBUG_STALE_RESOURCE"
//! when the lease's token fired before, or during the upload.
boost::asio::awaitable<std::expected<std::string, std::string>> publish_package_file(
    std::shared_ptr<HostState> host, std::shared_ptr<remote_debug::ResourceLease> lease, std::string name,
    std::filesystem::path path, remote_debug::PackageFile file, std::string content_type);

//! Packs `folder` (inside the project's data folder) as
//! `<project id>-<label>-<uuid>.tar.gz` in the lease's folder and publishes it.
boost::asio::awaitable<std::expected<std::string, std::string>> archive_build_folder(
    std::shared_ptr<HostState> host, std::shared_ptr<remote_debug::ResourceLease> lease, std::filesystem::path folder,
    std::string label);

//! Main's language resource for the build ("debug.localization"): an
//! object, nothing for null, or "INVALID_LANGUAGE_RESOURCE".
boost::asio::awaitable<std::expected<std::optional<boost::json::object>, std::string>> request_language_resource(
    std::shared_ptr<HostState> host, std::shared_ptr<remote_debug::ResourceLease> lease,
    std::optional<std::filesystem::path> native_folder);

//! Writes the language file (the default without a resource) into the lease's
//! folder and publishes it.
boost::asio::awaitable<std::expected<std::string, std::string>> write_language_file(
    std::shared_ptr<HostState> host, std::shared_ptr<remote_debug::ResourceLease> lease,
    std::optional<boost::json::object> language);

//! "debug.authorization" with the native build's snapshot; no native folder,
//! or one without a build id, is "REMOTE_DEBUG_BUILD_FAILED".
boost::asio::awaitable<std::expected<boost::json::value, std::string>> request_debug_authorization(
    std::shared_ptr<HostState> host, std::shared_ptr<remote_debug::ResourceLease> lease,
    std::optional<std::filesystem::path> native_folder);

}  // namespace workspace::host
