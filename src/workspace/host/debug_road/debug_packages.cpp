#include "workspace/host/debug_road/debug_packages.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "platform/blocking_pool.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/debug_road/debug_start.hpp"
#include "workspace/host/remote_debug/packages/archive.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace rd = remote_debug;

namespace {

std::unexpected<std::string> package_step_failure(std::string_view code) { return std::unexpected(std::string(code)); }

bool lease_revoked(rd::ResourceLease const& lease) { return lease.token.get_token().stop_requested(); }

//! The snapshot of a native build for requests to Main; none without one.
std::expected<std::optional<rd::NativeSnapshot>, std::string> snapshot_of(
    rd::ResourceLease const& lease, std::optional<std::filesystem::path> const& native_folder) {
  if (!native_folder) return std::optional<rd::NativeSnapshot>{};
  auto id = rd::parse_native_build_id(*native_folder);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<rd::NativeSnapshot>{rd::NativeSnapshot{std::move(*id), lease.lease_id}};
}

}  // namespace

asio::awaitable<std::shared_ptr<rd::PackageResource const>> register_lease_file(
    std::shared_ptr<rd::ResourceLease> lease, std::string name, std::filesystem::path path, rd::PackageFile file,
    std::optional<std::string> grant, std::stop_token parent, std::string content_type) {
  auto resource = std::make_shared<rd::PackageResource>();
  resource->name = std::move(name);
  resource->path = path.string();
  resource->file = std::move(file);
  resource->grant = std::move(grant);
  auto [token, link] = rd::child_token(std::move(parent));
  resource->token = std::move(token);
  resource->parent_link = std::move(link);
  resource->content_type = std::move(content_type);
  std::shared_ptr<rd::PackageResource const> registered = std::move(resource);
  co_await rd::register_package_resource(std::move(lease), registered);
  co_return registered;
}

asio::awaitable<std::expected<std::string, std::string>> publish_package_file(
    std::shared_ptr<HostState> host, std::shared_ptr<rd::ResourceLease> lease, std::string name,
    std::filesystem::path path, rd::PackageFile file, std::string content_type) {
  if (lease_revoked(*lease)) co_return package_step_failure(kDebugStaleResource);
  auto const& project = *lease->project;
  if (lease->transport == "mqtt") {
    boost::json::value params = rd::upload_params(path, rd::validated_project_id(project));
    std::string method = "debug.upload";
    auto answer = co_await call_main_capability(host, project.identity, std::move(method), std::move(params));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (lease_revoked(*lease)) co_return package_step_failure(kDebugStaleResource);
    co_return rd::upload_answer_url(*answer);
  }
  auto parent = lease->token.get_token();
  (void)co_await register_lease_file(lease, name, std::move(path), std::move(file), std::nullopt, std::move(parent),
                                     std::move(content_type));
  co_return rd::package_resource_url(lease->origin, project.identity.project_id, lease->lease_id, name);
}

asio::awaitable<std::expected<std::string, std::string>> archive_build_folder(
    std::shared_ptr<HostState> host, std::shared_ptr<rd::ResourceLease> lease, std::filesystem::path folder,
    std::string label) {
  auto const& project = *lease->project;
  struct Canonical {
    std::filesystem::path folder;
    std::filesystem::path data;
    std::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string> operator()() const {
      auto canonical_folder = platform::fs::canonical(folder);
      if (!canonical_folder) return std::unexpected(std::string(kDebugBuildUnavailable));
      auto canonical_data = platform::fs::canonical(data);
      if (!canonical_data) return std::unexpected(std::string(kDebugBuildUnavailable));
      return std::pair{std::move(*canonical_folder), std::move(*canonical_data)};
    }
  };
  // Named: g++ 12 destroys a temporary inside a co_await expression twice.
  Canonical check{folder, project.data_directory};
  auto canonical = co_await part_of<HostCore>(*host).blocking_pool->run(std::move(check));
  if (!canonical) co_return std::unexpected(std::move(canonical.error()));
  auto const& [canonical_folder, canonical_data] = *canonical;
  if (canonical_data != project.data_directory || !rd::path_within(canonical_folder, canonical_data)) {
    co_return package_step_failure(rd::kDebugBuildOutsideProject);
  }
  std::string name = rd::archive_file_name(rd::validated_project_id(project), label);
  auto destination = lease->directory / name;
  auto [cancel, link] = rd::child_token(lease->token.get_token());
  std::stop_token archive_token = cancel.get_token();
  auto made = co_await rd::create_debug_archive(*part_of<HostCore>(*host).blocking_pool, canonical_folder, destination,
                                                archive_token);
  if (!made) co_return std::unexpected(std::move(made.error()));
  // Arguments named: g++ 12 mishandles temporaries inside a co_await expression.
  rd::PackageFile file{made->sha256, made->size};
  std::string content_type(rd::kArchiveContentType);
  co_return co_await publish_package_file(host, lease, std::move(name), std::move(destination), std::move(file),
                                          std::move(content_type));
}

asio::awaitable<std::expected<std::optional<boost::json::object>, std::string>> request_language_resource(
    std::shared_ptr<HostState> host, std::shared_ptr<rd::ResourceLease> lease,
    std::optional<std::filesystem::path> native_folder) {
  auto snapshot = snapshot_of(*lease, native_folder);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  auto const& project = *lease->project;
  boost::json::value params = rd::localization_params(project, *snapshot);
  std::string method = "debug.localization";
  auto answer = co_await call_main_capability(host, project.identity, std::move(method), std::move(params));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return rd::language_resource_of(*answer);
}

asio::awaitable<std::expected<std::string, std::string>> write_language_file(
    std::shared_ptr<HostState> host, std::shared_ptr<rd::ResourceLease> lease,
    std::optional<boost::json::object> language) {
  std::string name = rd::language_file_name(rd::validated_project_id(*lease->project));
  auto path = lease->directory / name;
  std::string text = rd::language_file_text(language);
  struct Write {
    std::filesystem::path path;
    std::string text;
    bool operator()() const {
      // A new name each time: exclusive creation, never through a link.
      platform::fs::UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
      return fd && platform::fs::write_all(fd.get(), text).has_value();
    }
  };
  Write write{path, text};
  bool const written = co_await part_of<HostCore>(*host).blocking_pool->run(std::move(write));
  if (!written) co_return package_step_failure(kDebugResourceFailed);
  rd::PackageFile file{platform::crypto::sha256_hex(text), static_cast<std::uint32_t>(text.size())};
  std::string content_type(rd::kLanguageContentType);
  co_return co_await publish_package_file(host, lease, std::move(name), std::move(path), std::move(file),
                                          std::move(content_type));
}

asio::awaitable<std::expected<boost::json::value, std::string>> request_debug_authorization(
    std::shared_ptr<HostState> host, std::shared_ptr<rd::ResourceLease> lease,
    std::optional<std::filesystem::path> native_folder) {
  if (!native_folder) co_return package_step_failure(rd::kDebugBuildFailed);
  auto snapshot = snapshot_of(*lease, native_folder);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  boost::json::value params = rd::authorization_params(*snapshot);
  std::string method = "debug.authorization";
  co_return co_await call_main_capability(host, lease->project->identity, std::move(method), std::move(params));
}

}  // namespace workspace::host
