// The project configuration file `project.zolt.json` and the context every
// settings request works in: which workspace, which canonical root, and the
// project root lock held for the request's whole run. The file is read
// through a descriptor opened beneath the root (links inside the root are
// followed, links out of it refused), sized on that descriptor, validated,
// and rewritten only when its bytes are still those that were read: the new
// document goes to a fsynced temporary in the same folder that replaces the
// file by rename, so a crash leaves the old or the new bytes, never a half.
// The write opens that folder beneath the root once and checks, creates and
// renames through its descriptor, so a folder on the path swapped for a link
// meanwhile cannot carry the write out of the root.
//
// Codes (statuses from the workspace code table): "workspace_not_found",
// "workspace_root_missing", "path_forbidden", "root_changed",
// "workspace_replaced", "file_not_found", "file_read_failed",
// "file_too_large", "invalid_project_config", "settings_conflict",
// "file_write_failed", "request_cancelled".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/async_lock.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "workspace/core/workspace_paths.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct SettingsHost;

inline constexpr std::string_view kProjectConfigName = "project.zolt.json";
inline constexpr std::size_t kProjectConfigLimit = 1'048'576;

//! The cancellation of one settings command or tool call: set once, on the
//! state thread; the flag may also be read by blocking jobs on the pool.
class CancelToken {
 public:
  void cancel() {
    flag_->store(true);
    latch_.set();
  }
  bool cancelled() const { return flag_->load(); }
  //! For a blocking job: the same flag, shared.
  std::shared_ptr<std::atomic<bool> const> flag() const { return flag_; }
  //! Ends once cancelled.
  boost::asio::awaitable<void> wait() { return latch_.wait(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
  platform::Latch latch_;
};

//! What blocking code and the routes share: the host state and the pool.
struct SettingsEnv {
  std::shared_ptr<SettingsHost> host;
  platform::BlockingPool* pool = nullptr;
};

//! The workspace a settings request works on, without the lock.
struct SettingsWorkspace {
  protocol::Snapshot record;
  std::filesystem::path root;
};

//! The workspace with the project root lock, held until the context is dropped.
struct SettingsContext {
  SettingsWorkspace workspace;
  core::ProjectRootGuard lock;
};

//! `project.zolt.json` as read: where it resolved, its exact bytes (for the
//! conflict check) and the parsed document.
struct ProjectConfig {
  //! The canonical root it was read beneath.
  std::filesystem::path root;
  //! The file's canonical path inside the root (a link's target).
  std::filesystem::path path;
  std::string bytes;
  boost::json::object value;
};

//! A settings error: the code with the status of the workspace code table.
platform::Error settings_error(std::string_view code);

//! The record of `project_id`'s workspace and its root canonicalised now,
//! which must equal the recorded root ("root_changed" otherwise).
boost::asio::awaitable<platform::Result<SettingsWorkspace>> resolve_settings_workspace(SettingsEnv env,
                                                                                      std::string project_id);

//! `resolve_settings_workspace`, the project root lock of that root, then the
//! same again: a new instance, project or checkout id is "workspace_replaced",
//! another root "root_changed" (the lock is let go in both cases).
boost::asio::awaitable<platform::Result<SettingsContext>> load_settings_context(SettingsEnv env,
                                                                               std::string project_id);

//! Parses and checks a document: an object; "dependencies", when present, an
//! object of strings; "compilerOptions", when present, an object.
//! "invalid_project_config" otherwise (also for a duplicate member).
platform::Result<boost::json::object> parse_project_config(std::string_view bytes);

//! Reads `project.zolt.json` beneath the canonical `root`. Blocking.
platform::Result<ProjectConfig> read_project_config(std::filesystem::path const& root);

//! Called between writing the temporary and renaming it into place; tests
//! use it to act at that moment.
using BeforeCommit = std::function<void()>;

//! Replaces the file read as `read` with `next` in the project file form,
//! when its bytes are still `read.bytes` ("settings_conflict" otherwise, also
//! when a link has taken the file's place, nothing written;
//! "file_read_failed" when it cannot be reached beneath the root again). The
//! temporary keeps the file's permission bits; `cancelled`, when set before
//! the rename, gives "request_cancelled" and the temporary is removed.
//! Blocking.
platform::Result<void> write_project_config(ProjectConfig const& read, boost::json::value const& next,
                                            std::shared_ptr<std::atomic<bool> const> cancelled,
                                            BeforeCommit const& before_commit = {});

//! `read_project_config` on the pool.
boost::asio::awaitable<platform::Result<ProjectConfig>> read_project_config_async(SettingsEnv const& env,
                                                                                 std::filesystem::path root);
//! `write_project_config` on the pool.
boost::asio::awaitable<platform::Result<void>> write_project_config_async(SettingsEnv const& env, ProjectConfig read,
                                                                         boost::json::value next,
                                                                         std::shared_ptr<CancelToken> cancel);

}  // namespace workspace::host
