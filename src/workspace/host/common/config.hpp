// The workspace daemon's start-up records, read from its one bootstrap line:
// `HostConfig` with its projects, the Node runtime settings and the two
// service-source records. Reading is strict: unknown, repeated or missing
// members, wrong types and nesting deeper than 127 levels are refused, and
// every refusal is the one code "invalid_bootstrap".
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace workspace::host {

//! Deepest nesting of the bootstrap object, the outer object counting as 1.
inline constexpr std::size_t kBootstrapMaxDepth = 127;

//! Where a service is reached: Main over the main connection, or plain HTTP
//! at `url` with `token` as bearer. Internally tagged by "kind".
struct Source {
  enum class Kind { main, http };
  Kind kind = Kind::main;
  //! Only for `Kind::http`.
  std::string url;
  //! Only for `Kind::http`; a secret, never logged.
  std::string token;
  friend bool operator==(Source const&, Source const&) = default;
};

//! The same form as `Source`, kept apart because it names the workspace gate.
struct LeaseSource {
  Source source;
  friend bool operator==(LeaseSource const&, LeaseSource const&) = default;
};

struct Project {
  std::string project_id;
  std::string name;
  std::string root;
  friend bool operator==(Project const&, Project const&) = default;
};

struct NodeRuntimeConfig {
  std::string executable;
  std::string module_path;
  //! The runtime token; a secret, never logged.
  std::string token;
  bool run_as_node = false;
  std::optional<std::string> framework_cache_root;
  std::optional<std::string> default_framework_version;
  std::optional<Source> capability_source;
  std::optional<std::string> native_module_path;
  std::optional<std::string> usb_helper_path;
  std::optional<std::string> app_path;
  std::optional<std::string> workspace_data_root;
};

struct HostConfig {
  //! The bootstrap token; a secret, never logged.
  std::string token;
  std::vector<Project> projects;
  std::optional<Source> catalog_source;
  std::optional<LeaseSource> lease_source;
  std::optional<NodeRuntimeConfig> runtime_service;
};

platform::Result<Source> tag_invoke(platform::json::decode_tag<Source>, boost::json::value const& value);
platform::Result<LeaseSource> tag_invoke(platform::json::decode_tag<LeaseSource>, boost::json::value const& value);
platform::Result<Project> tag_invoke(platform::json::decode_tag<Project>, boost::json::value const& value);
platform::Result<NodeRuntimeConfig> tag_invoke(platform::json::decode_tag<NodeRuntimeConfig>,
                                               boost::json::value const& value);
platform::Result<HostConfig> tag_invoke(platform::json::decode_tag<HostConfig>, boost::json::value const& value);

//! Nesting depth of arrays and objects in `value` (a scalar is 0).
std::size_t json_depth(boost::json::value const& value);

//! Parses the bootstrap text (white space around the object allowed) into a
//! `HostConfig`; any fault is "invalid_bootstrap".
platform::Result<HostConfig> parse_host_config(std::string_view text);

}  // namespace workspace::host
