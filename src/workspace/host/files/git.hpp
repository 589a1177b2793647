// The one place where siteward starts git: `run_git`, the repository
// discovery around a workspace, the status, stage and unstage routes, and the
// diff route (git_diff.cpp), with the parsers of git's output they share.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/git_read.hpp"
#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "workspace/host/files/file_routes_common.hpp"

namespace workspace::host {

//! Most bytes of one git run's output.
inline constexpr std::size_t kGitOutputLimit = 1'048'576;
inline constexpr std::chrono::milliseconds kGitRunLimit{15'000};
inline constexpr std::size_t kIndexPathLimit = 100;

struct GitOutput {
  std::string out;  //!< standard output; empty when truncated
  bool success = false;
  bool truncated = false;
};

//! The daemon's git: the entry of the absolute folders of its PATH that
//! holds it (platform/program_path.hpp's `own_program`: kept while it runs,
//! looked for again once it no longer does), on `pool`, so no run starts a
//! `git` that the project's folder holds. "git_unavailable" when there is
//! none.
boost::asio::awaitable<platform::Result<std::string>> resolve_git(platform::BlockingPool& pool);

//! Reads which filter drivers the configuration of the repository at `root`
//! names (a config read, which runs nothing; platform/git_read.hpp) and gives
//! the guard that switches them off along with the repository's monitor,
//! hooks, pager and signature program. A request lists once and hands the
//! guard to each of its runs that reads file content (status, diff). Codes
//! as `run_git`.
boost::asio::awaitable<platform::Result<platform::git_read::ReadGuard>> prepare_git_read(std::string git,
                                                                                       std::filesystem::path root);

//! Runs `<git> <guard> <args>` (`git` from `resolve_git`) in `root` (no shell; standard input and error on
//! the null device), within `limit`. A run that reads file content takes the
//! guard of `prepare_git_read`; one that reads none (`rev-parse`) or changes
//! the index (where the filters compute what is stored) takes
//! `platform::git_read::fixed_guard()`, which still starts no monitor, hook,
//! pager or signature program. Codes: "git_unavailable" (cannot be started),
//! "git_failed" (pipe, read or wait), "git_output_too_large" (over 1 MiB and
//! `allow_truncated` not set; with it the output is given as truncated),
//! "git_timeout". git's process group is killed whenever the run ends before
//! git did.
boost::asio::awaitable<platform::Result<GitOutput>> run_git(std::string git, std::filesystem::path root,
                                                            platform::git_read::ReadGuard guard,
                                                            std::vector<std::string> args, bool allow_truncated,
                                                            std::chrono::milliseconds limit = kGitRunLimit);

//! The runs of bytes between zero bytes of git's "-z" output; empty runs skipped.
std::vector<std::string_view> split_nul_records(std::string_view output);

//! `path` relative to the workspace once `prefix` (the workspace root relative
//! to the repository's top level) is removed component by component; nothing
//! when `path` does not lie below it. An empty prefix keeps the path.
std::optional<std::string> strip_workspace_prefix(std::string_view path, std::string_view prefix);

struct StatusEntry {
  char index_status = ' ';
  char worktree_status = ' ';
  std::string path;
  std::optional<std::string> original_path;
  friend bool operator==(StatusEntry const&, StatusEntry const&) = default;
};

//! The entries of `git status --porcelain=v1 -z` output, in git's order,
//! below `prefix`. "git_invalid_output" for a record shorter than 4 bytes.
platform::Result<std::vector<StatusEntry>> parse_status_records(std::string_view output, std::string_view prefix);

//! The path as git's diff headers write it: unchanged when every byte is an
//! ASCII letter or digit or one of "/._-", else quoted with C escapes
//! (three octal digits for other bytes outside 0x20..0x7E).
std::string quote_git_path(std::string_view path);

//! The diff that shows untracked text file `path` (workspace-relative) with
//! `content` as added.
std::string added_file_diff(std::string_view path, std::string_view content);

//! True when `path` (from a request) holds U+FFFD and names no entry below
//! `root` by its exact bytes: the lossy text a listing gave for a name that
//! is not UTF-8. Such a path is refused as not found, so that a route never
//! takes it for the twin whose real name it spells. Blocking.
bool lossy_path_names_nothing(std::filesystem::path const& root, std::string_view path);

//! The workspace's prefix in its repository, nothing when `root` is in no
//! repository. Codes: those of `run_git`, "git_failed" (the top level
//! cannot be canonicalised), "path_forbidden" (the root is not inside it).
boost::asio::awaitable<platform::Result<std::optional<std::string>>> discover_repository(
    std::string git, std::filesystem::path root, platform::BlockingPool& pool);

boost::asio::awaitable<platform::net::Response> git_status_route(FileRouteContext context,
                                                                 platform::net::Request& request);
boost::asio::awaitable<platform::net::Response> git_stage_route(FileRouteContext context,
                                                                platform::net::Request& request);
boost::asio::awaitable<platform::net::Response> git_unstage_route(FileRouteContext context,
                                                                  platform::net::Request& request);
//! GET ".../git/diff" with the query's path (as sent) and view.
boost::asio::awaitable<platform::net::Response> git_diff_route(FileRouteContext context,
                                                               platform::net::Request& request, std::string path,
                                                               bool staged);

//! The time limits of the diff: the whole of it, and the optional extra run
//! that looks for a staged rename git's status did not pair up (skipped
//! silently when it does not end in time).
struct GitDiffLimits {
  std::chrono::milliseconds whole{3000};
  std::chrono::milliseconds rename_look{250};
};

//! The diff route's answer for the workspace at `root` (canonical), after
//! the route has resolved it; tests hand in their own limits.
boost::asio::awaitable<platform::net::Response> git_diff_answer(std::filesystem::path root, std::string path,
                                                                bool staged, platform::BlockingPool& pool,
                                                                GitDiffLimits limits = {});

}  // namespace workspace::host
