// The slash commands a provider offers: the daemon's own "help", the
// provider's built-in commands, codex's native skill listing, and the command
// and skill files ("md") kept in the project's and the home folder's command
// folders. `load_command_catalog` builds a catalog afresh on every call;
// nothing is cached. The folder scan is synchronous file work with a shared
// entry budget; callers run it on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adapter/common/cli_probe.hpp"
#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/provider.hpp"
#include "agent/protocol/run_event.hpp"
#include "platform/clock.hpp"

namespace agent::adapter {

//! Most commands in one catalog.
inline constexpr std::size_t kMaxCatalogCommands = 1024;
//! Directory entries one folder scan may read.
inline constexpr std::size_t kCommandScanBudget = 4096;
//! Folders below a scanned "skills"/"commands"/"workflows" folder that are searched.
inline constexpr int kCommandScanDepth = 4;
inline constexpr std::size_t kMaxCommandFileBytes = 65536;
inline constexpr std::size_t kMaxCommandDescriptionCharacters = 512;
//! The codex listing's whole exchange.
inline constexpr std::chrono::seconds kCodexListingLimit{30};
inline constexpr std::string_view kDefaultCommandDescription = "项目 / 用户自定义命令，交由原生 Agent 展开";

//! One command: kind "help", "compact" or "skill"; source "host", "builtin",
//! "native_rpc", "native_skills_list", "filesystem" or "native_passthrough".
using CommandSpec = protocol::CommandSpec;

//! The command with its members in byte order (description, kind, name,
//! native_name, path, source); an absent path is null.
boost::json::value command_spec_json(CommandSpec const& spec);

struct CommandCatalog {
  protocol::Provider provider = protocol::Provider::codex;
  //! Sorted by name, unique, at most 1024.
  std::vector<CommandSpec> commands;
  std::vector<std::string> notes;
};

//! {"commands","notes","provider"}.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, CommandCatalog const& catalog);

//! The value of `key` (its colon included) on the first front-matter line
//! that starts with it: trimmed, then stripped of leading and trailing quotes.
std::optional<std::string> front_matter_value(std::string_view front_matter, std::string_view key);

//! ".agents", "_agents", ".agent", "_agent", ".claude" folders of `start` and
//! up to 16 ancestors (links followed), in that order without duplicates;
//! when none exists, the first four under `start`, unchecked.
std::vector<std::filesystem::path> find_command_roots(std::filesystem::path const& start);

//! The provider's roots: claude_code puts `home`/.claude first; agy adds
//! `home`/.gemini/config (with its plugins' folders) and
//! `home`/.gemini/antigravity-cli/builtin after the project's.
std::vector<std::filesystem::path> provider_command_roots(protocol::Provider provider, std::filesystem::path const& cwd,
                                                          std::optional<std::filesystem::path> const& home);

//! Every root's "skills" folder (files named skill.md in any ASCII case),
//! then its "commands" (claude_code) or "workflows" folder, as commands of
//! kind skill and source "filesystem", in scan order. Links met inside a
//! folder are never followed. Errors (phase "command"):
//! "command_directory_unreadable", "command_file_unreadable",
//! "command_file_too_large", "command_catalog_too_large" (budget spent).
protocol::AdapterResult<std::vector<CommandSpec>> scan_command_roots(protocol::Provider provider,
                                                                     std::vector<std::filesystem::path> const& roots);

//! `scan_command_roots` over `provider_command_roots`.
protocol::AdapterResult<std::vector<CommandSpec>> scan_provider_command_folders(
    protocol::Provider provider, std::filesystem::path const& cwd, std::optional<std::filesystem::path> const& home);

//! The built-in part of a catalog: "help", the provider's built-ins and its
//! note, in entry order.
CommandCatalog builtin_command_catalog(protocol::Provider provider);

//! What `load_command_catalog` needs besides its arguments.
struct CommandCatalogContext {
  //! Runs the folder scan off the state thread (the blocking pool).
  std::function<boost::asio::awaitable<protocol::AdapterResult<std::vector<CommandSpec>>>(
      std::function<protocol::AdapterResult<std::vector<CommandSpec>>()>)>
      run_blocking;
  //! The clock of the codex listing's 30 s deadline.
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  //! The home folder; absent when HOME is unset.
  std::optional<std::filesystem::path> home;
  //! The codex version probe's options.
  ProbeOptions probe;
};

//! The catalog of `provider` for `cwd`; `program` is the provider's
//! configured executable (codex only). Errors: the scan's (not for codex,
//! whose scan failures leave the folder commands out),
//! "command_discovery_failed", "command_catalog_too_large",
//! "invalid_command_catalog" (phase "command"), "catalog_timeout" (phase
//! "codex", with the program's redacted standard error), "cleanup_failed",
//! and the version probe's, spawn's and JSON-RPC exchange's errors.
boost::asio::awaitable<protocol::AdapterResult<CommandCatalog>> load_command_catalog(
    protocol::Provider provider, std::string program, std::string cwd, CommandCatalogContext const& context);

//! The home folder from the environment, absent when HOME is unset or empty.
std::optional<std::filesystem::path> home_folder();

}  // namespace agent::adapter
