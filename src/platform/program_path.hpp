// Where a daemon finds a program it starts by name on its own behalf (git,
// a tool's command-line program). Only the absolute folders of a search path
// are looked in: an empty entry or a relative one names a folder relative to
// the working directory of the moment, and the daemons run git in a
// project's folder, so such an entry would start whatever the project holds
// under that name. The programs of agents and terminals are not found here:
// they get their environment handed on as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::program_path {

//! True when `path`, with symbolic links followed, is a regular file with
//! at least one execute bit (0o111) set; false on any error. Blocking.
bool is_executable_file(std::string const& path);

//! How `find_on_path` answers with a program it found.
enum class Found {
  //! Its canonical path (links resolved).
  canonical,
  //! The search-path entry itself, the folder joined with the name, links
  //! left as they are: what a shell runs, and still right after an upgrade
  //! swaps the link to another version's folder.
  as_entered,
};

//! The first executable file (`is_executable_file`) named `name` in the
//! absolute folders of `search_path` (colon-separated), in order; empty and
//! relative entries are passed over, as is a candidate that cannot be
//! canonicalised. Nothing when there is none or `name` is empty or holds
//! "/". Blocking.
std::optional<std::string> find_on_path(std::string_view name, std::string_view search_path,
                                        Found found = Found::canonical);

//! `find_on_path` over this process's PATH (nothing when it is unset),
//! answered with the entry as entered. The answer is kept by `name` and
//! given again for as long as it is an executable file; when it no longer is
//! (an upgrade removed it), or nothing was found, the search is made again.
//! Blocking; call it from a blocking pool. Thread-safe.
std::optional<std::string> own_program(std::string_view name);

}  // namespace platform::program_path
