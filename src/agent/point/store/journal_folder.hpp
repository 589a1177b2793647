// The run journals' folder of one open store, resolved once and then held
// open. Resolving it (two canonical paths, a link lookup per component) on
// every run event append cost more than the append's own write. Each use
// checks with one `lstat` that the canonical path still names the held
// folder; a folder moved, removed or replaced (by a link, say) is resolved
// and checked again, so appends land where readers look, as before.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace agent::point {

//! Shared by every thread that appends to the store's journals; each call
//! takes the lock only to look at (or, on first use, resolve) the folder.
class JournalFolder {
 public:
  struct Open {
    //! The canonical path, for error texts.
    std::filesystem::path path;
    //! The folder, opened for reading: journals are opened relative to it
    //! and it is synced after a journal is created in it.
    platform::fs::UniqueFd fd;
    //! Its identity, compared with what the path names at each use.
    dev_t device = 0;
    ino_t inode = 0;
  };

  //! The open folder: on first use, after `forget`, and whenever its path
  //! no longer names the held folder, made with missing parents, resolved,
  //! checked to lie inside the canonical agent folder
  //! (`codes::kContentPathEscape` otherwise) and opened.
  //! With `make` false a missing folder is an error, not made (readers).
  platform::Result<std::shared_ptr<Open const>> get(std::filesystem::path const& agent_dir, bool make = true);
  //! Drops `stale` (the folder was removed while held), so the next `get`
  //! resolves it again; a folder resolved since then stays.
  void forget(std::shared_ptr<Open const> const& stale);

 private:
  std::mutex mutex_;
  std::shared_ptr<Open const> open_;
};

}  // namespace agent::point
