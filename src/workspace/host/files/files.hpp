// The daemon's file module: list one folder, read one text file with its
// revision, and search file names below a folder of a workspace, plus the
// git routes (git.hpp). Every path from a request is checked lexically
// first and then opened from a descriptor of the workspace root, one
// component at a time without following links by the kernel, so the file
// that is checked is the file that is read; a link that leaves the root is
// refused. File-system work runs on the blocking pool, one folder, file or
// walk per job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::host {

struct HostCore;

inline constexpr std::size_t kListEntryLimit = 10'240;
inline constexpr std::size_t kReadLimit = 1'048'576;
inline constexpr std::size_t kSearchQueryLimit = 256;
inline constexpr std::size_t kSearchVisitLimit = 10'000;
inline constexpr std::size_t kSearchResultLimit = 200;

//! Names that listing and search pass over, compared exactly.
bool is_skipped_name(std::string_view name);

struct ListEntry {
  std::string kind;  //!< "directory", "symlink" or "file"
  std::string name;
  std::string path;
  //! The entry's real path is not UTF-8: `path` is its lossy text and may
  //! name nothing, or another file, so the entry cannot be opened by it.
  bool path_not_utf8 = false;
  std::uint64_t size = 0;
};

//! The entries of folder `query_path` (as sent) of the canonical `root`,
//! sorted by name. Codes: "path_forbidden", "file_not_found",
//! "not_a_directory", "directory_too_large", "file_read_failed". Blocking.
platform::Result<std::vector<ListEntry>> list_folder(std::filesystem::path const& root, std::string_view query_path);

struct TextFile {
  std::string revision;  //!< SHA-256 of the bytes, lower-case hex
  std::string text;
};

//! The text of file `query_path`. Codes: "path_forbidden", "file_not_found",
//! "file_read_failed", "file_too_large" (also for anything but a regular
//! file), "binary_file" (a zero byte or not UTF-8). Blocking.
platform::Result<TextFile> read_text_file(std::filesystem::path const& root, std::string_view query_path);

struct SearchResult {
  std::string name;
  std::string path;  //!< relative to the root
  bool path_not_utf8 = false;  //!< as in `ListEntry`
};

struct SearchOutcome {
  std::vector<SearchResult> entries;  //!< sorted by path
  bool truncated = false;
};

//! Regular files below folder `query_path` whose lower-cased name holds
//! `needle` (already lower-cased), depth first, at most 10,000 entries visited
//! and 200 results kept. Codes: "path_forbidden", "file_not_found",
//! "not_a_directory", "file_read_failed". Blocking.
platform::Result<SearchOutcome> search_names(std::filesystem::path const& root, std::string_view query_path,
                                             std::string const& needle);

//! The handlers of the seven file and git routes.
std::vector<RouteHandler> file_route_handlers(std::shared_ptr<HostCore> const& host, platform::BlockingPool& pool);

}  // namespace workspace::host
