// GET /api/sessions/{id}/git: the read-only git view of a session's folder
// (the working or staged diff or one commit's diff, the last 20 commits and
// the untracked files). Each request runs up to five `git` processes one
// after the other (the fifth reads which filter drivers to switch off), each
// with its own 8 s deadline on the host clock and at most 2 MiB of output; nothing is kept between requests and no lock of the
// daemon is held while git runs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/providers/provider_test_route.hpp"
#include "agent/host/common/state.hpp"
#include "platform/error.hpp"
#include "platform/git_read.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/router.hpp"

namespace platform {
class BlockingPool;
}  // namespace platform

namespace agent::host {

inline constexpr std::size_t kGitViewOutputLimit = 2097152;
inline constexpr std::chrono::seconds kGitViewCommandLimit{8};
inline constexpr std::string_view kGitViewNotice =
    "工作区差异可能包含用户或其他工具的修改，不等同于本轮 Agent 改动。未跟踪文件仅列出名称。";
inline constexpr std::string_view kGitViewUnavailable = "当前会话目录不是可访问的 Git 仓库，或 Git 未安装";

//! The query: both keys optional, other keys ignored.
struct GitQuery {
  std::optional<std::string> view;
  std::optional<std::string> revision;
};

platform::Result<GitQuery> tag_invoke(platform::net::query_tag<GitQuery>, platform::net::QueryReader& reader);

//! Finds git for one view: its absolute path, or nothing.
using GitProgramFinder = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct GitViewRoute {
  std::shared_ptr<AgentHostState const> state;
  SessionRecordReader load_session;
  //! The absolute path of git; empty when there is none, and then every
  //! view is "git_unavailable". Replaced for each view by `find_program`'s
  //! answer when that is set.
  std::string program;
  //! Asked at the start of each view, so that a git that moved since the
  //! last one (an upgrade) is found again.
  GitProgramFinder find_program;
};

//! Finds git as the daemon keeps it (platform/program_path.hpp's
//! `own_program`), on `pool`.
GitProgramFinder own_git_finder(platform::BlockingPool& pool);

//! Reads the filter drivers that the repository in `folder` configures (a
//! config read, which runs nothing) and gives the guard that keeps them and
//! the repository's other programs from running. Codes as `run_view_git`.
boost::asio::awaitable<platform::Result<platform::git_read::ReadGuard>> prepare_view_git(GitViewRoute const& route,
                                                                                        std::string folder);

//! Runs `git` with `guard`, the view's fixed leading arguments and `args` in
//! `folder`: standard input empty, standard error discarded, output kept to
//! one byte over the limit, the child's group killed when the call ends
//! first. Codes: "git_unavailable" (no start), "git_read_failed",
//! "git_diff_too_large", "git_failed" (a wait failure or a non-zero exit),
//! "git_timeout". The output is decoded as UTF-8 with replacement.
boost::asio::awaitable<platform::Result<std::string>> run_view_git(GitViewRoute const& route,
                                                                   platform::git_read::ReadGuard const& guard,
                                                                   std::string folder, std::vector<std::string> args);

//! The answer for session `session_id` and `query`: 200 in the available or
//! unavailable form, 500 "point_storage_error", 400 "invalid_git_view" or
//! "invalid_revision", 422 with a git failure's code.
boost::asio::awaitable<platform::net::Response> serve_git_view(GitViewRoute const& route, std::string session_id,
                                                               GitQuery query);

platform::net::Handler session_git_handler(std::shared_ptr<GitViewRoute const> route);

}  // namespace agent::host
