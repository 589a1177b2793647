// What the settings screens show: the settings call to Main (POST
// "/capabilities" with the settings context, 20 s, 64 MiB), the settings
// catalog (Main's frameworks and kits merged with the project's own choices,
// keeping the project's base library versions valid) and the settings info
// (the "basic", "environment" and "configuration" sections, each with an
// error member of its own when its source failed).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "module_transport/main_bridge.hpp"
#include "platform/error.hpp"
#include "workspace/host/settings/settings_config.hpp"

namespace workspace::host {

inline constexpr std::chrono::seconds kSettingsCallTimeout{20};
inline constexpr std::size_t kSettingsCallLimit = 67'108'864;

//! The request body of a settings call, members in ascending byte order.
boost::json::value settings_call_body(SettingsWorkspace const& workspace, std::string_view method,
                                      boost::json::value params);

//! What a settings call's outcome means: Main's answer, or the code of its
//! failure ("settings_request_timeout", "settings_response_too_large",
//! "desktop_unavailable" for an unreachable Main or any other transport
//! failure, Main's own "error" text, "desktop_capability_failed").
platform::Result<boost::json::value> settings_call_outcome(
    platform::Result<module_transport::MainReply> reply);

//! Sends a settings call to Main over the main connection.
boost::asio::awaitable<platform::Result<boost::json::value>> settings_desktop_call(SettingsHost& host,
                                                                                   SettingsWorkspace const& workspace,
                                                                                   std::string_view method,
                                                                                   boost::json::value params);

//! 1 to 128 bytes of ASCII letters, digits, ".", "+", "_" and "-", not only
//! white space, without "..".
bool is_valid_version_text(std::string_view text);

//! The versions the catalog's frameworks leave for a project document.
struct ChosenVersions {
  std::string release;
  std::string debug;
};
//! Release candidates have status 3, debug candidates any status but 2; a
//! document's own versions are kept when they are candidates ("latest" never
//! is). Nothing is chosen without a release candidate and a debug candidate.
std::optional<ChosenVersions> choose_versions(boost::json::array const& frameworks,
                                              boost::json::object const& document);

//! The catalog as far as it follows from Main's answer and the document.
struct CatalogPlan {
  //! The document with the chosen versions, when they differ from its own.
  std::optional<boost::json::object> changed_document;
  //! The "environment" object, or the code that ends the builder.
  platform::Result<boost::json::object> environment;
};
CatalogPlan plan_settings_catalog(boost::json::value const& source, boost::json::object const& document);

//! The environment built from the document alone (no Main call).
boost::json::object local_environment(boost::json::object const& document);

//! {"uploadSourceMap", "watchMode"} of a document, with their defaults.
boost::json::object configuration_section(boost::json::object const& document);

//! The catalog builder's result: the environment (or none) and an error code (or none).
struct CatalogResult {
  std::optional<boost::json::object> environment;
  std::optional<std::string> error;
};

//! Asks Main for "settings.catalogs", plans the catalog, and with `persist`
//! writes the normalised versions (conflict-checked against `config`).
boost::asio::awaitable<CatalogResult> build_settings_catalog(SettingsEnv env, ProjectConfig config,
                                                            SettingsWorkspace workspace, bool persist,
                                                            std::shared_ptr<CancelToken> cancel);

//! The settings info answer. `section` is "basic", "environment",
//! "configuration" or empty; `from_catalog` takes the environment from Main's
//! catalog instead of the document alone.
boost::asio::awaitable<boost::json::object> build_settings_info(SettingsEnv env, SettingsWorkspace workspace,
                                                               bool include_environment, std::string section,
                                                               bool from_catalog,
                                                               std::shared_ptr<CancelToken> cancel);

}  // namespace workspace::host
