#include "workspace/host/debug_road/prepared_package.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/debug_road/debug_build.hpp"
#include "workspace/host/debug_road/debug_packages.hpp"
#include "workspace/host/debug_road/debug_start.hpp"
#include "workspace/host/remote_debug/packages/fingerprint.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/session/step_failure.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fsys = std::filesystem;
namespace rd = remote_debug;

namespace {

bool prepared_lease_revoked(rd::ResourceLease const& lease) { return lease.token.get_token().stop_requested(); }

//! The blocking checks of the preparation, each answering a code or nothing.
struct PreparedFolderChecks {
  fsys::path output;
  fsys::path code_folder;
  std::vector<std::string> native;
  bool vekpack = false;
  std::optional<std::string> operator()() const {
    if (!NativeBundlesJob{output, native}()) return std::string(kNativeBundleRequired);
    if (!IsFolderJob{code_folder}()) return std::string(kDebugBuildUnavailable);
    if (vekpack) {
      if (auto checked = rd::require_package_config_files(code_folder); !checked) return checked.error();
    }
    return std::nullopt;
  }
};

struct PreparedVekpackSteps {
  fsys::path output;
  fsys::path code_folder;
  std::string code_name;
  struct Found {
    std::vector<std::string> native;
    std::string entry_page;
  };
  std::expected<Found, std::string> operator()() const {
    if (auto checked = rd::require_package_config_files(code_folder); !checked) return std::unexpected(checked.error());
    auto native = rd::list_native_pages(output, code_name);
    if (!native) return std::unexpected(native.error());
    auto page = rd::read_build_entry_page(code_folder);
    if (!page) return std::unexpected(page.error());
    return Found{std::move(*native), std::move(*page)};
  }
};

struct PreparedAuthorizationCheck {
  rd::DebugProjectRecord project;
  json::value answer;
  fsys::path folder;
  std::expected<std::vector<std::string>, std::string> operator()() const {
    return rd::validate_debug_authorization(project, answer, folder);
  }
};

struct PreparedNativeFolders {
  rd::DebugProjectRecord project;
  fsys::path data;
  std::expected<std::vector<std::string>, std::string> operator()() const {
    return rd::find_native_build_folders(project, data);
  }
};

json::object auth_control_lists(std::vector<std::string> const& static_domains) {
  json::array domains;
  for (auto const& domain : static_domains) domains.emplace_back(domain);
  json::object lists;
  for (auto const* name : {"legalSocketDomainNameList", "legalUdpDomainNameList", "legalUploadFileDomainNameList",
                           "legalDownloadFileDomainNameList", "legalRequestDomainNameList"}) {
    lists[name] = json::array();
  }
  lists["staticResourceNameList"] = std::move(domains);
  for (auto const* name : {"authApiList", "legalWebviewDomainNameList", "routerList"}) lists[name] = json::array();
  return lists;
}

//! The project's data folder, canonical, once it is still the project's
//! own and the panel check passes.
asio::awaitable<std::expected<fsys::path, std::string>> prepared_data_directory(
    std::shared_ptr<HostState> host, std::shared_ptr<rd::DebugProjectRecord const> project) {
  CanonicalPathJob canonical{project->data_directory};
  auto data = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(canonical));
  if (!data) co_return rd::fail_with(kDebugBuildUnavailable);
  if (*data != project->data_directory) co_return rd::fail_with(rd::kDebugBuildOutsideProject);
  if (auto panel = co_await check_panel_device(host, *project); !panel) co_return std::unexpected(panel.error());
  co_return std::move(*data);
}

//! The lease project's build from `data`, stopped when the lease is revoked.
asio::awaitable<std::expected<DebugBuildResult, std::string>> prepared_lease_build(
    std::shared_ptr<HostState> host, std::shared_ptr<rd::ResourceLease> lease, fsys::path data, bool native) {
  std::stop_source cancel;
  std::stop_callback const with_lease(lease->token.get_token(), [&cancel] { cancel.request_stop(); });
  DebugBuildRequest request;
  request.project = lease->project;
  request.data_directory = std::move(data);
  request.lease = lease;
  request.cancel = cancel.get_token();
  request.unavailable_code = std::string(kDebugBuildUnavailable);
  request.native = native;
  auto build = co_await build_debug_package(std::move(host), std::move(request));
  co_return build;
}

//! The preparation proper: build, checks, archives, language file, route.
asio::awaitable<std::expected<rd::PreparedPackage, std::string>> prepare_package_files(
    std::shared_ptr<HostState> host, std::shared_ptr<rd::ResourceLease> lease) {
  auto project = lease->project;
  auto const code_name = std::string(rd::code_folder_name(*project));
  // 1-2.
  auto data = co_await prepared_data_directory(host, project);
  if (!data) co_return std::unexpected(std::move(data.error()));
  // 3.
  bool const vekpack = rd::is_vekpack_dev_mode(*project);
  std::vector<std::string> native;
  if (!vekpack) {
    PreparedNativeFolders find{*project, *data};
    auto found = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(find));
    if (!found) co_return std::unexpected(std::move(found.error()));
    native = std::move(*found);
  }
  // 4.
  auto build = co_await prepared_lease_build(host, lease, *data, vekpack || !native.empty());
  if (!build) co_return std::unexpected(std::move(build.error()));
  auto const code_folder = build->output / code_name;
  // 5.
  std::optional<std::string> route;
  std::optional<json::value> answer;
  std::vector<std::string> static_domains;
  if (vekpack) {
    PreparedVekpackSteps steps{build->output, code_folder, code_name};
    auto found = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(steps));
    if (!found) co_return std::unexpected(std::move(found.error()));
    native = std::move(found->native);
    auto made = rd::build_debug_route(*project, found->entry_page);
    if (!made) co_return std::unexpected(std::move(made.error()));
    route = std::move(*made);
    auto asked = co_await request_debug_authorization(host, lease, build->native_folder);
    if (!asked) co_return std::unexpected(std::move(asked.error()));
    PreparedAuthorizationCheck check{*project, *asked, code_folder};
    auto domains = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(check));
    if (!domains) co_return std::unexpected(std::move(domains.error()));
    static_domains = std::move(*domains);
  }
  // 6-7.
  PreparedFolderChecks checks{build->output, code_folder, native, false};
  if (auto refused = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(checks))) {
    co_return std::unexpected(std::move(*refused));
  }
  // 8.
  auto code_url = co_await archive_build_folder(host, lease, code_folder, "miniapp");
  if (!code_url) co_return std::unexpected(std::move(code_url.error()));
  // 9.
  std::string functional_url;
  auto const functional = build->output / "functional";
  IsFolderJob is_folder{functional};
  if (co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(is_folder))) {
    if (vekpack) {
      PreparedFolderChecks config{build->output, functional, {}, true};
      if (auto refused = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(config))) {
        co_return std::unexpected(std::move(*refused));
      }
    }
    auto url = co_await archive_build_folder(host, lease, functional, "functional");
    if (!url) co_return std::unexpected(std::move(url.error()));
    functional_url = std::move(*url);
  }
  // 10.
  auto language = co_await request_language_resource(host, lease, build->native_folder);
  if (!language) co_return std::unexpected(std::move(language.error()));
  // 11.
  co_await remove_build_directory(host, *build);
  // 12.
  auto language_url = co_await write_language_file(host, lease, *language);
  if (!language_url) co_return std::unexpected(std::move(language_url.error()));
  // 13.
  if (!route) {
    json::value params = json::object();
    std::string method = "debug.authorization";
    auto asked = co_await call_main_capability(host, project->identity, std::move(method), std::move(params));
    if (!asked) co_return std::unexpected(std::move(asked.error()));
    CanonicalPathJob dev{project->data_directory / "dev" / "miniprogram"};
    auto folder = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(dev));
    if (!folder) co_return rd::fail_with(rd::kProjectUnavailable);
    PreparedAuthorizationCheck check{*project, *asked, *folder};
    auto domains = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(check));
    if (!domains) co_return std::unexpected(std::move(domains.error()));
    static_domains = std::move(*domains);
    if (prepared_lease_revoked(*lease)) co_return rd::fail_with(kDebugStaleResource);
    auto made = rd::build_debug_route(*project, "");
    if (!made) co_return std::unexpected(std::move(made.error()));
    route = std::move(*made);
  } else if (prepared_lease_revoked(*lease)) {
    co_return rd::fail_with(kDebugStaleResource);
  }
  // 14.
  json::object info;
  info["miniProgramId"] = rd::validated_project_id(*project);
  auto const* name = project->project_info.if_contains("projectName");
  info["miniProgramName"] = name ? *name : json::value(nullptr);
  info["codeDownloadUrl"] = *code_url;
  info["incCodeDownloadUrl"] = "";
  info["devType"] = rd::package_dev_type(project->project_info);
  info["authControlVO"] = auth_control_lists(static_domains);
  json::object description;
  description["route"] = *route;
  description["langKey"] = "zh";
  description["langUrl"] = *language_url;
  description["functionalUrl"] = functional_url;
  description["incFunctionalUrl"] = "";
  description["info"] = std::move(info);
  co_return rd::PreparedPackage{std::move(description), std::move(*language)};
}

asio::awaitable<std::optional<rd::ProjectFingerprint>> prepared_fingerprint(std::shared_ptr<HostState> host,
                                                                            std::shared_ptr<rd::ResourceLease> lease) {
  if (part_of<HostCore>(*host).blocking_pool == nullptr) co_return std::nullopt;
  std::stop_source cancel;
  std::stop_callback const with_lease(lease->token.get_token(), [&cancel] { cancel.request_stop(); });
  co_return co_await rd::take_project_fingerprint(*part_of<HostCore>(*host).blocking_pool, lease->project,
                                                  cancel.get_token());
}

}  // namespace

std::string caller_language_key(std::optional<json::object> const& resource, std::string_view language) {
  if (resource) {
    if (auto key = rd::match_language_key(json::value(*resource), language)) return *key;
  }
  auto const cut = language.find_first_of("-_");
  return std::string(cut == std::string_view::npos ? language : language.substr(0, cut));
}

asio::awaitable<std::expected<json::object, std::string>> prepare_debug_package(
    std::shared_ptr<HostState> host, std::shared_ptr<rd::ResourceLease> lease, std::string language) {
  // 1. Callers of one lease queue here; the first prepares.
  auto package_guard = co_await lease->package_lock.lock();
  bool fresh = false;
  if (!lease->package) {
    auto before = co_await prepared_fingerprint(host, lease);
    auto prepared = co_await prepare_package_files(host, lease);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    lease->package = std::move(*prepared);
    fresh = true;
    auto after = co_await prepared_fingerprint(host, lease);
    auto fingerprint_guard = co_await lease->package_fingerprint_lock.lock();
    lease->package_fingerprint = before && after && *before == *after ? before : std::nullopt;
  }
  // 2.
  {
    auto language_guard = co_await lease->language_lock.lock();
    lease->language = language;
  }
  // 3.
  if (prepared_lease_revoked(*lease)) co_return rd::fail_with(kDebugStaleResource);
  // 4.
  auto description = lease->package->description;
  auto resource = lease->package->language;
  package_guard.release();
  // 5.
  auto const key = caller_language_key(resource, language);
  // 6.
  std::optional<rd::IncrementalDownloads> incremental;
  {
    auto guard = co_await lease->incremental_lock.lock();
    incremental = lease->incremental_downloads;
  }
  if (incremental) {
    auto& info = description["info"].as_object();
    info["codeDownloadUrl"] = "";
    info["incCodeDownloadUrl"] = incremental->code_url;
    description["functionalUrl"] = "";
    description["incFunctionalUrl"] = incremental->functional_url;
  }
  // 7. A cloud caller after the first gets a language file of its own.
  if (incremental || (lease->transport == "mqtt" && !fresh)) {
    auto written = co_await write_language_file(host, lease, incremental ? incremental->language : resource);
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (prepared_lease_revoked(*lease)) co_return rd::fail_with(kDebugStaleResource);
    description["langUrl"] = *written;
  }
  // 8.
  description["langKey"] = key;
  co_return description;
}

namespace {

asio::awaitable<std::expected<void, std::string>> hooked_panel_check(
    std::weak_ptr<HostState> weak, std::shared_ptr<rd::DebugProjectRecord const> project) {
  auto host = weak.lock();
  if (!host) co_return rd::fail_with(rd::kDebugHostStopping);
  auto checked = co_await check_panel_device(std::move(host), *project);
  co_return checked;
}

//! A reload's newer archives: the development output built again, its
//! code folder packed as "miniapp-inc" (and "functional-inc"), stored in the
//! lease's incremental download slot with the language resource, for the
//! prepared package to point at.
asio::awaitable<std::expected<void, std::string>> store_reload_archives(std::shared_ptr<HostState> host,
                                                                        std::shared_ptr<rd::ResourceLease> lease) {
  auto project = lease->project;
  if (prepared_lease_revoked(*lease)) co_return rd::fail_with(kDebugStaleResource);
  auto data = co_await prepared_data_directory(host, project);
  if (!data) co_return std::unexpected(std::move(data.error()));
  auto build = co_await prepared_lease_build(host, lease, *data, false);
  if (!build) co_return std::unexpected(std::move(build.error()));
  auto const code_folder = build->output / std::string(rd::code_folder_name(*project));
  IsFolderJob code_is_folder{code_folder};
  if (!co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(code_is_folder))) {
    co_await remove_build_directory(host, *build);
    co_return rd::fail_with(kDebugBuildUnavailable);
  }
  rd::IncrementalDownloads downloads;
  auto code_url = co_await archive_build_folder(host, lease, code_folder, "miniapp-inc");
  if (!code_url) co_return std::unexpected(std::move(code_url.error()));
  downloads.code_url = std::move(*code_url);
  auto const functional = build->output / "functional";
  IsFolderJob functional_is_folder{functional};
  if (co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(functional_is_folder))) {
    auto url = co_await archive_build_folder(host, lease, functional, "functional-inc");
    if (!url) co_return std::unexpected(std::move(url.error()));
    downloads.functional_url = std::move(*url);
  }
  if (prepared_lease_revoked(*lease)) co_return rd::fail_with(kDebugStaleResource);
  auto language = co_await request_language_resource(host, lease, build->native_folder);
  if (!language) co_return std::unexpected(std::move(language.error()));
  co_await remove_build_directory(host, *build);
  if (prepared_lease_revoked(*lease)) co_return rd::fail_with(kDebugStaleResource);
  downloads.language = std::move(*language);
  auto guard = co_await lease->incremental_lock.lock();
  lease->incremental_downloads = std::move(downloads);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<json::object, std::string>> hooked_reload_package(
    std::weak_ptr<HostState> weak, std::weak_ptr<rd::ResourceLease> weak_lease, bool incremental) {
  auto host = weak.lock();
  if (!host) co_return rd::fail_with(rd::kDebugHostStopping);
  auto lease = weak_lease.lock();
  if (!lease) co_return rd::fail_with(kDebugStaleResource);
  std::string language;
  {
    auto guard = co_await lease->language_lock.lock();
    language = lease->language;
  }
  // Native pages always take the whole package.
  if (incremental) {
    PreparedNativeFolders find{*lease->project, lease->project->data_directory};
    auto found = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(find));
    if (!found) co_return std::unexpected(std::move(found.error()));
    incremental = found->empty();
  }
  if (incremental) {
    auto stored = co_await store_reload_archives(host, lease);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  } else {
    // The whole package again: the phone downloads what the sources hold now.
    co_await rd::release_stored_package(lease);
  }
  auto package = co_await prepare_debug_package(std::move(host), std::move(lease), std::move(language));
  co_return package;
}

}  // namespace

std::shared_ptr<rd::RuntimeControlHooks const> runtime_control_hooks(
    std::weak_ptr<HostState> host, std::shared_ptr<rd::DebugProjectRecord const> project,
    std::weak_ptr<rd::ResourceLease> lease) {
  auto hooks = std::make_shared<rd::RuntimeControlHooks>();
  if (project) {
    hooks->check_panel_device = [host, project]() { return hooked_panel_check(host, project); };
  }
  hooks->reload_package = [host, lease](bool incremental) { return hooked_reload_package(host, lease, incremental); };
  return hooks;
}

}  // namespace workspace::host
