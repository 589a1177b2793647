// Provider-level rules shared by the session, run and catalog code: which
// texts are acceptable model names and reasoning efforts, which permission
// modes each provider accepts and how a requested mode is resolved, and the
// readers that turn each agent's model list into `Model` records.
#pragma once

#include <boost/json/fwd.hpp>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/provider.hpp"
#include "platform/error.hpp"

namespace agent::protocol {

struct ReasoningEffortOption {
  std::string id;
  std::string description;
  friend bool operator==(ReasoningEffortOption const&, ReasoningEffortOption const&) = default;
};

//! One entry of a model catalog.
struct Model {
  std::string id;
  std::string display_name;
  std::string description;
  bool is_default = false;
  std::vector<ReasoningEffortOption> reasoning_efforts;
  std::optional<std::string> default_reasoning_effort;
  friend bool operator==(Model const&, Model const&) = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, ReasoningEffortOption const& option);
//! "reasoning_efforts" is left out when empty, "default_reasoning_effort"
//! when absent.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, Model const& model);

//! At most 256 bytes, no control character, no Unicode white space, and not
//! starting with "-" (it would read as an option on a command line). The
//! empty text passes.
bool is_valid_model_name(std::string_view name);

//! At most 64 bytes of ASCII letters, digits, "-" and "_", not starting with
//! "-". The empty text passes.
bool is_valid_reasoning_effort(std::string_view effort);

//! True when `mode` is one of the provider's accepted modes.
bool supports_permission_mode(Provider provider, std::string_view mode);

//! The permission mode a new session of `provider` starts with (and the one a
//! provider switch gives it): codex "workspace-write", claude_code "manual",
//! agy "accept-edits", trae "default", opencode "auto", workbuddy "dontAsk".
std::string_view default_permission_mode(Provider provider);

enum class PermissionSupport { supported, unsupported, unverified };

//! "supported", "unsupported" or "unverified".
std::string_view permission_support_text(PermissionSupport support);

//! What the adapter runtime knows of one Claude permission mode.
struct ClaudePermissionContract {
  //! The Claude mode text, e.g. "manual".
  std::string id;
  PermissionSupport support = PermissionSupport::unverified;
  //! Error code used when the mode is unsupported.
  std::string reason;
};

struct ResolvedPermissionMode {
  std::string mode;
  //! The mode the program is given; set for Claude only.
  std::optional<std::string> native_mode;
  friend bool operator==(ResolvedPermissionMode const&, ResolvedPermissionMode const&) = default;
};

//! The resolved mode, or a bare code with status 400:
//! "unsupported_permission", "permission_reselection_required", or the
//! reason of a Claude contract marking the mode unsupported.
platform::Result<ResolvedPermissionMode> resolve_permission_mode(
    Provider provider, std::string_view mode,
    std::optional<std::span<ClaudePermissionContract const>> contracts = std::nullopt);

//! False for "--disable-slash-commands" and "--safe-mode".
bool keep_claude_argument(std::string_view argument);

//! True when the help line, after leading white space, begins with "-".
bool is_option_line(std::string_view line);

//! Deadline of a version probe and of a model catalog request.
inline constexpr std::chrono::seconds kProbeDeadline{30};

//! Readers of one element of an agent's model list (codex "model/list"
//! items, Claude "models" items, trae JSON elements, opencode lines); errors
//! are "invalid_model_catalog" with phase "models". An empty optional means
//! the element is skipped. Effort texts are taken as the program gives them.
AdapterResult<std::optional<Model>> parse_codex_model_entry(boost::json::value const& element);
AdapterResult<Model> parse_claude_model_entry(boost::json::value const& element);
AdapterResult<Model> parse_json_model_entry(boost::json::value const& element);
AdapterResult<std::optional<Model>> parse_model_line(std::string_view line);

}  // namespace agent::protocol
