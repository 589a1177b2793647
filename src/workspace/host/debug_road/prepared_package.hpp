// The prepared debug package of the cloud and protocol-2.0 links: the
// project built, its code and functional folders packed and published, the
// language file written, and the JSON description the phone downloads by.
// Made once per lease (the lease's package slot), then copied for each
// caller with the caller's language key and any newer incremental archives.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"

namespace workspace::host {

struct HostState;

inline constexpr std::string_view kNativeBundleRequired = "REMOTE_DEBUG_NATIVE_BUNDLE_REQUIRED";

//! The description for a caller whose language is `language` ("zh",
//! "en-US", ...), preparing the package first when the lease holds none.
//! Failures are never kept: the next call prepares again.
boost::asio::awaitable<std::expected<boost::json::object, std::string>> prepare_debug_package(
    std::shared_ptr<HostState> host, std::shared_ptr<remote_debug::ResourceLease> lease, std::string language);

//! The daemon's side of a session's runtime control: the project's panel
//! check, and the package a non-secure reload hands the phone in the
//! lease's language: with newer incremental archives when the session allows
//! them and the project has no native pages, else the stored package
//! released and prepared afresh. Holds the host weakly: a session must not
//! keep the daemon's state alive.
std::shared_ptr<remote_debug::RuntimeControlHooks const> runtime_control_hooks(
    std::weak_ptr<HostState> host, std::shared_ptr<remote_debug::DebugProjectRecord const> project,
    std::weak_ptr<remote_debug::ResourceLease> lease);

//! The language key of a caller: the resource's matching key when it has
//! one, else the language before its first "-" or "_".
std::string caller_language_key(std::optional<boost::json::object> const& resource, std::string_view language);

}  // namespace workspace::host
