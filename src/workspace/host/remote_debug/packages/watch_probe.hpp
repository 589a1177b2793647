// What the package watch (watch.hpp) reports of its own work, for tests and
// the test host; apart so that the host's stand-ins can hold one without
// the watch's header.
#pragma once

#include <functional>
#include <vector>

namespace platform {
struct DirectoryChange;
}

namespace workspace::host::remote_debug {

//! Each call is made on the thread that did the work, so each must be safe
//! to call from any thread; each comes once what it tells of has been
//! posted to the watcher task.
struct PackageWatchProbe {
  //! The first walk of a watched folder has ended: whether it is watched.
  std::function<void(bool)> walked;
  //! One read of changes (what new folders held included) went through the
  //! filter: the changes it held.
  std::function<void(std::vector<platform::DirectoryChange> const&)> filtered;
};

}  // namespace workspace::host::remote_debug
