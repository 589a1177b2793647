#include "workspace/host/settings/settings_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "workspace/host/settings/settings_host.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fsys = std::filesystem;

platform::Error settings_error(std::string_view code) { return core::workspace_error(code); }

asio::awaitable<platform::Result<SettingsWorkspace>> resolve_settings_workspace(SettingsEnv env,
                                                                               std::string project_id) {
  protocol::Snapshot record;
  {
    auto access = co_await env.host->workspaces->workspace_for_project(project_id);
    auto found = access.engine().find_workspace(access.project_id());
    access.release();
    if (!found) co_return platform::fail(settings_error(found.error().code));
    record = std::move(*found);
  }
  auto root = co_await core::resolve_workspace_root(*env.host->workspaces, *env.pool, project_id);
  if (!root) co_return platform::fail(std::move(root.error()));
  if (root->string() != record.canonical_root) co_return platform::fail(settings_error("root_changed"));
  co_return SettingsWorkspace{std::move(record), std::move(*root)};
}

asio::awaitable<platform::Result<SettingsContext>> load_settings_context(SettingsEnv env, std::string project_id) {
  auto first = co_await resolve_settings_workspace(env, project_id);
  if (!first) co_return platform::fail(std::move(first.error()));
  auto lock = co_await core::project_root_lock(env.host->project_root_locks, first->root.string());
  auto second = co_await resolve_settings_workspace(env, project_id);
  if (!second) co_return platform::fail(std::move(second.error()));
  auto const& a = first->record;
  auto const& b = second->record;
  if (a.instance_id != b.instance_id || a.project_id != b.project_id || a.checkout_id != b.checkout_id) {
    co_return platform::fail(settings_error("workspace_replaced"));
  }
  if (first->root != second->root) co_return platform::fail(settings_error("root_changed"));
  co_return SettingsContext{std::move(*second), std::move(lock)};
}

platform::Result<json::object> parse_project_config(std::string_view bytes) {
  auto parsed = platform::json::parse(bytes);
  if (!parsed || !parsed->is_object()) return platform::fail(settings_error("invalid_project_config"));
  auto& object = parsed->get_object();
  if (auto const* dependencies = object.if_contains("dependencies")) {
    auto const* map = dependencies->if_object();
    if (map == nullptr) return platform::fail(settings_error("invalid_project_config"));
    for (auto const& member : *map) {
      if (!member.value().is_string()) return platform::fail(settings_error("invalid_project_config"));
    }
  }
  if (auto const* options = object.if_contains("compilerOptions"); options != nullptr && !options->is_object()) {
    return platform::fail(settings_error("invalid_project_config"));
  }
  return std::move(object);
}

namespace {

//! The open error of the file beneath the root: a link out of it is
//! forbidden, anything else means the file cannot be opened.
platform::Error open_error(platform::Error const& error) {
  if (error.code == "path_outside_root") return settings_error("path_forbidden");
  return settings_error("file_not_found");
}

//! The bytes of the open regular file, sized on its descriptor; at most `limit`.
platform::Result<std::string> read_open_file(platform::fs::OpenedRegular const& opened, std::size_t limit) {
  if (static_cast<std::uint64_t>(opened.st.st_size) > limit) return platform::fail(settings_error("file_too_large"));
  auto bytes = platform::fs::read_fd(opened.fd.get(), limit);
  if (!bytes) {
    // The file grew past the limit after it was sized.
    if (platform::fs::is_file_too_large(bytes.error())) return platform::fail(settings_error("file_too_large"));
    return platform::fail(settings_error("file_read_failed"));
  }
  return std::move(*bytes);
}

//! The file's bytes through a descriptor opened beneath the root; at most `limit`.
platform::Result<std::string> read_beneath(fsys::path const& root, std::string_view relative, std::size_t limit) {
  auto opened = platform::fs::open_regular_beneath(root, relative);
  if (!opened) {
    if (platform::fs::is_not_regular_file(opened.error())) return platform::fail(settings_error("file_read_failed"));
    return platform::fail(open_error(opened.error()));
  }
  return read_open_file(*opened, limit);
}

}  // namespace

platform::Result<ProjectConfig> read_project_config(fsys::path const& root) {
  auto path = core::resolve_workspace_path(root, kProjectConfigName, false);
  if (!path) return platform::fail(std::move(path.error()));
  auto bytes = read_beneath(root, kProjectConfigName, kProjectConfigLimit);
  if (!bytes) return platform::fail(std::move(bytes.error()));
  auto value = parse_project_config(*bytes);
  if (!value) return platform::fail(std::move(value.error()));
  return ProjectConfig{root, std::move(*path), std::move(*bytes), std::move(*value)};
}

platform::Result<void> write_project_config(ProjectConfig const& read, json::value const& next,
                                            std::shared_ptr<std::atomic<bool> const> cancelled,
                                            BeforeCommit const& before_commit) {
  // 3. The file's folder, opened beneath the root once. The check, the
  // temporary and the rename all go through this one descriptor: a folder on
  // the path checked and then reopened by name could be swapped for a link
  // out of the root in between.
  auto const relative = read.path.lexically_relative(read.root);
  std::string name = relative.filename().string();
  if (relative.empty() || name.empty() || name == "." || name == ".." || *relative.begin() == "..") {
    return platform::fail(settings_error("path_forbidden"));
  }
  auto folder = platform::fs::open_beneath(read.root, relative.parent_path().string(), O_RDONLY | O_DIRECTORY);
  if (!folder) return platform::fail(settings_error("file_read_failed"));

  // 1-2. The file must still hold the bytes that were read; a larger file differs anyway.
  auto file = platform::fs::open_regular_at(folder->fd.get(), name, O_NOFOLLOW);
  if (!file) {
    // The read resolved every link, so a link there now replaced the file read.
    if (file.error().code == "too_many_links") return platform::fail(settings_error("settings_conflict"));
    return platform::fail(settings_error("file_read_failed"));
  }
  auto current = read_open_file(*file, kProjectConfigLimit);
  if (!current) {
    if (current.error().code == "file_too_large") return platform::fail(settings_error("settings_conflict"));
    return platform::fail(settings_error("file_read_failed"));
  }
  if (*current != read.bytes) return platform::fail(settings_error("settings_conflict"));
  // 4.
  auto const st = file->st;
  file->fd.reset();
  // 5-7. A fsynced temporary with the file's permission bits, in the same folder.
  auto pending = platform::fs::PendingReplace::prepare_in(std::move(folder->fd), std::move(name),
                                                          platform::json::write_pretty_sorted(next), st.st_mode & 07777);
  if (!pending) return platform::fail(settings_error("file_write_failed"));
  if (before_commit) before_commit();
  // 8. The temporary goes with `pending`.
  if (cancelled && cancelled->load()) return platform::fail(settings_error("request_cancelled"));
  // 9.
  if (auto committed = pending->commit(); !committed) return platform::fail(settings_error("file_write_failed"));
  return {};
}

namespace {

struct ReadConfigJob {
  fsys::path root;
  platform::Result<ProjectConfig> operator()() const { return read_project_config(root); }
};

struct WriteConfigJob {
  ProjectConfig read;
  json::value next;
  std::shared_ptr<std::atomic<bool> const> cancelled;
  platform::Result<void> operator()() const { return write_project_config(read, next, cancelled); }
};

}  // namespace

asio::awaitable<platform::Result<ProjectConfig>> read_project_config_async(SettingsEnv const& env, fsys::path root) {
  ReadConfigJob job{std::move(root)};
  co_return co_await env.pool->run(std::move(job));
}

asio::awaitable<platform::Result<void>> write_project_config_async(SettingsEnv const& env, ProjectConfig read,
                                                                  json::value next,
                                                                  std::shared_ptr<CancelToken> cancel) {
  WriteConfigJob job{std::move(read), std::move(next), cancel ? cancel->flag() : nullptr};
  co_return co_await env.pool->run(std::move(job));
}

}  // namespace workspace::host
