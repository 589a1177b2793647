#include "workspace/core/workspace_paths.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "platform/fs.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::core {

namespace asio = boost::asio;
namespace fsys = std::filesystem;

platform::Error workspace_error(std::string_view code) {
  return platform::Error{std::string(code), protocol::status_for_code(code), {}};
}

bool is_plain_relative(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return false;
  if (!relative.empty() && relative.front() == '/') return false;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool path_is_within(fsys::path const& root, fsys::path const& target) {
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    // A trailing separator of the root adds an empty last element; it matches anything.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

namespace {

//! The non-empty elements of `path`: a trailing "/" does not count as a component.
std::vector<fsys::path> components(fsys::path const& path) {
  std::vector<fsys::path> out;
  for (auto const& element : path) {
    if (!element.empty()) out.push_back(element);
  }
  return out;
}

struct CanonicalRoot {
  std::string recorded;
  platform::Result<fsys::path> operator()() const {
    auto canonical = platform::fs::canonical(recorded);
    if (!canonical) return platform::fail(workspace_error("workspace_root_missing"));
    if (components(*canonical) != components(recorded)) return platform::fail(workspace_error("path_forbidden"));
    return std::move(*canonical);
  }
};

}  // namespace

asio::awaitable<platform::Result<fsys::path>> resolve_workspace_root(WorkspaceRegistry& registry,
                                                                    platform::BlockingPool& pool,
                                                                    std::string project_id) {
  std::string recorded;
  {
    auto access = co_await registry.workspace_for_project(std::move(project_id));
    auto found = access.engine().find_workspace(access.project_id());
    access.release();
    if (!found) co_return platform::fail(workspace_error(found.error().code));
    recorded = std::move(found->canonical_root);
  }
  CanonicalRoot job{std::move(recorded)};
  auto resolved = co_await pool.run(std::move(job));
  co_return resolved;
}

platform::Result<fsys::path> resolve_workspace_path(fsys::path const& root, std::string_view relative,
                                                    bool allow_missing) {
  if (!is_plain_relative(relative)) return platform::fail(workspace_error("path_forbidden"));
  fsys::path const joined = relative.empty() ? root : root / fsys::path(std::string(relative));
  std::optional<fsys::path> target;
  auto canonical = platform::fs::canonical(joined);
  if (canonical) {
    target = std::move(*canonical);
  } else {
    if (!allow_missing || !platform::fs::is_not_found(canonical.error())) return platform::fail(workspace_error("file_not_found"));
    // Walk up to the nearest ancestor that exists; the names below it are appended as written.
    std::vector<fsys::path> missing;
    fsys::path ancestor = joined;
    for (;;) {
      if (!ancestor.has_relative_path()) return platform::fail(workspace_error("file_not_found"));
      if (ancestor.has_filename()) missing.push_back(ancestor.filename());
      ancestor = ancestor.parent_path();
      auto up = platform::fs::canonical(ancestor);
      if (up) {
        target = std::move(*up);
        break;
      }
      if (!platform::fs::is_not_found(up.error())) return platform::fail(workspace_error("file_not_found"));
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (*it != ".") *target /= *it;
    }
  }
  if (!path_is_within(root, *target)) return platform::fail(workspace_error("path_forbidden"));
  return std::move(*target);
}

bool is_valid_project_id(std::string_view project_id) {
  if (project_id.empty() || project_id.size() > 128) return false;
  return std::all_of(project_id.begin(), project_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

platform::Result<fsys::path> project_data_directory(std::optional<fsys::path> const& data_root,
                                                    std::string_view project_id) {
  auto const code = [](std::string_view text) { return platform::fail(std::string(text)); };
  if (!data_root) return code(kDataRootUnavailable);
  if (!is_valid_project_id(project_id)) return code(kInvalidProjectId);
  auto root = platform::fs::canonical(*data_root);
  if (!root) return code(kDataRootUnavailable);
  fsys::path const candidate = *root / std::string(project_id);
  struct stat own {};
  if (::lstat(candidate.c_str(), &own) != 0) {
    if (errno == ENOENT) return candidate;
    return code(kDataDirectoryUnavailable);
  }
  if (S_ISLNK(own.st_mode)) return code(kDataDirectoryOutsideRoot);
  auto canonical = platform::fs::canonical(candidate);
  if (!canonical) return code(kDataDirectoryUnavailable);
  if (components(*canonical) == components(*root) || !path_is_within(*root, *canonical)) {
    return code(kDataDirectoryOutsideRoot);
  }
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0) return code(kDataDirectoryUnavailable);
  if (!S_ISDIR(st.st_mode)) return code(kDataDirectoryOutsideRoot);
  return std::move(*canonical);
}

std::shared_ptr<platform::AsyncMutex> ProjectRootLocks::mutex_for(std::string const& root) {
  std::erase_if(locks_, [](auto const& entry) { return entry.second.expired(); });
  if (auto found = locks_.find(root); found != locks_.end()) {
    if (auto live = found->second.lock()) return live;
  }
  auto created = std::make_shared<platform::AsyncMutex>();
  locks_[root] = created;
  return created;
}

asio::awaitable<ProjectRootGuard> project_root_lock(ProjectRootLocks& locks, std::string root) {
  auto mutex = locks.mutex_for(root);
  auto guard = co_await mutex->lock();
  co_return ProjectRootGuard{std::move(mutex), std::move(guard)};
}

}  // namespace workspace::core
