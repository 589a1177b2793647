// GET ".../git/diff": git's unified diff of the workspace (or of one path),
// in the working view with untracked text files shown as added, or in the
// staged view with staged renames of the requested path followed; parts that
// cannot be shown are named in notices.
#include <sys/stat.h>

#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/fs.hpp"
#include "platform/net/extract.hpp"
#include "platform/race.hpp"
#include "platform/startup.hpp"
#include "platform/utf8.hpp"
#include "workspace/core/workspace_paths.hpp"
#include "workspace/host/files/git.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;
namespace json = boost::json;
namespace fsys = std::filesystem;
using core::workspace_error;
using Clock = std::chrono::steady_clock;

std::string quote_git_path(std::string_view path) {
  auto const plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-';
  };
  bool all_plain = true;
  for (char c : path) all_plain = all_plain && plain(static_cast<unsigned char>(c));
  if (all_plain) return std::string(path);
  std::string out = "\"";
  for (char c : path) {
    auto const byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte > 0x7E) {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + ((byte >> 6) & 7)));
      out.push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
      out.push_back(static_cast<char>('0' + (byte & 7)));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string added_file_diff(std::string_view path, std::string_view content) {
  std::string const a = quote_git_path("a/" + std::string(path));
  std::string const b = quote_git_path("b/" + std::string(path));
  std::string out = "diff --git " + a + " " + b + "\nnew file mode 100644\n--- /dev/null\n+++ " + b + "\n";
  if (content.empty()) return out;
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  out += "@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
  for (auto line : lines) {
    out.push_back('+');
    out += line;
    out.push_back('\n');
  }
  if (content.back() != '\n') out += "\\ No newline at end of file\n";
  return out;
}

namespace {

constexpr std::size_t kUntrackedLimit = 200;
constexpr std::size_t kNoticeLimit = 200;
constexpr std::size_t kDiffTextLimit = 1'048'576;
constexpr std::size_t kUntrackedFileLimit = 1'048'576;

struct Notice {
  std::string availability;
  std::optional<std::uint64_t> count;
  std::string path;
};

struct DiffAnswer {
  std::string diff;
  std::vector<Notice> notices;
  //! Set for the fixed forms (unavailable, oversize); else from the notices.
  std::optional<std::string> availability;
};

bool is_binary_line(std::string_view line) {
  return line.starts_with("GIT binary patch") || (line.starts_with("Binary files ") && line.ends_with(" differ"));
}

bool has_binary_line(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_binary_line(line)) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

struct PathCheckJob {
  fsys::path root;
  std::string path;
  platform::Result<void> operator()() const {
    auto resolved = core::resolve_workspace_path(root, path, true);
    if (!resolved) return platform::fail(std::move(resolved.error()));
    if (lossy_path_names_nothing(root, path)) return platform::fail(workspace_error("file_not_found"));
    return {};
  }
};

//! Builds the added-file pieces of the untracked files, in order, as one job.
struct UntrackedJob {
  fsys::path root;
  std::vector<std::string> untracked;
  //! The untracked files are read only until the whole diff's time is up.
  Clock::time_point end;
  std::size_t notices_before = 0;
  std::size_t diff_size = 0;

  struct Out {
    std::string text;
    std::vector<Notice> notices;
  };

  Out operator()() const {
    Out out;
    auto const notice = [&out](std::string availability, std::string const& path) {
      out.notices.push_back(Notice{std::move(availability), std::nullopt, path});
    };
    for (auto const& u : untracked) {
      if (Clock::now() > end || notices_before + out.notices.size() >= kNoticeLimit) {
        notice("unavailable", u);
        continue;
      }
      struct stat own {};
      if (::lstat((root / u).c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
        notice("unavailable", u);
        continue;
      }
      if (!core::resolve_workspace_path(root, u, false)) {
        notice("unavailable", u);
        continue;
      }
      // Opened from the root without following a link out of it: the file
      // looked at is the file read. Anything but a regular file is shown as
      // too large.
      auto opened = platform::fs::open_regular_beneath(root, u);
      if (!opened) {
        notice(platform::fs::is_not_regular_file(opened.error()) ? "oversize" : "unavailable", u);
        continue;
      }
      if (static_cast<std::uint64_t>(opened->st.st_size) > kUntrackedFileLimit) {
        notice("oversize", u);
        continue;
      }
      auto content = platform::fs::read_fd(opened->fd.get(), kUntrackedFileLimit);
      if (!content) {
        notice(platform::fs::is_file_too_large(content.error()) ? "oversize" : "unavailable", u);
        continue;
      }
      if (content->find('\0') != std::string::npos || !platform::startup::is_valid_utf8(*content)) {
        notice("binary", u);
        continue;
      }
      std::string piece = added_file_diff(u, *content);
      if (diff_size + out.text.size() + piece.size() > kDiffTextLimit) {
        notice("oversize", u);
        continue;
      }
      out.text += piece;
    }
    return out;
  }
};

DiffAnswer unavailable_form() { return DiffAnswer{{}, {}, std::string("unavailable")}; }

asio::awaitable<platform::Result<DiffAnswer>> compute_git_diff(fsys::path root, std::string path, bool staged,
                                                               platform::BlockingPool* pool, GitDiffLimits limits) {
  // 1.
  auto const start = Clock::now();
  // 2. Checked only; git is given the path as sent.
  if (!path.empty()) {
    PathCheckJob check{root, path};
    auto checked = co_await pool->run(std::move(check));
    if (!checked) co_return platform::fail(std::move(checked.error()));
  }
  // 3.
  std::string const pathspec = path.empty() ? std::string(".") : ":(literal)" + path;
  // 4.
  auto git = co_await resolve_git(*pool);
  if (!git) co_return platform::fail(std::move(git.error()));
  // One listing of filter drivers for the status, rename and diff runs.
  auto guard = co_await prepare_git_read(*git, root);
  if (!guard) co_return platform::fail(std::move(guard.error()));
  std::string const no_submodule_files(platform::git_read::kIgnoreSubmoduleWorkTrees);
  std::string const submodule_commits(platform::git_read::kSubmoduleAsCommits);
  std::vector<std::string> status_args = {"status", "--porcelain=v1", "-z", "--untracked-files=all",
                                          no_submodule_files, "--", pathspec};
  auto status = co_await run_git(*git, root, *guard, std::move(status_args), false);
  if (!status) co_return platform::fail(std::move(status.error()));
  if (!status->success) co_return unavailable_form();
  // 5.
  auto found = co_await discover_repository(*git, root, *pool);
  if (!found) co_return platform::fail(std::move(found.error()));
  if (!*found) co_return unavailable_form();
  std::string const prefix = std::move(**found);
  // 6. Paths stay git's bytes: a name that is not UTF-8 is read, matched and
  // handed back to git as itself, never as its lossy text, which may name
  // another file.
  auto const records = split_nul_records(status->out);
  std::vector<std::string> untracked;
  std::uint64_t overflow = 0;
  std::vector<std::string> renames;
  bool rename_pair = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string_view const record = records[i];
    if (record.size() < 4) continue;
    char const x = record[0];
    char const y = record[1];
    std::string const record_path(record.substr(3));
    if (x == '?' && y == '?') {
      auto local = strip_workspace_prefix(record_path, prefix);
      if (!local) continue;
      if (path.empty()) {
        if (untracked.size() < kUntrackedLimit) {
          untracked.push_back(std::move(*local));
        } else {
          ++overflow;
        }
      } else if (*local == path && untracked.size() < kUntrackedLimit) {
        untracked.push_back(std::move(*local));
      }
    } else if (x == 'R' || x == 'C' || y == 'R' || y == 'C') {
      if (i + 1 >= records.size()) continue;
      std::string const source(records[++i]);
      if (!staged) continue;
      auto new_path = strip_workspace_prefix(record_path, prefix);
      auto old_path = strip_workspace_prefix(source, prefix);
      if (!new_path || !old_path) continue;
      rename_pair = true;
      if (*new_path == path || *old_path == path) {
        renames.push_back(std::move(*old_path));
        renames.push_back(std::move(*new_path));
      }
    }
  }
  // 7. A short, optional look for a rename git's status did not pair up.
  if (staged && !path.empty() && !rename_pair) {
    bool added_or_deleted = false;
    for (auto record : records) {
      if (record.size() >= 2 && (record.front() == 'A' || record.front() == 'D')) added_or_deleted = true;
    }
    if (added_or_deleted) {
      std::vector<std::string> rename_args = {"diff", "--cached", "--name-status", "-z", "--find-renames",
                                              "--diff-filter=R", no_submodule_files, submodule_commits, "--", "."};
      auto detected = co_await run_git(*git, root, *guard, std::move(rename_args), true, limits.rename_look);
      if (detected && detected->success && !detected->truncated) {
        auto const groups = split_nul_records(detected->out);
        for (std::size_t i = 0; i < groups.size();) {
          std::string_view const kind = groups[i];
          bool const pair = kind.starts_with("R") || kind.starts_with("C");
          std::size_t const need = pair ? 3 : 2;
          if (i + need > groups.size()) break;
          if (pair) {
            auto old_path = strip_workspace_prefix(groups[i + 1], prefix);
            auto new_path = strip_workspace_prefix(groups[i + 2], prefix);
            if (old_path && new_path && (*old_path == path || *new_path == path)) {
              renames.push_back(std::move(*old_path));
              renames.push_back(std::move(*new_path));
            }
          }
          i += need;
        }
      }
    }
  }
  // 8.
  std::vector<std::string> diff_args = {"diff", "--no-ext-diff", "--no-textconv", "--no-color", no_submodule_files,
                                        submodule_commits};
  if (staged) diff_args.emplace_back("--cached");
  diff_args.emplace_back("--");
  diff_args.push_back(pathspec);
  for (auto const& rename : renames) {
    if (rename != path) diff_args.push_back(":(literal)" + rename);
  }
  // 9.
  auto diffed = co_await run_git(std::move(*git), root, std::move(*guard), std::move(diff_args), true);
  if (!diffed) co_return platform::fail(std::move(diffed.error()));
  if (diffed->truncated) {
    co_return DiffAnswer{{}, {Notice{"oversize", std::nullopt, path}}, std::string("oversize")};
  }
  if (!diffed->success) co_return platform::fail(workspace_error("git_failed"));
  // 10-12.
  DiffAnswer answer;
  answer.diff = platform::utf8_lossy(diffed->out);
  if (overflow > 0) answer.notices.push_back(Notice{"unavailable", overflow, ""});
  if (has_binary_line(answer.diff)) answer.notices.push_back(Notice{"binary", std::nullopt, path});
  // 13.
  if (!staged && !untracked.empty()) {
    UntrackedJob job{root, std::move(untracked), start + limits.whole, answer.notices.size(), answer.diff.size()};
    auto built = co_await pool->run(std::move(job));
    answer.diff += built.text;
    for (auto& notice : built.notices) answer.notices.push_back(std::move(notice));
  }
  co_return answer;
}

std::string overall_availability(DiffAnswer const& answer) {
  if (answer.availability) return *answer.availability;
  bool binary = false;
  bool oversize = false;
  bool unavailable = false;
  for (auto const& notice : answer.notices) {
    binary = binary || notice.availability == "binary";
    oversize = oversize || notice.availability == "oversize";
    unavailable = unavailable || notice.availability == "unavailable";
  }
  if (binary) return "binary";
  if (oversize) return "oversize";
  if (unavailable) return "unavailable";
  return "available";
}

}  // namespace

asio::awaitable<net::Response> git_diff_route(FileRouteContext context, net::Request& request, std::string path,
                                              bool staged) {
  auto root = co_await context.root(request);
  if (!root) co_return error_answer(root.error());
  co_return co_await git_diff_answer(std::move(*root), std::move(path), staged, *context.pool);
}

asio::awaitable<net::Response> git_diff_answer(fsys::path root, std::string path, bool staged,
                                               platform::BlockingPool& pool, GitDiffLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(limits.whole);
  // Losing the race drops the computation: its git child is killed with it.
  std::optional<platform::Result<DiffAnswer>> computed;
  auto computing = platform::result_into(
      compute_git_diff(std::move(root), std::move(path), staged, &pool, limits), computed);
  auto expired = platform::timer_done(timer);
  auto const won = co_await platform::race(std::move(computing), std::move(expired));
  if (won == 1) co_return error_answer(workspace_error("git_timeout"));
  auto& result = *computed;
  if (!result) co_return error_answer(result.error());
  json::array notices;
  for (auto const& notice : result->notices) {
    json::object item;
    item["availability"] = notice.availability;
    if (notice.count) item["count"] = *notice.count;
    item["path"] = platform::utf8_lossy(notice.path);
    notices.emplace_back(std::move(item));
  }
  json::object body;
  body["availability"] = overall_availability(*result);
  body["diff"] = std::move(result->diff);
  body["notices"] = std::move(notices);
  co_return net::json_response(200, json::value(std::move(body)));
}

}  // namespace workspace::host
