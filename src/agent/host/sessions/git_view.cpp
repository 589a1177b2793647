#include "agent/host/sessions/git_view.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <utility>

#include "agent/host/common/routes.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/git_read.hpp"
#include "platform/process.hpp"
#include "platform/program_path.hpp"
#include "platform/utf8.hpp"

namespace agent::host {

namespace net = platform::net;
namespace asio = boost::asio;
namespace bj = boost::json;
using platform::Result;

Result<GitQuery> tag_invoke(net::query_tag<GitQuery>, net::QueryReader& reader) {
  GitQuery query;
  reader.optional("view", query.view).optional("revision", query.revision);
  return reader.finish(std::move(query));
}

namespace {

std::unexpected<platform::Error> git_failure(std::string_view code) { return platform::fail(std::string(code), 422); }

bool is_revision(std::string_view text) {
  if (text.size() < 7 || text.size() > 64) return false;
  for (char c : text) {
    bool const hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

//! `log --format=%H%x09%s` lines: the id before the first tab, the title the rest.
bj::array parse_commits(std::string_view output) {
  bj::array commits;
  while (!output.empty()) {
    auto const end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto const tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    commits.push_back(bj::object{{"id", line.substr(0, tab)}, {"title", line.substr(tab + 1)}});
    if (commits.size() == 20) break;
  }
  return commits;
}

bj::array split_untracked(std::string_view output) {
  bj::array names;
  while (!output.empty()) {
    auto const end = output.find('\0');
    auto const name = output.substr(0, end);
    if (!name.empty()) names.emplace_back(name);
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return names;
}

//! The view's command, or "invalid_git_view" / "invalid_revision".
Result<std::vector<std::string>> view_arguments(std::string const& view, std::optional<std::string> const& revision) {
  // No diff looks inside a submodule (platform/git_read.hpp).
  std::string const no_submodule_files(platform::git_read::kIgnoreSubmoduleWorkTrees);
  std::string const submodule_commits(platform::git_read::kSubmoduleAsCommits);
  std::vector<std::string> args;
  if (view == "working") {
    args = {"diff", "--no-ext-diff", "--no-textconv"};
  } else if (view == "staged") {
    args = {"diff", "--cached", "--no-ext-diff", "--no-textconv"};
  } else if (view != "commit") {
    return platform::fail("invalid_git_view", 400);
  } else if (!revision || !is_revision(*revision)) {
    return platform::fail("invalid_revision", 400);
  } else {
    args = {"show", "--format=", "--no-ext-diff", "--no-textconv"};
  }
  args.push_back(no_submodule_files);
  args.push_back(submodule_commits);
  if (view == "commit") args.push_back(*revision);
  args.emplace_back("--");
  args.emplace_back(".");
  return args;
}

net::Response unavailable() {
  bj::object body;
  body["available"] = false;
  body["reason"] = kGitViewUnavailable;
  return net::json_response(200, body);
}

//! What every git run of the view shares: the program, the folder, the
//! environment and the output streams.
platform::process::SpawnOptions view_git_options(GitViewRoute const& route, std::string folder) {
  platform::process::SpawnOptions options;
  options.program = route.program;
  options.working_directory = std::move(folder);
  options.environment.set.emplace_back("GIT_TERMINAL_PROMPT", "0");
  options.environment.set.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  options.stdin_mode = platform::process::Stdio::null;
  options.stdout_mode = platform::process::Stdio::pipe;
  options.stderr_mode = platform::process::Stdio::null;
  options.kill_on_drop = true;
  options.reap_on_executor = true;
  return options;
}

//! A failed start, read or wait of git, as the view answers it.
std::unexpected<platform::Error> run_failure(platform::Error const& error) {
  if (error.code == "timed_out") return git_failure("git_timeout");
  return git_failure(error.code == "io_error" ? "git_read_failed" : "git_failed");
}

}  // namespace

asio::awaitable<Result<platform::git_read::ReadGuard>> prepare_view_git(GitViewRoute const& route,
                                                                        std::string folder) {
  if (route.program.empty()) co_return git_failure("git_unavailable");
  auto guard = co_await platform::git_read::prepare(view_git_options(route, std::move(folder)),
                                                    *route.state->clock, kGitViewCommandLimit);
  if (guard) co_return std::move(*guard);
  if (guard.error().code == platform::git_read::kSpawnFailed) co_return git_failure("git_unavailable");
  co_return run_failure(guard.error());
}

asio::awaitable<Result<std::string>> run_view_git(GitViewRoute const& route,
                                                  platform::git_read::ReadGuard const& guard, std::string folder,
                                                  std::vector<std::string> args) {
  if (route.program.empty()) co_return git_failure("git_unavailable");
  auto options = view_git_options(route, std::move(folder));
  // The repository's own configuration starts no program while the view
  // only reads (see platform/git_read.hpp); then the view's own settings.
  std::vector<std::string> command{"-c", "core.quotePath=false", "-c", "color.ui=false"};
  for (auto& arg : args) command.push_back(std::move(arg));
  platform::git_read::apply(guard, options, std::move(command));

  auto executor = co_await asio::this_coro::executor;
  auto child = platform::process::spawn(executor, options);
  if (!child) co_return git_failure("git_unavailable");
  auto captured = co_await platform::process::capture_stdout_for(*child, kGitViewOutputLimit, *route.state->clock,
                                                                 kGitViewCommandLimit);
  // Returning drops the child, which kills git's whole group if it still runs.
  if (!captured) co_return run_failure(captured.error());
  if (captured->over_cap) co_return git_failure("git_diff_too_large");
  if (!captured->status || !captured->status->success()) co_return git_failure("git_failed");
  co_return platform::utf8_lossy(captured->out);
}

namespace {

//! The look-up as a job of the blocking pool (file checks).
struct FindOwnGit {
  std::optional<std::string> operator()() const { return platform::program_path::own_program("git"); }
};

asio::awaitable<std::optional<std::string>> find_own_git(platform::BlockingPool& pool) {
  co_return co_await pool.run(FindOwnGit{});
}

}  // namespace

GitProgramFinder own_git_finder(platform::BlockingPool& pool) {
  return [&pool] { return find_own_git(pool); };
}

asio::awaitable<net::Response> serve_git_view(GitViewRoute const& shared_route, std::string session_id,
                                              GitQuery query) {
  auto session = co_await shared_route.load_session(std::move(session_id));
  if (!session) co_return api_error(500, "point_storage_error");
  std::string const folder = session->cwd;
  GitViewRoute route = shared_route;
  if (route.find_program) route.program = (co_await route.find_program()).value_or("");

  // Argument lists are named before each co_await (g++ 12 mishandles a
  // braced list of literals inside one).
  // The check reads no file content, so it needs no filter list; the list
  // is read once the folder is known to be a repository.
  std::vector<std::string> check_args{"rev-parse", "--show-toplevel"};
  auto const fixed = platform::git_read::fixed_guard();
  auto top = co_await run_view_git(route, fixed, folder, std::move(check_args));
  if (!top) co_return unavailable();

  std::string const view = query.view.value_or("working");
  auto view_args = view_arguments(view, query.revision);
  if (!view_args) co_return api_error(400, view_args.error().code);
  auto guard = co_await prepare_view_git(route, folder);
  if (!guard) co_return api_error(guard.error().status, guard.error().code);
  auto patch = co_await run_view_git(route, *guard, folder, std::move(*view_args));
  if (!patch) co_return api_error(patch.error().status, patch.error().code);

  // A repository without commits has no log: the list is empty, not an error.
  std::vector<std::string> log_args{"log", "-20", "--format=%H%x09%s", "--", "."};
  auto log = co_await run_view_git(route, *guard, folder, std::move(log_args));
  std::vector<std::string> untracked_args{"ls-files", "--others", "--exclude-standard", "-z", "--", "."};
  auto untracked = co_await run_view_git(route, *guard, folder, std::move(untracked_args));
  if (!untracked) co_return api_error(untracked.error().status, untracked.error().code);

  bj::object body;
  body["available"] = true;
  body["view"] = view;
  body["patch"] = std::move(*patch);
  body["commits"] = log ? parse_commits(*log) : bj::array();
  body["untracked"] = split_untracked(*untracked);
  body["notice"] = kGitViewNotice;
  co_return net::json_response(200, body);
}

namespace {

asio::awaitable<net::Response> session_git(std::shared_ptr<GitViewRoute const> route, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto query = net::query<GitQuery>(request);
  if (!query) co_return net::rejection(query.error());
  co_return co_await serve_git_view(*route, std::move(id), std::move(*query));
}

}  // namespace

net::Handler session_git_handler(std::shared_ptr<GitViewRoute const> route) {
  return [route = std::move(route)](net::Request& request) { return session_git(route, request); };
}

}  // namespace agent::host
