#include "workspace/host/debug_road/package_requests.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/race.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/debug_road/debug_build.hpp"
#include "workspace/host/debug_road/debug_packages.hpp"
#include "workspace/host/debug_road/debug_start.hpp"
#include "workspace/host/debug_road/prepared_package.hpp"
#include "workspace/host/remote_debug/packages/archive.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/packages/fingerprint.hpp"
#include "workspace/host/remote_debug/transports/ios_forward_state.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"
#include "workspace/host/remote_debug/session/step_failure.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fsys = std::filesystem;
namespace rd = remote_debug;
namespace rdc = remote_debug_core;

namespace {

bool secure_token_fired(std::stop_token const& given, rd::ResourceLease const& lease) {
  return given.stop_requested() || lease.token.get_token().stop_requested();
}

//! The epoch of the project's live runtime of the same checkout and kind;
//! none when it is gone.
asio::awaitable<std::optional<std::uint64_t>> live_runtime_epoch(std::shared_ptr<HostState> host,
                                                                 protocol::RuntimeIdentity identity) {
  if (!part_of<HostCore>(*host).workspaces) co_return std::nullopt;
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(identity.project_id);
  for (auto const& [key, runtime] : access.engine().runtimes) {
    auto const& live = runtime.identity;
    if (live.project_id == identity.project_id && live.checkout_id == identity.checkout_id &&
        live.resource_id == identity.resource_id) {
      co_return live.epoch;
    }
  }
  co_return std::nullopt;
}

struct SecureArchiveChecks {
  fsys::path data_directory;
  fsys::path source;
  fsys::path destination;
  std::expected<fsys::path, std::string> operator()() const {
    auto data = platform::fs::canonical(data_directory);
    if (!data) return rd::fail_with(rd::kUsbCompileRequired);
    auto canonical = platform::fs::canonical(source);
    if (!canonical) return rd::fail_with(rd::kUsbCompileRequired);
    if (*data != data_directory || !rd::path_within(*canonical, *data)) {
      return rd::fail_with(rd::kDebugBuildOutsideProject);
    }
    if (auto checked = rd::require_package_config_files(*canonical); !checked) return std::unexpected(checked.error());
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT) return rd::fail_with(kDebugResourceFailed);
    return std::move(*canonical);
  }
};

struct SecureRemoveFile {
  fsys::path path;
  bool operator()() const { return ::unlink(path.c_str()) == 0; }
};

//! Route, native pages and the app configuration of one code folder.
struct SecureRouteSteps {
  rd::DebugProjectRecord project;
  json::value panel_context;
  fsys::path output;
  fsys::path code_folder;
  bool require_config = false;
  struct Found {
    std::string route;
    std::vector<std::string> native;
  };
  std::expected<Found, std::string> operator()() const {
    if (require_config) {
      if (auto checked = rd::require_package_config_files(code_folder); !checked) {
        return std::unexpected(checked.error());
      }
    }
    auto route = rd::resolve_entry_route(project, panel_context, code_folder);
    if (!route) return std::unexpected(std::move(route.error()));
    auto native = rd::list_native_pages(output, "miniprogram");
    if (!native) return std::unexpected(std::move(native.error()));
    return Found{std::move(*route), std::move(*native)};
  }
};

struct SecureAuthorization {
  rd::DebugProjectRecord project;
  json::value authorization;
  fsys::path code_folder;
  std::string platform;
  std::expected<json::object, std::string> operator()() const {
    auto domains = rd::validate_debug_authorization(project, authorization, code_folder);
    if (!domains) return std::unexpected(std::move(domains.error()));
    auto config = rd::read_build_config_json(code_folder / "app-config.json", rd::kBuildConfigLimit);
    if (!config) return std::unexpected(std::move(config.error()));
    return rd::assemble_auth_control(authorization, *domains, *config, platform);
  }
};

struct SecureLanguageWrite {
  fsys::path path;
  std::string text;
  bool operator()() const {
    ::unlink(path.c_str());
    platform::fs::UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    return fd && platform::fs::write_all(fd.get(), text).has_value();
  }
};

asio::awaitable<void> secure_language_request(std::shared_ptr<HostState> host,
                                              std::shared_ptr<rd::ResourceLease> lease,
                                              std::optional<fsys::path> native_folder,
                                              std::optional<std::expected<std::optional<json::object>, std::string>>& out) {
  out = co_await request_language_resource(std::move(host), std::move(lease), std::move(native_folder));
}

asio::awaitable<std::optional<rd::ProjectFingerprint>> secure_fingerprint(std::shared_ptr<HostState> host,
                                                                          std::shared_ptr<rd::ResourceLease> lease,
                                                                          std::stop_token cancel) {
  if (part_of<HostCore>(*host).blocking_pool == nullptr) co_return std::nullopt;
  co_return co_await rd::take_project_fingerprint(*part_of<HostCore>(*host).blocking_pool, lease->project,
                                                  std::move(cancel));
}

std::expected<rdc::CdpJson, std::string> as_cdp(json::value const& value) {
  auto parsed = rdc::CdpJson::parse(platform::json::write(value));
  if (!parsed) return rd::fail_with(rd::kInvalidResult);
  return std::move(*parsed);
}

std::optional<json::value> as_boost(rdc::CdpJson const& value) {
  auto parsed = platform::json::parse(value.to_string());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

asio::awaitable<std::expected<rd::PackageFile, std::string>> archive_package_directory(
    std::shared_ptr<HostState> host, fsys::path source, std::shared_ptr<rd::ResourceLease> lease, std::string name,
    std::stop_token cancel) {
  auto const destination = lease->directory / name;
  // 1-5.
  SecureArchiveChecks checks{lease->project->data_directory, std::move(source), destination};
  auto canonical = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(checks));
  if (!canonical) co_return std::unexpected(std::move(canonical.error()));
  // 6.
  auto made =
      co_await rd::create_debug_archive(*part_of<HostCore>(*host).blocking_pool, *canonical, destination, cancel);
  if (!made) co_return std::unexpected(std::move(made.error()));
  // 7.
  if (made->size > rd::kSecureArchiveLimit) {
    SecureRemoveFile remove{destination};
    (void)co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(remove));
    co_return rd::fail_with(rd::kUsbPackageTooLarge);
  }
  co_return rd::PackageFile{made->sha256, made->size};
}

asio::awaitable<std::expected<void, std::string>> write_debug_package_files(
    std::shared_ptr<HostState> host, std::shared_ptr<rd::SecurePackageProvider> provider, std::stop_token cancel) {
  auto lease = provider->lease;
  auto project = lease->project;
  // 1-2.
  if (secure_token_fired(cancel, *lease)) co_return rd::fail_with(rd::kStaleUsbPackage);
  if (auto origin = rd::validate_resource_origin(lease->transport, provider->platform, provider->origin); !origin) {
    co_return std::unexpected(std::move(origin.error()));
  }
  // 3.
  json::value panel_context;
  {
    auto guard = co_await provider->request_context_lock.lock();
    panel_context = provider->request_context;
  }
  // 4. Held to the end: one build per provider at a time.
  auto package_guard = co_await provider->package_lock.lock();
  if (provider->package) co_return std::expected<void, std::string>{};
  // 5.
  auto before = co_await secure_fingerprint(host, lease, cancel);
  // 6-7.
  bool const vekpack = rd::is_vekpack_dev_mode(*project);
  if (auto panel = co_await check_panel_device(host, *project); !panel) co_return std::unexpected(panel.error());
  std::optional<std::string> route;
  std::optional<json::value> authorization;
  std::vector<std::string> native;
  if (!vekpack) {
    SecureRouteSteps steps{*project, panel_context, project->data_directory / "dev",
                           project->data_directory / "dev" / "miniprogram"};
    auto found = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(steps));
    if (!found) co_return std::unexpected(std::move(found.error()));
    route = std::move(found->route);
    native = std::move(found->native);
    json::value params = json::object();
    std::string method = "debug.authorization";
    auto asked = co_await call_main_capability(host, project->identity, std::move(method), std::move(params));
    if (!asked) co_return std::unexpected(std::move(asked.error()));
    authorization = std::move(*asked);
  }
  // 8.
  CanonicalPathJob data_check{project->data_directory};
  auto data = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(data_check));
  if (!data) co_return rd::fail_with(rd::kProjectUnavailable);
  // 9.
  std::stop_source build_cancel;
  std::stop_callback const with_given(cancel, [&build_cancel] { build_cancel.request_stop(); });
  DebugBuildRequest request;
  request.project = project;
  request.data_directory = *data;
  request.lease = lease;
  request.cancel = build_cancel.get_token();
  request.unavailable_code = std::string(rd::kUsbCompileRequired);
  request.native = vekpack || !native.empty();
  auto build = co_await build_debug_package(host, std::move(request));
  if (!build) co_return std::unexpected(std::move(build.error()));
  auto const code_folder = build->output / "miniprogram";
  // 10.
  if (!route) {
    SecureRouteSteps steps{*project, panel_context, build->output, code_folder, true};
    auto found = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(steps));
    if (!found) co_return std::unexpected(std::move(found.error()));
    route = std::move(found->route);
    native = std::move(found->native);
  }
  // 11.
  if (!authorization) {
    auto asked = co_await request_debug_authorization(host, lease, build->native_folder);
    if (!asked) co_return std::unexpected(std::move(asked.error()));
    authorization = std::move(*asked);
  }
  // 12-13.
  SecureAuthorization lists{*project, *authorization, code_folder, provider->platform};
  auto auth_control = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(lists));
  if (!auth_control) co_return std::unexpected(std::move(auth_control.error()));
  // 14.
  NativeBundlesJob bundles{build->output, native};
  if (!co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(bundles)))
    co_return rd::fail_with(rd::kUsbNativeBundleRequired);
  // 15.
  auto code = co_await archive_package_directory(host, code_folder, lease, "code.tar.gz", cancel);
  if (!code) co_return std::unexpected(std::move(code.error()));
  // 16.
  std::optional<rd::PackageFile> functional;
  IsFolderJob is_folder{build->output / "functional"};
  if (co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(is_folder))) {
    auto packed =
        co_await archive_package_directory(host, build->output / "functional", lease, "functional.tar.gz", cancel);
    if (!packed) co_return std::unexpected(std::move(packed.error()));
    functional = std::move(*packed);
  }
  // 17. The session's end wins over Main's answer.
  std::optional<std::expected<std::optional<json::object>, std::string>> language;
  if (!cancel.stop_requested()) {
    auto asked = secure_language_request(host, lease, build->native_folder, language);
    auto stopped = rd::wait_stopped(cancel);
    (void)co_await platform::race(std::move(asked), std::move(stopped));
  }
  if (!language || cancel.stop_requested()) co_return rd::fail_with(rd::kStaleUsbPackage);
  if (!*language) co_return std::unexpected(std::move(language->error()));
  // 18.
  co_await remove_build_directory(host, *build);
  // 19.
  std::optional<rd::LanguageFile> language_file;
  if (auto const& value = **language) {
    std::string text = platform::json::write(json::value(*value));
    if (text.size() > rd::kSecureLanguageLimit) co_return rd::fail_with(rd::kLanguageTooLarge);
    auto const path = lease->directory / "lang.json";
    SecureLanguageWrite write{path, text};
    if (!co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(write)))
      co_return rd::fail_with(kDebugResourceFailed);
    language_file = rd::LanguageFile{path.string(),
                                     rd::PackageFile{platform::crypto::sha256_hex(text),
                                                     static_cast<std::uint32_t>(text.size())},
                                     json::value(*value)};
  }
  // 20.
  if (secure_token_fired(cancel, *lease)) co_return rd::fail_with(rd::kStaleUsbPackage);
  // 21.
  std::string grant = rd::make_package_grant();
  // 22.
  std::stop_token resource_token;
  {
    auto guard = co_await provider->resource_token_lock.lock();
    resource_token = provider->resource_token.get_token();
  }
  (void)co_await register_lease_file(lease, "code", lease->directory / "code.tar.gz", *code, grant, resource_token,
                                     std::string(rd::kArchiveContentType));
  if (functional) {
    (void)co_await register_lease_file(lease, "functional", lease->directory / "functional.tar.gz", *functional,
                                       grant, resource_token, std::string(rd::kArchiveContentType));
  }
  if (language_file) {
    (void)co_await register_lease_file(lease, "lang.json", language_file->path, language_file->file, grant,
                                       resource_token, std::string(rd::kLanguageContentType));
  }
  // 23.
  auto epoch = co_await live_runtime_epoch(host, project->identity);
  rd::SecurePackage package;
  package.grant = std::move(grant);
  package.route = std::move(*route);
  package.code = std::move(*code);
  package.functional = std::move(functional);
  package.language = std::move(language_file);
  package.auth_control = std::move(*auth_control);
  package.epoch = epoch.value_or(project->identity.epoch);
  provider->package = std::move(package);
  // 24.
  auto after = co_await secure_fingerprint(host, lease, cancel);
  {
    auto guard = co_await lease->package_fingerprint_lock.lock();
    lease->package_fingerprint = before && after && *before == *after ? before : std::nullopt;
  }
  // 25.
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<json::object, std::string>> build_debug_manifest(
    std::shared_ptr<HostState> host, std::shared_ptr<rd::SecurePackageProvider> provider, json::object identity,
    std::string language_key) {
  auto lease = provider->lease;
  auto const& project = *lease->project;
  // 1-3.
  auto identity_guard = co_await provider->instance_identity_lock.lock();
  if (auto checked = rd::check_instance_identity(identity); !checked) co_return std::unexpected(checked.error());
  if (provider->instance_identity && !rd::same_instance_identity(*provider->instance_identity, identity)) {
    co_return rd::fail_with(rd::kStaleInstance);
  }
  // 4.
  auto package_guard = co_await provider->package_lock.lock();
  auto epoch = co_await live_runtime_epoch(host, project.identity);
  if (!provider->package || !epoch || provider->package->epoch != *epoch) co_return rd::fail_with(rd::kStaleUsbPackage);
  // 5.
  {
    auto guard = co_await provider->resource_token_lock.lock();
    if (provider->resource_token.stop_requested()) co_return rd::fail_with(rd::kStaleUsbPackage);
  }
  // 6-13.
  rd::ManifestInput input{provider->platform, lease->transport, provider->origin, project.identity.project_id,
                          lease->lease_id, project.project_info, project.project_config};
  auto manifest = rd::compose_manifest(input, *provider->package, language_key);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  // 14.
  {
    auto guard = co_await lease->instance_identity_lock.lock();
    if (lease->instance_identity && !rd::same_instance_identity(*lease->instance_identity, identity)) {
      co_return rd::fail_with(rd::kStaleInstance);
    }
    if (!provider->instance_identity) provider->instance_identity = identity;
    if (!lease->instance_identity) lease->instance_identity = identity;
  }
  co_return std::move(*manifest);
}

asio::awaitable<std::expected<rdc::CdpJson, std::string>> serve_package_request(std::shared_ptr<HostState> host,
                                                                                rd::HostRequestInput input) {
  auto lease = input.lease;
  if (!lease || !lease->project) co_return rd::fail_with(rd::kStaleRuntime);
  auto project = lease->project;
  // 2. The workspace access is given back before anything else runs.
  if (auto current = co_await check_runtime_current(host, project->identity); !current) {
    co_return rd::fail_with(rd::kStaleRuntime);
  }
  auto provider = input.provider;
  auto params = as_boost(input.params);
  std::stop_source child;
  std::stop_callback const with_lease(lease->token.get_token(), [&child] { child.request_stop(); });
  // 3-4.
  if (input.method == "IDE.GetBasicParams") {
    if (!provider) co_return as_cdp(json::value(rd::basic_params(*project)));
    auto answer = rd::secure_basic_params(*project);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return as_cdp(json::value(std::move(*answer)));
  }
  // 5.
  if (input.method == "IDE.2.GetMiniAppPackage") {
    std::string key = "zh";
    if (params && params->is_object()) {
      if (auto const* given = params->get_object().if_contains("langKey"); given && given->is_string()) {
        key = std::string(given->get_string());
      }
    }
    if (!provider) {
      auto description = co_await prepare_debug_package(host, lease, key);
      if (!description) co_return std::unexpected(std::move(description.error()));
      co_return as_cdp(json::value(std::move(*description)));
    }
    if (!params || !params->is_object()) co_return rd::fail_with(kInvalidDwemIdentity);
    auto identity = std::move(params->get_object());
    identity.erase("langKey");
    bool empty = false;
    {
      auto guard = co_await provider->package_lock.lock();
      empty = !provider->package;
    }
    if (empty) {
      auto written = co_await write_debug_package_files(host, provider, child.get_token());
      if (!written) co_return std::unexpected(std::move(written.error()));
    }
    auto manifest = co_await build_debug_manifest(host, provider, std::move(identity), std::move(key));
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    co_return as_cdp(json::value(std::move(*manifest)));
  }
  // 6.
  if (input.method == "preparePackage") {
    if (!provider) co_return rd::fail_with(kProviderUnavailable);
    json::value context = json::object();
    if (auto const* given = project->project_info.if_contains("hostRemotePanelContext")) context = *given;
    {
      auto guard = co_await provider->request_context_lock.lock();
      provider->request_context = std::move(context);
    }
    // An iPhone fetches the files through its HTTP forward: without a live
    // one the build would serve nobody. Checked again after the build, which
    // the forward may not have outlived.
    auto const forward_gone = [&input] { return input.usb_http && !input.usb_http->ready(); };
    if (forward_gone()) co_return rd::fail_with(rd::kUsbHttpNotReady);
    auto written = co_await write_debug_package_files(host, provider, child.get_token());
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (forward_gone()) co_return rd::fail_with(rd::kUsbHttpNotReady);
    co_return as_cdp(json::value(json::object()));
  }
  co_return rd::fail_with(rd::kMethodNotFound);
}

namespace {

asio::awaitable<std::expected<rdc::CdpJson, std::string>> serve_package_request_weak(std::weak_ptr<HostState> weak,
                                                                                     rd::HostRequestInput input) {
  auto host = weak.lock();
  if (!host) co_return rd::fail_with(rd::kStaleRuntime);
  co_return co_await serve_package_request(std::move(host), std::move(input));
}

}  // namespace

rd::HostRequestBody package_request_body(std::weak_ptr<HostState> weak) {
  // Weak: a session must not keep the daemon's state alive.
  return [weak](rd::HostRequestInput input) { return serve_package_request_weak(weak, std::move(input)); };
}

}  // namespace workspace::host
