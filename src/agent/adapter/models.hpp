// Model catalogs: asking a provider program which models it offers, in the
// folder where it would run, and turning the answer into one
// provider-neutral `ProviderCatalog`. Each provider answers its own way:
// codex pages through "model/list" on its app-server, Claude Code lists its
// models in the answer to an "initialize" control request, agy, trae and
// opencode have a "models" command, and workbuddy has no way at all. A
// failure of the program is never a failure of the caller: it becomes an
// unavailable catalog that carries the `AdapterError`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adapter/common/cli_probe.hpp"
#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/model_catalog.hpp"
#include "agent/protocol/provider.hpp"
#include "platform/process.hpp"

namespace agent::adapter {

//! claude and agy output, all lines together.
inline constexpr std::size_t kCatalogOutputLimit = 4'194'304;
inline constexpr std::size_t kMaxCatalogModels = 3200;
inline constexpr std::size_t kMaxCodexModelPages = 32;
inline constexpr std::chrono::milliseconds kCatalogDeadline{30'000};

//! The one control line written to Claude Code (84 bytes).
inline constexpr std::string_view kClaudeModelsRequest =
    "{\"type\":\"control_request\",\"request_id\":\"models\",\"request\":{\"subtype\":\"initialize\"}}\n";

struct ProviderCatalog {
  protocol::Provider provider = protocol::Provider::codex;
  //! Present exactly when the catalog is ready.
  std::optional<std::string> source;
  std::vector<protocol::Model> models;
  //! Present exactly when the catalog is unavailable.
  std::optional<protocol::AdapterError> error;

  bool ready() const { return !error.has_value(); }
  friend bool operator==(ProviderCatalog const&, ProviderCatalog const&) = default;
};

//! {"provider","status","source"?,"models","error"?}; the error in its API
//! form (absent members left out).
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, ProviderCatalog const& catalog);

//! "codex:model/list", "claude:initialize.models", "agy:models",
//! "trae:models", "opencode:models"; nothing for workbuddy.
std::optional<std::string_view> catalog_source(protocol::Provider provider);

//! The argument vector a catalog exchange starts the program with.
std::vector<std::string> catalog_arguments(protocol::Provider provider);

struct CatalogOptions {
  //! One exchange, and one metadata command's whole output.
  std::chrono::milliseconds deadline = kCatalogDeadline;
  //! Bounds of the help probes.
  ProbeOptions help;
  //! Sees the stop's record before it is judged; tests use it to make a
  //! stop unconfirmed.
  std::function<void(platform::process::TerminationRecord&)> inspect_stop;
};

// ---- pure readers (also fuzzed) ----------------------------------------------------------

//! Algorithm of the final check, in the program's order: empty is
//! "model_catalog_empty"; more than 3200 models, an invalid id or a
//! repeated id is "invalid_model_catalog" (phase "models").
protocol::AdapterResult<void> validate_model_list(std::span<protocol::Model const> models);

//! One agy output line: trimmed, split at its first tab into id and
//! (trimmed) display name; skipped without a tab or with an empty part.
std::optional<protocol::Model> parse_agy_model_line(std::string_view line);

//! trae "models --json" output: one JSON array of elements.
protocol::AdapterResult<std::vector<protocol::Model>> parse_trae_models(std::string_view output);

//! opencode "models" output, line by line.
protocol::AdapterResult<std::vector<protocol::Model>> parse_opencode_models(std::string_view output);

//! One "model/list" result: the page's models appended to `models`, and
//! the next cursor (nothing when the list is complete). `seen` holds the
//! cursors met so far and takes the new one.
protocol::AdapterResult<std::optional<std::string>> read_codex_model_page(boost::json::value const& result,
                                                                          std::vector<protocol::Model>& models,
                                                                          std::vector<std::string>& seen);

//! What one Claude output line means for the exchange.
struct ClaudeLineOutcome {
  //! The answer was found (models, or the error in `error`).
  bool done = false;
  std::vector<protocol::Model> models;
};
protocol::AdapterResult<ClaudeLineOutcome> read_claude_catalog_line(std::string_view line);

// ---- exchanges ---------------------------------------------------------------------------

//! Runs `program args...` in `cwd` and gives its whole standard output as
//! text. Errors (phase "detect"): "detect_timeout", "metadata_too_large",
//! "invalid_metadata", "cleanup_failed", "metadata_command_failed" (native
//! details from {"code": exit code or null, "message": stdout}, method the
//! first argument or "metadata"); spawn errors. Errors carry the program's
//! standard error.
boost::asio::awaitable<protocol::AdapterResult<std::string>> run_metadata_command(
    protocol::Provider provider, std::string program, std::string cwd, std::vector<std::string> args,
    CatalogOptions options = {});

//! The whole fetch for one provider: path checks, help checks, the
//! exchange, the stop of the program's group, the final check. Never fails:
//! a problem is an unavailable catalog.
boost::asio::awaitable<ProviderCatalog> fetch_model_catalog(protocol::Provider provider, std::string program,
                                                            std::string cwd, CatalogOptions options = {});

}  // namespace agent::adapter
