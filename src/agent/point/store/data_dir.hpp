// The agent folder below the user data directory: its fixed layout, the
// preparation that runs before every open of the store (folders, mode 0700,
// warning file), and the exclusive lock that makes one process its owner.
// Blocking file work; call from a blocking-work thread, never from a
// daemon's state thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace agent::point {

namespace codes {
//! The data or the project directory is empty or not absolute.
inline constexpr std::string_view kPathsNotAbsolute = "absolute_data_and_project_paths_required";
//! Another open (in this process or another) holds the agent folder's lock.
inline constexpr std::string_view kAlreadyOwned = "agent_data_already_owned";
}  // namespace codes

//! Every path of the agent folder, formed from fixed literals below the data
//! directory as given (the data directory is not canonicalised).
struct AgentPaths {
  //! `<data dir>/agent`.
  std::filesystem::path agent_dir;
  std::filesystem::path readme;
  std::filesystem::path lock;
  std::filesystem::path db_dir;
  std::filesystem::path database;
  std::filesystem::path wal;
  std::filesystem::path shm;
  std::filesystem::path backup;
  std::filesystem::path backup_tmp;
  std::filesystem::path artifacts;
  //! Content objects, run journals and attachments: made on first use.
  std::filesystem::path contents;
  std::filesystem::path journals;
  std::filesystem::path attachments;

  static AgentPaths under(std::filesystem::path const& data_dir);
};

//! The three lines of `README.txt`, each ended by a line feed (276 bytes).
extern std::string_view const kWarningText;

//! What the preparation hands on to the rest of the open.
struct PreparedDir {
  AgentPaths paths;
  //! The canonical project directory as text (ill-formed UTF-8 replaced).
  std::string project_root;
  //! `host.lock`, open and locked; closing it releases the lock.
  platform::fs::UniqueFd lock;
};

//! Path check, canonical project directory, folders `db` and `artifacts`
//! (with parents), mode 0700 on the agent folder, warning file when absent,
//! then the lock. Fails with `codes::kPathsNotAbsolute` before touching the
//! disk, with `codes::kAlreadyOwned` when the lock is taken, or with the file
//! layer's error.
platform::Result<PreparedDir> prepare_agent_dir(std::string_view data_dir, std::string_view project_dir);

//! Opens and locks `host.lock` (created 0666 less the umask when absent). The
//! descriptor is close-on-exec, so child processes never inherit the lock.
platform::Result<platform::fs::UniqueFd> take_agent_lock(std::filesystem::path const& lock_path);

}  // namespace agent::point
