// Git commands a daemon runs only to read a repository. The repository's own
// configuration may name programs that git starts on its behalf: filter
// drivers (clean, smudge, process), the signature program behind
// log.showSignature, a file-system monitor, hooks, a pager. A project
// unpacked from an archive carries its .git/config, so reading it must start
// none of them. The fixed switches go on the command line; the filter drivers
// have no switch of their own, so their names are read first with a config
// read (which runs nothing) and each is overridden to empty through the
// environment (GIT_CONFIG_KEY_n takes any driver name, where `-c` would split
// a name holding "=").
//
// A submodule is a repository of its own, with its own configuration (an
// unpacked project carries it under .git/modules): git looks inside a
// submodule's work tree by starting a git there, which runs that
// configuration's filters, and a diff can show a submodule's change as a
// diff run inside it. So every status and diff names a submodule's change by
// its commits alone (the two switches below) and never looks at its files.
//
// Commands that change the repository (staging) keep the filters: they
// compute what is stored.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"

namespace platform::git_read {

//! The code of a listing whose git could not be started.
inline constexpr std::string_view kSpawnFailed = "spawn_failed";

//! What a read-only git command adds to its command line and environment.
struct ReadGuard {
  //! Arguments before the command's own.
  std::vector<std::string> arguments;
  //! Variables to set: one override per configured filter driver key.
  std::vector<std::pair<std::string, std::string>> environment;
};

//! For status and the diff commands: a submodule counts as changed only when
//! its commit does; its work tree is never looked at.
inline constexpr std::string_view kIgnoreSubmoduleWorkTrees = "--ignore-submodules=dirty";

//! For the diff commands: a submodule's change is shown as its two commits,
//! whatever the configuration's diff.submodule says ("diff" would run a diff
//! inside the submodule with its own drivers).
inline constexpr std::string_view kSubmoduleAsCommits = "--submodule=short";

//! The switches that need no knowledge of the repository: no pager, no
//! file-system monitor, no hooks, no signature check in logs.
std::vector<std::string> fixed_arguments();

//! The guard of a command that reads no file content (`rev-parse`, `log`
//! without a diff) or that changes the index: the fixed switches alone, so
//! no listing is run for it.
ReadGuard fixed_guard();

//! Arguments (after the program) of the config read that lists the
//! configured filter drivers' key names, NUL-terminated.
std::vector<std::string> filter_listing_arguments();

//! The guard for a listing's output: every driver named there gets its
//! "clean", "smudge" and "process" set to empty and "required" to false, so
//! git runs no filter and fails no file for the missing one.
ReadGuard guard_from_listing(std::string_view listing);

//! Runs the listing with `options` (program, folder and environment of the
//! caller's git runs; arguments and stdio are replaced) within `limit`.
//! Errors: "spawn_failed" (git did not start; the cause in the details),
//! "timed_out", "io_error", or "git_failed" (the read failed other than by
//! finding no driver).
boost::asio::awaitable<Result<ReadGuard>> prepare(process::SpawnOptions options, Clock& clock,
                                                  std::chrono::steady_clock::duration limit);

//! Sets `options.args` to the guard's arguments followed by `command`, and
//! adds the guard's variables to the environment.
void apply(ReadGuard const& guard, process::SpawnOptions& options, std::vector<std::string> command);

}  // namespace platform::git_read
