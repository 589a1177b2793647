#include "workspace/host/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/net/extract.hpp"
#include "platform/startup.hpp"
#include "platform/utf8.hpp"
#include "workspace/core/workspace_paths.hpp"
#include "workspace/host/files/file_routes_common.hpp"
#include "workspace/host/files/git.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;
namespace json = boost::json;
namespace fsys = std::filesystem;
using core::workspace_error;
using platform::fs::EntryKind;
using platform::fs::UniqueFd;

bool is_skipped_name(std::string_view name) { return name == ".git" || name == "node_modules"; }

namespace {

//! The open error of a path from a request as the routes answer it: a link
//! out of the root is forbidden, anything else is `otherwise`.
platform::Error open_error(platform::Error const& error, std::string_view otherwise) {
  if (error.code == "path_outside_root") return workspace_error("path_forbidden");
  return workspace_error(otherwise);
}

struct OpenedFolder {
  UniqueFd fd;           //!< opened for reading
  std::string relative;  //!< canonical, from the root; empty for the root
};

//! Opens folder `query_path` beneath `root` for reading: "path_forbidden"
//! (lexically, or a link out of the root), "file_not_found" (the path does
//! not lead anywhere), "not_a_directory" (it leads to something else).
platform::Result<OpenedFolder> open_folder(fsys::path const& root, std::string_view query_path) {
  if (!core::is_plain_relative(query_path)) return platform::fail(workspace_error("path_forbidden"));
  auto opened = platform::fs::open_beneath(root, query_path, O_PATH);
  if (!opened) return platform::fail(open_error(opened.error(), "file_not_found"));
  struct stat st {};
  if (::fstat(opened->fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return platform::fail(workspace_error("not_a_directory"));
  }
  // The same folder, now readable: no path is looked up again.
  UniqueFd readable{::openat(opened->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!readable) return platform::fail(workspace_error("not_a_directory"));
  return OpenedFolder{std::move(readable), std::move(opened->relative)};
}

std::string_view kind_text(EntryKind kind) {
  switch (kind) {
    case EntryKind::directory: return "directory";
    case EntryKind::symlink: return "symlink";
    default: return "file";
  }
}

std::string join_query_path(std::string_view query_path, std::string_view name) {
  std::string out(query_path);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

}  // namespace

platform::Result<std::vector<ListEntry>> list_folder(fsys::path const& root, std::string_view query_path) {
  auto folder = open_folder(root, query_path);
  if (!folder) return platform::fail(std::move(folder.error()));
  auto stream = platform::fs::DirStream::open(std::move(folder->fd));
  if (!stream) return platform::fail(workspace_error("not_a_directory"));
  std::string const shown_path = platform::utf8_lossy(query_path);
  bool const query_not_utf8 = !platform::startup::is_valid_utf8(query_path);
  std::vector<ListEntry> entries;
  for (;;) {
    auto next = stream->next();
    if (!next) return platform::fail(workspace_error("file_read_failed"));
    if (!*next) break;
    std::string const raw_name((*next)->name);
    std::string name = platform::utf8_lossy(raw_name);
    if (is_skipped_name(name)) continue;
    bool const not_utf8 = query_not_utf8 || name != raw_name;
    if (entries.size() >= kListEntryLimit) return platform::fail(workspace_error("directory_too_large"));
    auto st = platform::fs::stat_at(stream->fd(), raw_name);
    if (!st) return platform::fail(workspace_error("file_read_failed"));
    ListEntry entry;
    entry.kind = kind_text(platform::fs::entry_kind_of(st->st_mode));
    entry.path = join_query_path(shown_path, name);
    entry.path_not_utf8 = not_utf8;
    entry.name = std::move(name);
    entry.size = static_cast<std::uint64_t>(st->st_size);
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](ListEntry const& a, ListEntry const& b) { return a.name < b.name; });
  return entries;
}

platform::Result<TextFile> read_text_file(fsys::path const& root, std::string_view query_path) {
  if (!core::is_plain_relative(query_path)) return platform::fail(workspace_error("path_forbidden"));
  auto opened = platform::fs::open_regular_beneath(root, query_path);
  // Anything but a regular file is refused as one too large to show.
  if (!opened && platform::fs::is_not_regular_file(opened.error())) return platform::fail(workspace_error("file_too_large"));
  if (!opened) return platform::fail(open_error(opened.error(), "file_not_found"));
  if (static_cast<std::uint64_t>(opened->st.st_size) > kReadLimit) return platform::fail(workspace_error("file_too_large"));
  auto content = platform::fs::read_fd(opened->fd.get(), kReadLimit);
  if (!content) {
    // The file grew past the limit after the size was looked at.
    if (platform::fs::is_file_too_large(content.error())) return platform::fail(workspace_error("file_too_large"));
    return platform::fail(workspace_error("file_read_failed"));
  }
  if (content->find('\0') != std::string::npos) return platform::fail(workspace_error("binary_file"));
  TextFile file;
  file.revision = platform::crypto::sha256_hex(*content);
  if (!platform::startup::is_valid_utf8(*content)) return platform::fail(workspace_error("binary_file"));
  file.text = std::move(*content);
  return file;
}

platform::Result<SearchOutcome> search_names(fsys::path const& root, std::string_view query_path,
                                             std::string const& needle) {
  auto start = open_folder(root, query_path);
  if (!start) return platform::fail(std::move(start.error()));

  // A pending folder: its name in an open parent, and its path from the root.
  struct Pending {
    std::shared_ptr<platform::fs::DirStream> parent;
    std::string name;
    std::string relative;
  };
  std::vector<Pending> stack;
  std::optional<UniqueFd> first{std::move(start->fd)};
  stack.push_back(Pending{nullptr, {}, std::move(start->relative)});

  SearchOutcome outcome;
  std::size_t visits = 0;
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    UniqueFd fd;
    if (first) {
      fd = std::move(*first);
      first.reset();
    } else {
      auto opened = platform::fs::open_dir_at(folder.parent->fd(), folder.name);
      if (!opened) {
        // It was a folder when it was pushed: a link now means someone swapped it.
        auto st = platform::fs::stat_at(folder.parent->fd(), folder.name);
        if (st && S_ISLNK(st->st_mode)) return platform::fail(workspace_error("path_forbidden"));
        if (platform::fs::is_not_found(opened.error())) return platform::fail(workspace_error("file_read_failed"));
        return platform::fail(workspace_error("not_a_directory"));
      }
      fd = std::move(*opened);
    }
    folder.parent.reset();
    auto stream = platform::fs::DirStream::open(std::move(fd));
    if (!stream) return platform::fail(workspace_error("not_a_directory"));
    auto shared = std::make_shared<platform::fs::DirStream>(std::move(*stream));
    for (;;) {
      auto next = shared->next();
      if (!next) return platform::fail(workspace_error("file_read_failed"));
      if (!*next) break;
      ++visits;
      if (visits > kSearchVisitLimit || outcome.entries.size() >= kSearchResultLimit) {
        outcome.truncated = true;
        stack.clear();
        break;
      }
      std::string_view const raw_name = (*next)->name;
      if (is_skipped_name(raw_name)) continue;
      EntryKind kind = (*next)->kind;
      if (kind == EntryKind::unknown) {
        auto st = platform::fs::stat_at(shared->fd(), std::string(raw_name));
        if (!st) return platform::fail(workspace_error("file_read_failed"));
        kind = platform::fs::entry_kind_of(st->st_mode);
      }
      if (kind == EntryKind::directory) {
        std::string relative = folder.relative.empty() ? std::string(raw_name) : folder.relative + "/" + std::string(raw_name);
        stack.push_back(Pending{shared, std::string(raw_name), std::move(relative)});
        continue;
      }
      if (kind != EntryKind::regular) continue;
      std::string name = platform::utf8_lossy(raw_name);
      if (platform::utf8_lower(name).find(needle) == std::string::npos) continue;
      std::string relative = folder.relative.empty() ? std::string(raw_name) : folder.relative + "/" + std::string(raw_name);
      std::string shown = platform::utf8_lossy(relative);
      bool const not_utf8 = shown != relative;
      outcome.entries.push_back(SearchResult{std::move(name), std::move(shown), not_utf8});
    }
  }
  std::stable_sort(outcome.entries.begin(), outcome.entries.end(),
                   [](SearchResult const& a, SearchResult const& b) { return a.path < b.path; });
  return outcome;
}

// ---- routes ---------------------------------------------------------------------

namespace {

struct PathQuery {
  std::string path;
  bool staged = false;
};

struct SearchQuery {
  std::string q;
  std::string path;
};

platform::Result<PathQuery> tag_invoke(net::query_tag<PathQuery>, net::QueryReader& reader) {
  PathQuery query;
  reader.optional("path", query.path).optional("staged", query.staged);
  return reader.finish(std::move(query));
}

platform::Result<SearchQuery> tag_invoke(net::query_tag<SearchQuery>, net::QueryReader& reader) {
  SearchQuery query;
  reader.required("q", query.q).optional("path", query.path);
  return reader.finish(std::move(query));
}

struct ListJob {
  fsys::path root;
  std::string path;
  platform::Result<std::vector<ListEntry>> operator()() const { return list_folder(root, path); }
};

struct ReadJob {
  fsys::path root;
  std::string path;
  platform::Result<TextFile> operator()() const { return read_text_file(root, path); }
};

struct SearchJob {
  fsys::path root;
  std::string path;
  std::string needle;
  platform::Result<SearchOutcome> operator()() const { return search_names(root, path, needle); }
};

asio::awaitable<net::Response> handle_file_list(FileRouteContext context, net::Request& request) {
  auto query = net::query<PathQuery>(request);
  if (!query) co_return net::rejection(query.error());
  auto root = co_await context.root(request);
  if (!root) co_return error_answer(root.error());
  ListJob job{std::move(*root), query->path};
  auto listed = co_await context.pool->run(std::move(job));
  if (!listed) co_return error_answer(listed.error());
  json::array entries;
  entries.reserve(listed->size());
  for (auto& entry : *listed) {
    json::object item;
    item["kind"] = entry.kind;
    item["name"] = std::move(entry.name);
    item["path"] = std::move(entry.path);
    item["pathNotUtf8"] = entry.path_not_utf8;
    item["size"] = entry.size;
    entries.emplace_back(std::move(item));
  }
  json::object body;
  body["entries"] = std::move(entries);
  co_return net::json_response(200, json::value(std::move(body)));
}

asio::awaitable<net::Response> handle_read(FileRouteContext context, net::Request& request) {
  auto query = net::query<PathQuery>(request);
  if (!query) co_return net::rejection(query.error());
  auto root = co_await context.root(request);
  if (!root) co_return error_answer(root.error());
  ReadJob job{std::move(*root), query->path};
  auto file = co_await context.pool->run(std::move(job));
  if (!file) co_return error_answer(file.error());
  json::object body;
  body["path"] = platform::utf8_lossy(query->path);
  body["revision"] = std::move(file->revision);
  body["text"] = std::move(file->text);
  co_return net::json_response(200, json::value(std::move(body)));
}

asio::awaitable<net::Response> handle_search(FileRouteContext context, net::Request& request) {
  auto query = net::query<SearchQuery>(request);
  if (!query) co_return net::rejection(query.error());
  if (query->q.empty() || query->q.size() > kSearchQueryLimit) co_return error_answer(workspace_error("invalid_search"));
  auto root = co_await context.root(request);
  if (!root) co_return error_answer(root.error());
  SearchJob job{std::move(*root), query->path, platform::utf8_lower(query->q)};
  auto found = co_await context.pool->run(std::move(job));
  if (!found) co_return error_answer(found.error());
  json::array entries;
  entries.reserve(found->entries.size());
  for (auto& result : found->entries) {
    json::object item;
    item["kind"] = "file";
    item["name"] = std::move(result.name);
    item["path"] = std::move(result.path);
    item["pathNotUtf8"] = result.path_not_utf8;
    entries.emplace_back(std::move(item));
  }
  json::object body;
  body["entries"] = std::move(entries);
  body["truncated"] = found->truncated;
  co_return net::json_response(200, json::value(std::move(body)));
}

asio::awaitable<net::Response> handle_diff(FileRouteContext context, net::Request& request) {
  auto query = net::query<PathQuery>(request);
  if (!query) co_return net::rejection(query.error());
  co_return co_await git_diff_route(std::move(context), request, std::move(query->path), query->staged);
}

}  // namespace

asio::awaitable<platform::Result<fsys::path>> FileRouteContext::root(net::Request const& request) const {
  std::string id(request.path_param("id").value_or(""));
  co_return co_await core::resolve_workspace_root(*host->workspaces, *pool, std::move(id));
}

std::vector<RouteHandler> file_route_handlers(std::shared_ptr<HostCore> const& host, platform::BlockingPool& pool) {
  std::weak_ptr<HostCore> const weak = host;
  platform::BlockingPool* const pool_ptr = &pool;
  auto with_context = [weak, pool_ptr](auto handle) {
    return with_host(weak, [pool_ptr, handle](std::shared_ptr<HostCore> strong, net::Request& request) {
      return handle(FileRouteContext{std::move(strong), pool_ptr}, request);
    });
  };
  return {
      {"GET", "/api/v1/workspaces/{id}/files", with_context(handle_file_list)},
      {"GET", "/api/v1/workspaces/{id}/files/read", with_context(handle_read)},
      {"GET", "/api/v1/workspaces/{id}/files/search", with_context(handle_search)},
      {"GET", "/api/v1/workspaces/{id}/git/status", with_context(git_status_route)},
      {"POST", "/api/v1/workspaces/{id}/git/stage", with_context(git_stage_route)},
      {"POST", "/api/v1/workspaces/{id}/git/unstage", with_context(git_unstage_route)},
      {"GET", "/api/v1/workspaces/{id}/git/diff", with_context(handle_diff)},
  };
}

}  // namespace workspace::host
