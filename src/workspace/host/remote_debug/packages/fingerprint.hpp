// The project fingerprint: whether the compiled output a debug package is
// made from has changed. `content` digests what goes into a package (the
// project file's bytes, the project information, and every item of the code
// folder and the "functional" folder below "dev": relative path, mode, link
// target or file digest); `metadata` digests each item's device, inode,
// size and times, so that a touch shows there without changing `content`.
// Items named "*.js.map" take no part, as they take none in the archive.
//
// No fingerprint at all (none) whenever the tree is not stable and readable:
// a missing project file or code folder, a project file over 4 MiB, a pipe
// or device in the tree, a file that changed while read, a cancellation.
// Callers read none as "unknown". Reads only; blocking work on the pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace platform {
class BlockingPool;
}

namespace workspace::host::remote_debug {

struct DebugProjectRecord;

struct ProjectFingerprint {
  //! Lower-case hex SHA-256 of the content stream.
  std::string content;
  //! Lower-case hex SHA-256 of the metadata stream.
  std::string metadata;
  friend bool operator==(ProjectFingerprint const&, ProjectFingerprint const&) = default;
};

//! What the fingerprint reads of a project.
struct FingerprintSource {
  //! The project's canonical root, holding "project.zolt.json".
  std::filesystem::path project_root;
  //! The workspace data folder, holding "dev".
  std::filesystem::path data_directory;
  boost::json::object project_info;
  bool is_widget = false;
};

struct FingerprintHooks {
  //! Called between a regular file's first and last metadata reads, with
  //! its path below "dev" (tests change the file there).
  std::function<void(std::string const&)> while_reading;
};

//! The computation itself, blocking.
std::optional<ProjectFingerprint> compute_project_fingerprint(FingerprintSource const& source, std::stop_token cancel,
                                                              FingerprintHooks const& hooks = {});

//! `compute_project_fingerprint` of `project` on `pool`; a job that ended
//! abnormally counts as none.
boost::asio::awaitable<std::optional<ProjectFingerprint>> take_project_fingerprint(
    platform::BlockingPool& pool, std::shared_ptr<DebugProjectRecord const> project, std::stop_token cancel);

}  // namespace workspace::host::remote_debug
