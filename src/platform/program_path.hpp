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

//! The canonical path of the first executable file (`is_executable_file`)
//! named `name` in the absolute folders of `search_path` (colon-separated),
//! in order; empty and relative entries are passed over, as is a candidate
//! that cannot be canonicalised. Nothing when there is none or `name` is
//! empty or holds "/". Blocking.
std::optional<std::string> find_on_path(std::string_view name, std::string_view search_path);

//! `find_on_path` over this process's PATH (nothing when it is unset), done
//! the first time `name` is asked for and kept for the life of the process,
//! a miss included: a daemon resolves its programs once. Blocking the first
//! time for each name; call it from a blocking pool. Thread-safe.
std::optional<std::string> own_program(std::string_view name);

}  // namespace platform::program_path
