// The settings commands: the eleven methods that change a project's
// framework base library, kits, watch mode, source-map upload and name,
// compare and apply a matched kit set, or ask Main for matching apps. Each
// command holds the project root lock from its start to its answer; the
// commands that may restart the compiler ("restart-class") run as
// "settings.restart" operations of the operations subsystem, reached through
// `SettingsHost::settings_operation`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "workspace/core/operation_model.hpp"
#include "workspace/host/settings/settings_config.hpp"

namespace workspace::host {

//! The command body: {"method", "args"}, or [method, args].
struct SettingsRequest {
  std::string method;
  boost::json::array args;
};
platform::Result<SettingsRequest> tag_invoke(platform::json::decode_tag<SettingsRequest>,
                                             boost::json::value const& value);

enum class SettingsMethod {
  switch_framework_version,
  update_kit_version,
  update_watch_mode,
  update_upload_source_map,
  update_project_name,
  compare_match_kits,
  apply_match_kits,
  get_match_apps,
  get_match_app_versions,
  get_match_app_kits,
  open_miniapp,
};

struct KitRequest {
  std::string lib_name;
  std::string lib_version;
};

//! A command whose method and arguments passed their rules.
struct SettingsCommand {
  SettingsMethod method = SettingsMethod::get_match_apps;
  //! The string arguments, in order.
  std::vector<std::string> texts;
  //! "updateUploadSourceMap"'s value.
  bool flag = false;
  //! The kit set of "compareMatchKits" and "applyMatchKits".
  std::vector<KitRequest> kits;
  std::vector<std::string> framework_versions;
};

//! Checks the method name and its arguments; "invalid_request" for an
//! unknown method, a wrong count, or an argument of the wrong type or value.
platform::Result<SettingsCommand> parse_settings_command(SettingsRequest const& request);

//! "updateKitVersion", "updateWatchMode", "applyMatchKits", and
//! "switchFrameworkVersion" with "debug" as its second argument.
bool is_restart_class(SettingsRequest const& request);

//! A kit version as the match-kits fallback orders it: the numbers before
//! any "-" (build metadata from "+" on dropped), and the pre-release label
//! after the first "-".
struct KitVersion {
  std::vector<std::uint64_t> numbers;
  std::optional<std::string> label;
};
std::optional<KitVersion> parse_kit_version(std::string_view text);
//! `candidate` is not newer than `requested` (equal counts as not newer).
bool is_not_newer(KitVersion const& candidate, KitVersion const& requested);

//! The target kits of a requested kit set against Main's catalog
//! ("invalid_catalog" when a listed kit's "versions" is not an array).
platform::Result<boost::json::object> match_target_kits(boost::json::value const& catalog,
                                                        std::vector<KitRequest> const& requested);

//! Sets "baseversion" (release; also "debugBaseLibVersion" when absent) or
//! "debugBaseLibVersion" (debug) to an eligible catalog version;
//! "version_unavailable" when there is none.
platform::Result<void> switch_framework_version(boost::json::object& document, boost::json::value const& catalog,
                                                std::string_view version, bool debug);
//! Sets or (with an empty version) removes a kit in "dependencies":
//! "kit_unavailable", "version_unavailable", "invalid_project_config".
platform::Result<void> update_kit_version(boost::json::object& document, boost::json::value const& catalog,
                                          std::string_view name, std::string_view version);
//! The answer of "compareMatchKits".
boost::json::object compare_match_kits(boost::json::object const& document, boost::json::object const& target,
                                       std::vector<std::string> const& framework_versions);
//! What "applyMatchKits" writes: the target kits merged into
//! "dependencies", and "baseversion".
void apply_match_kits(boost::json::object& document, boost::json::object const& target,
                      std::vector<std::string> const& framework_versions);

//! One command as the route or a tool hands it over.
struct CommandContext {
  std::string project_id;
  SettingsRequest request;
  //! The window that asked, or none (automation, the settings tools): a
  //! window's restart-class command may take the compiler over from an
  //! automated operation and is never held back by its own takeover.
  core::OperationCaller caller;
  std::shared_ptr<CancelToken> cancel;
  bool include_environment = true;
  //! "basic", "environment", "configuration" or empty.
  std::string section;
};

//! Runs one command under the project root lock.
boost::asio::awaitable<platform::Result<boost::json::value>> dispatch_settings_method(SettingsEnv env,
                                                                                    CommandContext context);

//! The entry of the route and the tools: restart-class commands go through
//! the "settings.restart" operation, the rest run directly.
boost::asio::awaitable<platform::Result<boost::json::value>> run_settings_command(SettingsEnv env,
                                                                                CommandContext context);

}  // namespace workspace::host
