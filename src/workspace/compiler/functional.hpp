// Functional packages: for "compiler.prepareFunctional" the daemon asks Main
// which packages the project needs ("compiler.functionalInfo"), downloads
// each archive over HTTPS (trust from the system store, host name checked,
// at most 4 redirects, each to https only), unpacks it through the platform
// archive layer (gzip-compressed tar only, 20,000 entries and 256 MiB over
// all packages of one preparation), checks it, and publishes the result as
// `<data root>/<project id>/functional` by renames, keeping the old content
// until the new one is in place. Everything is staged in
// `<data dir>/.functional-XXXXXX`, which is removed when the preparation ends;
// a refused archive leaves nothing anywhere.
//
// Codes (answered 409 by the route): "functional_download_unavailable",
// "invalid_functional_packages", "invalid_functional_appid",
// "invalid_functional_directory", "functional_stage_failed",
// "invalid_functional_url", "functional_download_failed",
// "functional_archive_too_large", "functional_extract_failed",
// "invalid_functional_package", "runtime_identity_mismatch",
// "functional_publish_failed", and those of `main_capability_call`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archive.hpp"
#include "workspace/compiler/env.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::compiler {

inline constexpr std::size_t kMaxFunctionalPackages = 128;
inline constexpr std::uint64_t kDownloadLimit = 67'108'864;
inline constexpr std::size_t kMaxVisitedBeforeRedirect = 4;
inline constexpr std::size_t kPackageJsonLimit = 8'388'608;

//! 1 to 128 characters, each an ASCII letter, digit, "_" or "-".
bool is_functional_app_id(std::string_view id);

struct FunctionalPackage {
  std::string appid;
  std::string url;
  friend bool operator==(FunctionalPackage const&, FunctionalPackage const&) = default;
};

//! The `packages` of Main's answer: "invalid_functional_packages" (not an
//! array, a bad element, more than 128) or "invalid_functional_appid" (a bad
//! or repeated appid).
std::expected<std::vector<FunctionalPackage>, std::string> read_functional_packages(boost::json::value const& answer);

//! The request's selection against Main's list: "invalid_functional_packages".
std::expected<void, std::string> check_package_selection(std::vector<FunctionalPackage> const& packages,
                                                         std::optional<std::string> const& functional_app_id,
                                                         std::optional<std::vector<std::string>> const& vekpack_ids);

//! A URL a package may be downloaded from: https, a host, no user name or password.
bool is_download_url(std::string_view url);

//! Where a redirect from `current` with "location" `location` leads, when it
//! may be followed: `visited` URLs so far (the first included) at most 4, the
//! target https without user name or password. Nothing otherwise.
std::optional<std::string> redirect_target(std::string_view current, std::string_view location, std::size_t visited);

//! Unpacks one package archive into the new folder `destination`, counting
//! into `progress`. Failure texts: "functional_extract_cancelled_or_too_many_files",
//! "invalid_functional_archive_entry", "functional_extract_too_large",
//! "invalid_functional_archive_path", or the decoder's or file system's
//! text. On failure the destination is removed. Blocking.
std::expected<void, std::string> extract_functional_archive(std::filesystem::path const& archive,
                                                            std::filesystem::path const& destination,
                                                            std::shared_ptr<std::atomic<bool> const> cancel,
                                                            platform::archive::Progress& progress,
                                                            platform::archive::Limits limits = {});

//! A package's JSON file, not through a link, at most 8 MiB:
//! "invalid_functional_package" for anything else. Blocking.
std::expected<boost::json::value, std::string> read_package_json(int dir, std::string const& name);

//! The renames of publication from `staging` (holding `packages`) into
//! `data_dir`'s "functional" (or its `app_id` folder): the old target goes to
//! staging/"previous" first and comes back when the new one cannot be put in
//! place. When it cannot come back either, the staging folder is kept and a
//! line names it. Codes "invalid_functional_directory",
//! "functional_publish_failed". Blocking (renames only).
struct FunctionalPublish {
  std::string code;
  //! "previous" could not be put back: keep the staging folder.
  bool keep_staging = false;
};
FunctionalPublish publish_functional(int data_dir, int staging, std::optional<std::string> const& app_id);

//! The preparation. `body` is the request with "method" set to
//! "compiler.functionalInfo"; `cancel` is set by the caller when the request
//! ends. Answers Main's functionalInfo answer or a code.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> prepare_functional_package(
    std::shared_ptr<CompilerEnv> env, boost::json::value body, protocol::RuntimeIdentity identity,
    std::optional<std::string> functional_app_id, std::optional<std::vector<std::string>> vekpack_ids,
    std::shared_ptr<std::atomic<bool>> cancel);

}  // namespace workspace::compiler
