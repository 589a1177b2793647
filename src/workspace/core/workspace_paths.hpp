// Where a workspace's files are: the canonical root folder of an opened
// workspace, and a path from a request resolved to a canonical target that is
// guaranteed to lie inside that root. The file and git routes use both, and so
// will the compiler preparation's readers and writers of project files.
//
// Codes (statuses from the workspace code table): "workspace_not_found",
// "workspace_root_missing", "path_forbidden", "file_not_found".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async_lock.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"

namespace workspace::core {

class WorkspaceRegistry;

//! An error of the workspace code table: `code` with the status the table gives it.
platform::Error workspace_error(std::string_view code);

//! The lexical check of a path from a request, made before the file system is
//! touched: false for an absolute path, any ".." component, or a NUL byte.
//! "." components and ordinary names pass; the empty path is the root.
bool is_plain_relative(std::string_view relative);

//! Whether `target` is `root` or lies below it, compared component by component
//! ("/a/bc" is not below "/a/b").
bool path_is_within(std::filesystem::path const& root, std::filesystem::path const& target);

//! The root of project `project_id`'s workspace as a canonical absolute path.
//! Reads the recorded root under the project's workspace access, gives the
//! access back, then canonicalises on `pool`: "workspace_not_found" (no
//! workspace record, also for a project outside the catalog),
//! "workspace_root_missing" (the root cannot be canonicalised),
//! "path_forbidden" (the canonical form differs from the recorded root, for
//! instance because the root is, or has become, a symbolic link).
boost::asio::awaitable<platform::Result<std::filesystem::path>> resolve_workspace_root(WorkspaceRegistry& registry,
                                                                                     platform::BlockingPool& pool,
                                                                                     std::string project_id);

//! `relative` joined to `root` (canonical already) and canonicalised:
//! "path_forbidden" for a path that fails `is_plain_relative` (before the file
//! system is touched) or whose target lies outside the root; "file_not_found"
//! when it cannot be canonicalised. With `allow_missing`, a target that does
//! not exist resolves through its nearest existing ancestor (canonicalised,
//! the missing names appended); an ancestor that fails for another reason
//! than "not found" is "file_not_found". Blocking: call it on the pool.
platform::Result<std::filesystem::path> resolve_workspace_path(std::filesystem::path const& root,
                                                               std::string_view relative, bool allow_missing);

// ---- project data directory and project root lock ---------------------------

// Codes of `project_data_directory`: upper-case texts that each caller maps
// to its own answer.
inline constexpr std::string_view kDataRootUnavailable = "WORKSPACE_DATA_ROOT_UNAVAILABLE";
inline constexpr std::string_view kInvalidProjectId = "INVALID_PROJECT_ID";
inline constexpr std::string_view kDataDirectoryUnavailable = "WORKSPACE_DATA_DIRECTORY_UNAVAILABLE";
inline constexpr std::string_view kDataDirectoryOutsideRoot = "WORKSPACE_DATA_DIRECTORY_OUTSIDE_ROOT";

//! 1 to 128 characters, each an ASCII letter, digit, "_" or "-".
bool is_valid_project_id(std::string_view project_id);

//! The per-project data folder `<data root>/<project id>`, canonical; nothing
//! is created. A folder that does not exist yet is answered as its path (the
//! caller creates it when it needs it). A link there, even one that stays
//! inside the data root, a regular file, or a path that leaves the root gives
//! `kDataDirectoryOutsideRoot`; no data root gives `kDataRootUnavailable`.
//! Blocking: call it on the pool.
platform::Result<std::filesystem::path> project_data_directory(std::optional<std::filesystem::path> const& data_root,
                                                               std::string_view project_id);

//! One asynchronous mutex per project root, shared by every writer of that
//! project's files (the settings writer, the compiler configuration, the kit
//! typings). The map holds each mutex weakly: a mutex lives as long as some
//! task holds or waits for it, and dead entries are swept at each lookup.
//! State-thread only, like the registry.
class ProjectRootLocks {
 public:
  //! The mutex of `root`; acquire it with `lock()` and keep the handle with the guard.
  std::shared_ptr<platform::AsyncMutex> mutex_for(std::string const& root);
  //! Entries in the map (live or not yet swept); for tests.
  std::size_t size() const { return locks_.size(); }

 private:
  std::map<std::string, std::weak_ptr<platform::AsyncMutex>> locks_;
};

//! A held project root lock: the mutex handle with its guard, released together.
struct ProjectRootGuard {
  std::shared_ptr<platform::AsyncMutex> mutex;
  platform::AsyncMutex::Guard guard;
};

//! Takes `root`'s lock from `locks`, waiting until it is free.
boost::asio::awaitable<ProjectRootGuard> project_root_lock(ProjectRootLocks& locks, std::string root);

}  // namespace workspace::core
