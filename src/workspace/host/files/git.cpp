#include "workspace/host/files/git.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/git_read.hpp"
#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "platform/process.hpp"
#include "platform/program_path.hpp"
#include "platform/utf8.hpp"
#include "workspace/core/workspace_paths.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;
namespace json = boost::json;
namespace fsys = std::filesystem;
using core::workspace_error;

// Only the programs git must run are run: git itself is the one found in an
// absolute folder of the daemon's PATH, never one the project holds; no run
// starts the file-system monitor, hooks, pager or signature program that the
// repository's own configuration names, a run that reads file content starts
// none of its filter drivers either and never looks inside a submodule (see
// platform/git_read.hpp), and the diff runs pass --no-ext-diff and
// --no-textconv. A run that changes the index keeps the filter drivers,
// which compute what is stored; it is never handed a submodule, whose
// folder the checks refuse first.
namespace {

platform::process::SpawnOptions git_options(std::string const& git, fsys::path const& root) {
  platform::process::SpawnOptions options;
  options.program = git;
  options.working_directory = root.string();
  // The daemon's own environment without its tokens, and without anything
  // that would point git at another repository, index or object store.
  for (char const* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG_COUNT"}) {
    options.environment.remove.emplace_back(name);
  }
  options.environment.set.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  options.stdin_mode = platform::process::Stdio::null;
  options.stdout_mode = platform::process::Stdio::pipe;
  options.stderr_mode = platform::process::Stdio::null;
  options.kill_on_drop = true;
  options.reap_on_executor = true;
  return options;
}

struct ResolveGitJob {
  std::optional<std::string> operator()() const { return platform::program_path::own_program("git"); }
};

}  // namespace

asio::awaitable<platform::Result<std::string>> resolve_git(platform::BlockingPool& pool) {
  auto git = co_await pool.run(ResolveGitJob{});
  if (!git) co_return platform::fail(workspace_error("git_unavailable"));
  co_return std::move(*git);
}

asio::awaitable<platform::Result<platform::git_read::ReadGuard>> prepare_git_read(std::string git, fsys::path root) {
  auto prepared =
      co_await platform::git_read::prepare(git_options(git, root), *platform::steady_clock(), kGitRunLimit);
  if (prepared) co_return std::move(*prepared);
  auto const& code = prepared.error().code;
  if (code == platform::git_read::kSpawnFailed) co_return platform::fail(workspace_error("git_unavailable"));
  co_return platform::fail(workspace_error(code == "timed_out" ? "git_timeout" : "git_failed"));
}

asio::awaitable<platform::Result<GitOutput>> run_git(std::string git, fsys::path root,
                                                     platform::git_read::ReadGuard guard,
                                                     std::vector<std::string> args, bool allow_truncated,
                                                     std::chrono::milliseconds limit) {
  auto options = git_options(git, root);
  platform::git_read::apply(guard, options, std::move(args));

  auto executor = co_await asio::this_coro::executor;
  auto child = platform::process::spawn(executor, options);
  if (!child) co_return platform::fail(workspace_error("git_unavailable"));
  auto captured =
      co_await platform::process::capture_stdout_for(*child, kGitOutputLimit, *platform::steady_clock(), limit);
  // Returning drops the child, which kills git's whole group if it still runs.
  if (!captured) {
    co_return platform::fail(workspace_error(captured.error().code == "timed_out" ? "git_timeout" : "git_failed"));
  }
  if (captured->over_cap) {
    if (!allow_truncated) co_return platform::fail(workspace_error("git_output_too_large"));
    co_return GitOutput{{}, false, true};
  }
  co_return GitOutput{std::move(captured->out), captured->status->success(), false};
}

std::vector<std::string_view> split_nul_records(std::string_view output) {
  std::vector<std::string_view> records;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    if (end > start) records.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return records;
}

std::optional<std::string> strip_workspace_prefix(std::string_view path, std::string_view prefix) {
  if (prefix.empty()) return std::string(path);
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  if (rest.empty()) return std::string();
  if (rest.front() != '/') return std::nullopt;
  // Every separator goes, not just the first: "sub//x" is "sub/x" on disk,
  // and a path handed back as workspace-relative must never begin with "/".
  return std::string(rest.substr(std::min(rest.find_first_not_of('/'), rest.size())));
}

platform::Result<std::vector<StatusEntry>> parse_status_records(std::string_view output, std::string_view prefix) {
  auto const records = split_nul_records(output);
  std::vector<StatusEntry> entries;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string_view const record = records[i];
    if (record.size() < 4) return platform::fail(workspace_error("git_invalid_output"));
    char const x = record[0];
    char const y = record[1];
    std::optional<std::string> source;
    if ((x == 'R' || x == 'C' || y == 'R' || y == 'C') && i + 1 < records.size()) {
      source = platform::utf8_lossy(records[++i]);
    }
    auto path = strip_workspace_prefix(platform::utf8_lossy(record.substr(3)), prefix);
    if (!path) continue;
    StatusEntry entry;
    entry.index_status = x;
    entry.worktree_status = y;
    entry.path = std::move(*path);
    if (source) entry.original_path = strip_workspace_prefix(*source, prefix);
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool lossy_path_names_nothing(fsys::path const& root, std::string_view path) {
  if (path.find("\xEF\xBF\xBD") == std::string_view::npos) return false;
  auto opened = platform::fs::open_beneath(root, path, O_PATH);
  return !opened && platform::fs::is_not_found(opened.error());
}

namespace {

std::string_view trim(std::string_view text) {
  auto const space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

struct TopLevelJob {
  fsys::path root;
  std::string top;
  platform::Result<std::string> operator()() const {
    auto canonical = platform::fs::canonical(top);
    if (!canonical) return platform::fail(workspace_error("git_failed"));
    if (!core::path_is_within(*canonical, root)) return platform::fail(workspace_error("path_forbidden"));
    auto relative = root.lexically_relative(*canonical).generic_string();
    if (relative == ".") relative.clear();
    return relative;
  }
};

}  // namespace

asio::awaitable<platform::Result<std::optional<std::string>>> discover_repository(std::string git, fsys::path root,
                                                                                  platform::BlockingPool& pool) {
  // rev-parse reads no file content: no filter listing for it.
  std::vector<std::string> args = {"rev-parse", "--show-toplevel"};
  auto top = co_await run_git(std::move(git), root, platform::git_read::fixed_guard(), std::move(args), false);
  if (!top) co_return platform::fail(std::move(top.error()));
  if (!top->success) co_return std::optional<std::string>{};
  TopLevelJob job{std::move(root), std::string(trim(platform::utf8_lossy(top->out)))};
  auto prefix = co_await pool.run(std::move(job));
  if (!prefix) co_return platform::fail(std::move(prefix.error()));
  co_return std::optional<std::string>{std::move(*prefix)};
}

// ---- status -----------------------------------------------------------------------

namespace {

//! The status route's one run that reads file content, with its listing.
asio::awaitable<platform::Result<GitOutput>> read_status(std::string git, fsys::path root,
                                                         std::vector<std::string> args) {
  auto guard = co_await prepare_git_read(git, root);
  if (!guard) co_return platform::fail(std::move(guard.error()));
  co_return co_await run_git(std::move(git), std::move(root), std::move(*guard), std::move(args), false);
}

}  // namespace

asio::awaitable<net::Response> git_status_route(FileRouteContext context, net::Request& request) {
  using namespace asio::experimental::awaitable_operators;
  auto root = co_await context.root(request);
  if (!root) co_return error_answer(root.error());
  auto git = co_await resolve_git(*context.pool);
  if (!git) co_return error_answer(git.error());
  // The status run is read-only (no optional locks), so it starts beside the
  // discovery instead of after it: a window refreshes status after every
  // save, and each git start costs a process. Its outcome is looked at only
  // once the discovery has found a repository, so every answer is the one
  // the two runs would give one after the other.
  std::vector<std::string> args = {"status", "--porcelain=v1", "-z", "--untracked-files=all",
                                   std::string(platform::git_read::kIgnoreSubmoduleWorkTrees), "--", "."};
  auto discovery = discover_repository(*git, *root, *context.pool);
  auto run = read_status(*git, *root, std::move(args));
  auto [prefix, status] = co_await (std::move(discovery) && std::move(run));
  if (!prefix) co_return error_answer(prefix.error());
  json::object body;
  if (!*prefix) {
    body["entries"] = json::array();
    body["isRepository"] = false;
    co_return net::json_response(200, json::value(std::move(body)));
  }
  if (!status) co_return error_answer(status.error());
  if (!status->success) co_return error_answer(workspace_error("git_failed"));
  auto entries = parse_status_records(status->out, **prefix);
  if (!entries) co_return error_answer(entries.error());
  json::array list;
  list.reserve(entries->size());
  for (auto& entry : *entries) {
    json::object item;
    item["indexStatus"] = std::string(1, entry.index_status);
    if (entry.original_path) {
      item["originalPath"] = std::move(*entry.original_path);
    } else {
      item["originalPath"] = nullptr;
    }
    item["path"] = std::move(entry.path);
    item["worktreeStatus"] = std::string(1, entry.worktree_status);
    list.emplace_back(std::move(item));
  }
  body["entries"] = std::move(list);
  body["isRepository"] = true;
  co_return net::json_response(200, json::value(std::move(body)));
}

// ---- stage and unstage --------------------------------------------------------------

namespace {

struct IndexRequest {
  std::vector<std::string> paths;
};

platform::Result<IndexRequest> tag_invoke(platform::json::decode_tag<IndexRequest>, json::value const& value) {
  IndexRequest out;
  platform::json::ObjectReader reader(value, "IndexRequest");
  reader.required("paths", out.paths).allow_unknown();
  return reader.finish(std::move(out));
}

//! Walks `relative` from the root one component at a time without following
//! links: any link on the way is "path_forbidden"; an existing target that is
//! not a regular file is "file_required"; a missing one is accepted.
platform::Result<void> walk_index_path(fsys::path const& root, std::string const& relative) {
  platform::fs::UniqueFd here{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (!here) return {};
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  // Only "." components: the target is the root folder itself.
  if (parts.empty()) return platform::fail(workspace_error("file_required"));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto st = platform::fs::stat_at(here.get(), parts[i]);
    // What cannot be looked at does not exist for the index either: git is told.
    if (!st) return {};
    if (S_ISLNK(st->st_mode)) return platform::fail(workspace_error("path_forbidden"));
    if (i + 1 == parts.size()) {
      if (!S_ISREG(st->st_mode)) return platform::fail(workspace_error("file_required"));
      return {};
    }
    if (!S_ISDIR(st->st_mode)) return {};
    platform::fs::UniqueFd next{::openat(here.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!next) {
      // Swapped for a link since it was looked at.
      auto again = platform::fs::stat_at(here.get(), parts[i]);
      if (again && S_ISLNK(again->st_mode)) return platform::fail(workspace_error("path_forbidden"));
      return {};
    }
    here = std::move(next);
  }
  return {};
}

struct IndexCheckJob {
  fsys::path root;
  std::vector<std::string> paths;
  platform::Result<void> operator()() const {
    for (auto const& path : paths) {
      if (path.empty()) return platform::fail(workspace_error("path_forbidden"));
      std::size_t start = 0;
      while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (std::string_view(path).substr(start, end - start) == ".git") {
          return platform::fail(workspace_error("path_forbidden"));
        }
        start = end + 1;
      }
      auto resolved = core::resolve_workspace_path(root, path, true);
      if (!resolved) return platform::fail(std::move(resolved.error()));
      auto walked = walk_index_path(root, path);
      if (!walked) return walked;
      if (lossy_path_names_nothing(root, path)) return platform::fail(workspace_error("file_not_found"));
    }
    return {};
  }
};

asio::awaitable<net::Response> update_git_index(FileRouteContext context, net::Request& request, bool stage) {
  auto body = co_await net::json_body<IndexRequest>(request);
  if (!body) co_return net::rejection(body.error());
  if (body->paths.empty() || body->paths.size() > kIndexPathLimit) {
    co_return error_answer(workspace_error("invalid_paths"));
  }
  auto root = co_await context.root(request);
  if (!root) co_return error_answer(root.error());
  IndexCheckJob check{*root, body->paths};
  auto checked = co_await context.pool->run(std::move(check));
  if (!checked) co_return error_answer(checked.error());
  auto git = co_await resolve_git(*context.pool);
  if (!git) co_return error_answer(git.error());
  // Literal pathspecs: git matches each path as written, with no wildcards.
  std::vector<std::string> pathspecs;
  pathspecs.reserve(body->paths.size());
  for (auto const& path : body->paths) pathspecs.push_back(":(literal)" + path);
  std::vector<std::string> args;
  if (stage) {
    args = {"add", "--all", "--"};
  } else {
    std::vector<std::string> verify = {"rev-parse", "--verify", "HEAD"};
    auto head = co_await run_git(*git, *root, platform::git_read::fixed_guard(), std::move(verify), false);
    if (!head) co_return error_answer(head.error());
    if (head->success) {
      args = {"restore", "--staged", "--"};
    } else {
      // No commit yet: nothing to restore from, so the entries are dropped.
      args = {"rm", "--cached", "--ignore-unmatch", "-f", "--"};
    }
  }
  for (auto& spec : pathspecs) args.push_back(std::move(spec));
  auto updated = co_await run_git(*git, *root, platform::git_read::fixed_guard(), std::move(args), false);
  if (!updated) co_return error_answer(updated.error());
  if (!updated->success) co_return error_answer(workspace_error("git_index_failed"));
  json::object answer;
  answer["updated"] = true;
  co_return net::json_response(200, json::value(std::move(answer)));
}

}  // namespace

asio::awaitable<net::Response> git_stage_route(FileRouteContext context, net::Request& request) {
  return update_git_index(std::move(context), request, true);
}

asio::awaitable<net::Response> git_unstage_route(FileRouteContext context, net::Request& request) {
  return update_git_index(std::move(context), request, false);
}

}  // namespace workspace::host
