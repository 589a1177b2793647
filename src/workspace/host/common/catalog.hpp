// The project catalog as the daemon loads it: at start-up, and again when a
// catalog refresh asks the configured source.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <vector>

#include "platform/error.hpp"
#include "workspace/host/common/config.hpp"

namespace workspace::host {

//! The catalog checks of the engine: a non-empty projectId, an absolute root,
//! no projectId twice; "invalid_catalog" otherwise. Sorted by projectId.
platform::Result<std::vector<Project>> build_catalog(std::vector<Project> projects);

//! Loads the start-up catalog: the bootstrap's projects unless the source is
//! of kind "http", which is fetched (3 s, 1 MiB). Codes
//! "invalid_catalog_source", "catalog_unavailable", "catalog_too_large",
//! "invalid_catalog".
boost::asio::awaitable<platform::Result<std::vector<Project>>> load_catalog(std::optional<Source> const& source,
                                                                           std::vector<Project> projects);

}  // namespace workspace::host
