// The secure debug package a protocol-3 app fetches from the daemon itself
// (over USB or the local network): its record and the provider a session
// holds it in, the checks of the origin the files are fetched under, the
// entry route, the app's instance identity and basic parameters, the
// authorization lists and the manifest. Pure functions and small blocking
// reads; the steps that build and talk to Main sit in the debug road.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/task.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"

namespace workspace::host::remote_debug {

inline constexpr std::string_view kStaleUsbPackage = "STALE_USB_PACKAGE";
inline constexpr std::string_view kInvalidResourceOrigin = "INVALID_RESOURCE_ORIGIN";
inline constexpr std::string_view kInvalidPanelContext = "INVALID_PANEL_CONTEXT";
inline constexpr std::string_view kEntryPageRequired = "USB_ENTRY_PAGE_REQUIRED";
inline constexpr std::string_view kInvalidAuthControl = "INVALID_AUTH_CONTROL";
inline constexpr std::string_view kUsbNativeBundleRequired = "USB_NATIVE_BUNDLE_REQUIRED";
inline constexpr std::string_view kUsbPackageTooLarge = "USB_PACKAGE_TOO_LARGE";
inline constexpr std::string_view kLanguageTooLarge = "LANGUAGE_RESOURCE_TOO_LARGE";
inline constexpr std::string_view kInvalidInstanceIdentity = "INVALID_INSTANCE_IDENTITY";
inline constexpr std::string_view kStaleInstance = "STALE_INSTANCE";
inline constexpr std::string_view kLangMismatch = "LANG_MISMATCH";
inline constexpr std::string_view kManifestInvalidPlatform = "INVALID_PLATFORM";
inline constexpr std::string_view kInvalidManifest = "INVALID_MANIFEST";
inline constexpr std::string_view kInvalidAuthList = "INVALID_AUTH_LIST";
inline constexpr std::string_view kUsbWidgetUnsupported = "USB_WIDGET_UNSUPPORTED";
inline constexpr std::string_view kInvalidSdkSelection = "INVALID_SDK_SELECTION";
inline constexpr std::string_view kInvalidKits = "INVALID_KITS";
inline constexpr std::string_view kBasicParamsTooLarge = "USB_BASIC_PARAMS_TOO_LARGE";

//! Largest secure archive kept; exactly this size passes.
inline constexpr std::uint64_t kSecureArchiveLimit = 134217728;
//! Largest language file written.
inline constexpr std::size_t kSecureLanguageLimit = 16777216;
inline constexpr std::size_t kAuthStringLimit = 2048;
inline constexpr std::size_t kManifestLimit = 1048576;
inline constexpr std::size_t kBasicParamsLimit = 1048576;
inline constexpr std::size_t kKitsLimit = 256;
inline constexpr std::size_t kKitTextLimit = 2048;

//! The nine authorization control lists, in the order they are checked.
inline constexpr std::string_view kAuthControlLists[] = {
    "legalSocketDomainNameList",       "legalUdpDomainNameList",    "legalUploadFileDomainNameList",
    "legalDownloadFileDomainNameList", "legalRequestDomainNameList", "authApiList",
    "routerList",                      "legalWebviewDomainNameList", "staticResourceNameList"};

//! The written language file of a secure package.
struct LanguageFile {
  std::string path;
  PackageFile file;
  boost::json::value language;
};

//! A session's stored secure package.
struct SecurePackage {
  //! 43 characters: unpadded base64url of 32 random bytes. Never logged.
  std::string grant;
  std::string route;
  PackageFile code;
  std::optional<PackageFile> functional;
  std::optional<LanguageFile> language;
  boost::json::object auth_control;
  //! The runtime epoch the package was built for.
  std::uint64_t epoch = 0;
};

//! What a protocol-3 session fetches its package through; made at the
//! app's hello, and only there.
struct SecurePackageProvider {
  //! "ios", "android" or "harmony", from the hello.
  std::string platform;
  //! Scheme and authority the phone fetches under.
  std::string origin;
  std::shared_ptr<ResourceLease> lease;
  //! The panel context "preparePackage" captured.
  boost::json::value request_context = boost::json::object();
  platform::AsyncMutex request_context_lock;
  std::optional<boost::json::object> instance_identity;
  platform::AsyncMutex instance_identity_lock;
  std::optional<SecurePackage> package;
  platform::AsyncMutex package_lock;
  //! Shared by the package's registered files; a child of the lease's token.
  std::stop_source resource_token;
  std::shared_ptr<void> resource_token_link;
  platform::AsyncMutex resource_token_lock;

  SecurePackageProvider() = default;
  SecurePackageProvider(SecurePackageProvider const&) = delete;
  SecurePackageProvider& operator=(SecurePackageProvider const&) = delete;
};

//! A provider for the lease, its resource token a child of the lease's.
std::shared_ptr<SecurePackageProvider> make_secure_package_provider(std::string platform, std::string origin,
                                                                    std::shared_ptr<ResourceLease> lease);

//! Cancels the package's token, empties the identity and package slots and
//! the lease's file table, and gives the provider a fresh token; the next
//! request builds a new package with a new grant.
boost::asio::awaitable<void> reset_secure_package(std::shared_ptr<SecurePackageProvider> provider);
//! The same, unless `abandon` fires before it holds the identity and the
//! package slots (a wait for a package build under way): then it changes
//! nothing and gives false. Once it holds both it runs to its end (true).
boost::asio::awaitable<bool> reset_secure_package_unless(std::shared_ptr<SecurePackageProvider> provider,
                                                         platform::StopReceiver abandon);

//! USB on iOS: "http://127.0.0.1:<port>"; LAN: "https://<IPv4>:<port>"
//! outside loopback and link-local; USB elsewhere: not checked.
std::expected<void, std::string> validate_resource_origin(std::string_view transport, std::string_view platform,
                                                          std::string_view origin);

//! The entry route from the project's compilation mode (or `entry_page`)
//! and, for panels, the panel context: a page path that cannot escape, a
//! query sorted and form-encoded without reserved keys.
std::expected<std::string, std::string> compose_entry_route(DebugProjectRecord const& project,
                                                            boost::json::value const& panel_context,
                                                            std::string_view entry_page);
//! The same, reading the entry page of `code_folder` when the compilation
//! mode names none. Blocking.
std::expected<std::string, std::string> resolve_entry_route(DebugProjectRecord const& project,
                                                            boost::json::value const& panel_context,
                                                            std::filesystem::path const& code_folder);

//! The six members of a mini-program instance, each by its rule.
std::expected<void, std::string> check_instance_identity(boost::json::object const& identity);
bool same_instance_identity(boost::json::object const& a, boost::json::object const& b);

//! {"ideMiniType","jssdkVersion","kits"} of a session without a provider.
boost::json::object basic_params(DebugProjectRecord const& project);
//! The same under the secure package's limits.
std::expected<boost::json::object, std::string> secure_basic_params(DebugProjectRecord const& project);

//! The authorization lists of a secure package: the answer's
//! "authControlVO", "cloudApi" added to "authApiList", the static domains,
//! the build's "routers"; each list strings, at most 2048 bytes off iOS.
std::expected<boost::json::object, std::string> assemble_auth_control(boost::json::value const& authorization,
                                                                      std::vector<std::string> const& static_domains,
                                                                      boost::json::value const& app_config,
                                                                      std::string_view platform);

//! 43 characters of the url-safe alphabet from 32 random bytes.
std::string make_package_grant();

//! What the manifest is made from besides the stored package.
struct ManifestInput {
  std::string platform;
  std::string transport;
  std::string origin;
  std::string workspace_project_id;
  std::string lease_id;
  boost::json::object project_info;
  boost::json::value project_config;
};

//! The manifest of `package` for `language_key` (members in byte order), or
//! "LANG_MISMATCH", "INVALID_PLATFORM", "INVALID_MANIFEST", "INVALID_AUTH_LIST".
std::expected<boost::json::object, std::string> compose_manifest(ManifestInput const& input,
                                                                 SecurePackage const& package,
                                                                 std::string_view language_key);

}  // namespace workspace::host::remote_debug
