// The workspace catalog that the front end keeps (which project folders are
// open in the IDE), its records and their checks, and the two ways a daemon
// fetches it: from Main over the main connection, or from a loopback HTTP
// source with a bearer token. Also the URL rules of such an http source.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module_transport/main_bridge.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace module_transport {

//! One workspace of the catalog.
struct WorkspaceEntry {
  //! Read from "projectId" or "workspace_id"; written as "projectId".
  std::string project_id;
  std::string name;
  //! Absolute root directory, as sent (not normalised).
  std::string cwd;
  //! Written only when it has a value.
  std::optional<bool> root_available;
  friend bool operator==(WorkspaceEntry const&, WorkspaceEntry const&) = default;
};

struct CatalogBody {
  std::vector<WorkspaceEntry> workspaces;
  friend bool operator==(CatalogBody const&, CatalogBody const&) = default;
};

//! Object form, or the array [projectId, name, cwd, root_available?];
//! members with other keys are skipped, a member given twice is an error.
platform::Result<WorkspaceEntry> tag_invoke(platform::json::decode_tag<WorkspaceEntry>, boost::json::value const& value);
//! {"workspaces": [...]} or the one-element array form [[...]].
platform::Result<CatalogBody> tag_invoke(platform::json::decode_tag<CatalogBody>, boost::json::value const& value);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, WorkspaceEntry const& entry);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, CatalogBody const& body);

enum class CatalogFetchErrorKind { invalid_source, unavailable, list_failed, list_too_large, invalid_catalog };

struct CatalogFetchError {
  CatalogFetchErrorKind kind;
  //! What went wrong, for logs; never holds the token.
  std::string detail;
};

//! The agent daemon's code text for a fetch failure ("ide_unavailable", ...).
std::string_view catalog_error_code(CatalogFetchErrorKind kind);
//! The agent daemon's HTTP status for a fetch failure (503 or 502).
unsigned catalog_error_status(CatalogFetchErrorKind kind);

//! The entries unchanged, or the first fault: empty "projectId", "cwd" empty
//! or not starting with "/", a "projectId" seen before.
std::expected<std::vector<WorkspaceEntry>, CatalogFetchError> validate_catalog(std::vector<WorkspaceEntry> entries);

//! Checks an http source's URL: scheme http, host exactly 127.0.0.1, no user
//! or password, path exactly `path`, no query or fragment; any port.
platform::Result<void> check_http_source_url(std::string_view url, std::string_view path);

//! GET /workspaces through the bridge (5 s, 64 MiB).
boost::asio::awaitable<std::expected<CatalogBody, CatalogFetchError>> fetch_catalog_via_main(
    MainBridge const& bridge, std::chrono::steady_clock::duration timeout = std::chrono::seconds(5));

//! GET `url` with "authorization: Bearer <token>" (5 s, 1 MiB, no proxy, no
//! redirects). No answer head in time is `unavailable`; a status outside
//! 200-299 is `list_failed` with its body unread; a body that fails or runs
//! out of time after the head is `list_failed`, one over `limit`
//! `list_too_large`.
boost::asio::awaitable<std::expected<CatalogBody, CatalogFetchError>> fetch_catalog_via_http(
    std::string url, std::string token, std::chrono::steady_clock::duration timeout = std::chrono::seconds(5),
    std::size_t limit = 1'048'576);

}  // namespace module_transport
