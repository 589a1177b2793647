// The phone app's package requests, answered in the session's host-request
// tasks: "IDE.GetBasicParams", "preparePackage" and
// "IDE.2.GetMiniAppPackage". A session with a secure package provider (a
// protocol-3 link over USB or the local network) is answered from the
// secure package: its files built, packed and registered once under one
// grant, then a manifest per request; every other session from the
// prepared package.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "remote_debug_core/cdp_json.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"
#include "workspace/host/remote_debug/packages/secure_packages.hpp"

namespace workspace::host {

struct HostState;

inline constexpr std::string_view kProviderUnavailable = "REMOTE_DWEM_PACKAGE_PROVIDER_UNAVAILABLE";
inline constexpr std::string_view kInvalidDwemIdentity = "REMOTE_DWEM_INVALID_IDENTITY";

//! Packs `source` (inside the project's data folder, with both package
//! configuration files) as `name` in the lease's folder, replacing an older
//! file: its digest and size, "USB_PACKAGE_TOO_LARGE" above 128 MiB (the
//! file removed), or the checks' and the writer's codes.
boost::asio::awaitable<std::expected<remote_debug::PackageFile, std::string>> archive_package_directory(
    std::shared_ptr<HostState> host, std::filesystem::path source, std::shared_ptr<remote_debug::ResourceLease> lease,
    std::string name, std::stop_token cancel);

//! Builds, packs and registers the provider's package once (its slot holds
//! it afterwards); a failure leaves the slot empty.
boost::asio::awaitable<std::expected<void, std::string>> write_debug_package_files(
    std::shared_ptr<HostState> host, std::shared_ptr<remote_debug::SecurePackageProvider> provider,
    std::stop_token cancel);

//! The manifest of the stored package for the instance `identity` (the
//! request's parameters without "langKey"); the first accepted instance
//! binds the session.
boost::asio::awaitable<std::expected<boost::json::object, std::string>> build_debug_manifest(
    std::shared_ptr<HostState> host, std::shared_ptr<remote_debug::SecurePackageProvider> provider,
    boost::json::object identity, std::string language_key);

//! One package request: the runtime checked, the method answered.
boost::asio::awaitable<std::expected<remote_debug_core::CdpJson, std::string>> serve_package_request(
    std::shared_ptr<HostState> host, remote_debug::HostRequestInput input);

//! The host-request body a session runtime is given.
remote_debug::HostRequestBody package_request_body(std::weak_ptr<HostState> host);

}  // namespace workspace::host
