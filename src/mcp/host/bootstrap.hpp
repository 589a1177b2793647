// The daemon's start-up lines: the bootstrap record read from the one line
// on standard input, and the ready line written once the listener serves.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace mcp::host {

//! Longest bootstrap line, without its line feed.
inline constexpr std::size_t kMaxBootstrapBytes = 65536;
//! The texts of the bootstrap's own failures.
inline constexpr std::string_view kBootstrapTooLongText = "bootstrap exceeds 64 KiB";
inline constexpr std::string_view kTokenRequiredText = "token is required";

//! Where the IDE's command-line program is looked for.
struct CliConfig {
  //! Which program to discover.
  std::string product;
  //! Folder of the program shipped with the IDE; nullopt when none.
  std::optional<std::string> bundle_directory;
  //! Folders to search; empty when absent.
  std::string search_path;
};

//! The bootstrap line. Unknown members are ignored; duplicates are refused.
struct McpBootstrap {
  //! Bearer token of the control routes; never empty once checked.
  std::string token;
  //! nullopt when absent or null.
  std::optional<CliConfig> cli;
};

platform::Result<CliConfig> tag_invoke(platform::json::decode_tag<CliConfig>, boost::json::value const& value);
platform::Result<McpBootstrap> tag_invoke(platform::json::decode_tag<McpBootstrap>, boost::json::value const& value);

//! Reads and checks the line's bytes: the JSON reader's error (with line and
//! column), or "token is required" for an empty token.
platform::Result<McpBootstrap> parse_bootstrap(std::string_view line);

}  // namespace mcp::host
