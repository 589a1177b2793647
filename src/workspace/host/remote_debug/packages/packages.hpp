// What a debug package is made of, before and around the archives: the
// entry route of the prepared package, the checks a build folder must pass,
// which development folders need a native build, the debug authorization's
// static domains, the names of the files the phone downloads, the bodies of
// the localisation and authorization requests to Main, and the URL under
// which a registered file is served. Pure functions and small blocking
// reads; the steps that talk to Main sit over them in the debug road.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace workspace::host::remote_debug {

struct DebugProjectRecord;
struct ResourceLease;

//! One written package file: its digest and size.
struct PackageFile {
  std::string sha256;
  std::uint32_t size = 0;
};

//! An entry of a lease's file table, shared with the readers that serve it.
struct PackageResource {
  std::string name;
  std::string path;
  PackageFile file;
  //! The capability a fetch must present; none for prepared-package files.
  std::optional<std::string> grant;
  //! Revokes the entry; stopped with the lease's token (see `child_token`).
  //! Stopping it is safe on a shared, otherwise unchanging entry.
  mutable std::stop_source token;
  std::string content_type;
  //! Ties `token` to the lease's token for as long as the entry lives.
  std::shared_ptr<void> parent_link;
};

//! A token stopped when `parent` is (at once when it is already); the link
//! lives in the returned holder.
std::pair<std::stop_source, std::shared_ptr<void>> child_token(std::stop_token parent);

//! Inserts `resource` under its name; an entry of that name is replaced and
//! its token stopped.
boost::asio::awaitable<void> register_package_resource(std::shared_ptr<ResourceLease> lease,
                                                       std::shared_ptr<PackageResource const> resource);

//! Whether `inner` is `outer` or lies below it, component by component.
bool path_within(std::filesystem::path const& inner, std::filesystem::path const& outer);

//! Empties the lease's file table and stops each entry's token.
boost::asio::awaitable<void> drop_lease_files(std::shared_ptr<ResourceLease> lease);
//! Empties what the lease stored of its package, one slot at a time: the
//! file table (each entry's token stopped), the instance identity, the
//! prepared package and its fingerprint. The next request builds again.
boost::asio::awaitable<void> release_stored_package(std::shared_ptr<ResourceLease> lease);
//! Empties the lease's incremental download slot.
boost::asio::awaitable<void> clear_incremental_downloads(std::shared_ptr<ResourceLease> lease);

inline constexpr std::string_view kInvalidRoute = "INVALID_ROUTE";
inline constexpr std::string_view kPackageConfigRequired = "USB_PACKAGE_CONFIG_REQUIRED";
inline constexpr std::string_view kInvalidBuildConfigRemote = "REMOTE_DEBUG_INVALID_BUILD_CONFIG";
inline constexpr std::string_view kDebugBuildFailed = "REMOTE_DEBUG_BUILD_FAILED";
inline constexpr std::string_view kDebugBuildOutsideProject = "REMOTE_DEBUG_BUILD_OUTSIDE_PROJECT";
//! Lower case as the peers match it.
inline constexpr std::string_view kInvalidDebugAuthorizationLower = "invalid_debug_authorization";
inline constexpr std::string_view kInvalidDebugAuthorization = "INVALID_DEBUG_AUTHORIZATION";
inline constexpr std::string_view kFunctionalAuthorizationNotLoaded = "functional_authorization_not_loaded";
inline constexpr std::string_view kInvalidLanguageResource = "INVALID_LANGUAGE_RESOURCE";
inline constexpr std::string_view kDebugUploadFailed = "REMOTE_DEBUG_UPLOAD_FAILED";

//! Longest entry route, in bytes.
inline constexpr std::size_t kRouteLimit = 8192;
//! Largest build configuration read ("app-config.json").
inline constexpr std::uint64_t kBuildConfigLimit = 4 * 1024 * 1024;
//! The language file written when Main has no language resource.
inline constexpr std::string_view kDefaultLanguageFile = R"({"zh":{},"en":{}})";
inline constexpr std::string_view kArchiveContentType = "application/gzip";
inline constexpr std::string_view kLanguageContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kNativeBuildPrefix = "native-build-";

//! `projectInfo`."projectId" (loading made sure it is a valid text).
std::string validated_project_id(DebugProjectRecord const& project);
//! "widget" for a widget project, else "miniprogram".
std::string_view code_folder_name(DebugProjectRecord const& project);
//! `projectConfig`."devMode" is "vekpack".
bool is_vekpack_dev_mode(DebugProjectRecord const& project);
//! 3 for "panel-app", 2 for "micro-app", 1 otherwise.
int package_dev_type(boost::json::object const& project_info);

//! "gralmoth://" + project id + page + query of the project's compilation
//! mode (or `default_page`), with a panel's device or group pair moved last
//! in the query; "INVALID_ROUTE" above 8192 bytes or for a query that is no
//! valid form text when it must be rewritten.
std::expected<std::string, std::string> build_debug_route(DebugProjectRecord const& project,
                                                          std::string_view default_page);

//! "app-config.json" and "app-service.json" in `folder` are regular files
//! (not links); else "USB_PACKAGE_CONFIG_REQUIRED". Blocking.
std::expected<void, std::string> require_package_config_files(std::filesystem::path const& folder);

//! The trimmed "entryPagePath" of `code_folder`'s "app-config.json";
//! "USB_COMPILE_REQUIRED" / "INVALID_BUILD_CONFIG" from the reader. Blocking.
std::expected<std::string, std::string> read_build_entry_page(std::filesystem::path const& code_folder);

//! Whether a build configuration asks for native rendering, for the whole
//! folder or for one of its pages.
bool config_is_native(boost::json::value const& config);

//! Development folders ("widget" or "miniprogram", then "functional") under
//! "dev" whose configuration is native; unreadable ones are skipped, a
//! configuration over 4 MiB or no JSON is "REMOTE_DEBUG_INVALID_BUILD_CONFIG".
//! `data_directory` is the canonical one. Blocking.
std::expected<std::vector<std::string>, std::string> find_native_build_folders(
    DebugProjectRecord const& project, std::filesystem::path const& data_directory);

//! The same test on a build output's folders, with the build readers' codes
//! ("USB_COMPILE_REQUIRED", "INVALID_BUILD_CONFIG"). Blocking.
std::expected<std::vector<std::string>, std::string> list_native_pages(std::filesystem::path const& output,
                                                                       std::string_view code_folder);

//! The static domains of Main's "debug.authorization" answer: "cloudApi" a
//! list of texts (else "invalid_debug_authorization"), "legalStaticDomains"
//! a list of texts (else "INVALID_DEBUG_AUTHORIZATION"), repeats dropped.
std::expected<std::vector<std::string>, std::string> authorization_static_domains(boost::json::value const& answer);

//! Functional pages need functional authorization "loaded".
std::expected<void, std::string> check_functional_authorization(boost::json::value const& answer,
                                                                boost::json::value const& app_config);

//! The whole check: the answer, the build folder inside the project's data
//! folder ("REMOTE_DEBUG_PROJECT_UNAVAILABLE", "REMOTE_DEBUG_BUILD_OUTSIDE_PROJECT"),
//! its "app-config.json" and the functional authorization. Blocking.
std::expected<std::vector<std::string>, std::string> validate_debug_authorization(
    DebugProjectRecord const& project, boost::json::value const& answer, std::filesystem::path const& build_folder);

//! The UUID text after "native-build-" in the folder's name; else
//! "REMOTE_DEBUG_BUILD_FAILED".
std::expected<std::string, std::string> parse_native_build_id(std::filesystem::path const& native_folder);

//! A native build's reference in requests to Main.
struct NativeSnapshot {
  std::string build_id;
  std::string lease_id;
};

//! {"snapshot":{"buildId","leaseId"}} after a native build, {} otherwise.
boost::json::object authorization_params(std::optional<NativeSnapshot> const& snapshot);
//! {"target"[,"snapshot"][,"artifactOnly":true]} for "debug.localization".
boost::json::object localization_params(DebugProjectRecord const& project,
                                        std::optional<NativeSnapshot> const& snapshot);
//! The "language" member of a localisation answer: an object, or nothing
//! for null; anything else "INVALID_LANGUAGE_RESOURCE".
std::expected<std::optional<boost::json::object>, std::string> language_resource_of(boost::json::value const& answer);

//! `<project id>-<label>-<uuid>.tar.gz`, a fresh UUID each time.
std::string archive_file_name(std::string_view project_id, std::string_view label);
//! `<project id>-lang-<uuid>.json`, a fresh UUID each time.
std::string language_file_name(std::string_view project_id);
//! The language file's text: the object as compact JSON, or the default.
std::string language_file_text(std::optional<boost::json::object> const& language);

//! origin + "/" + workspace project id + "/remote-debug/resources/" + lease
//! id + "/remotedebug/" + name.
std::string package_resource_url(std::string_view origin, std::string_view workspace_project_id,
                                 std::string_view lease_id, std::string_view name);
//! {"filePath","miniProgramId"} of "debug.upload".
boost::json::object upload_params(std::filesystem::path const& file, std::string_view miniprogram_id);
//! The upload answer's "url" when it is a text starting with "https://";
//! else "REMOTE_DEBUG_UPLOAD_FAILED".
std::expected<std::string, std::string> upload_answer_url(boost::json::value const& answer);

}  // namespace workspace::host::remote_debug
