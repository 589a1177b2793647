// The history search: documents of active conversations found through the
// trigram index (texts of three characters or more) or a bounded scan, their
// texts read back (content references resolved) and matched, with snippets
// and offsets counted in characters of the stored text. Every request does a
// bounded amount of work and says where to go on. Blocking.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/point/store/point_store.hpp"
#include "platform/error.hpp"

namespace agent::point {

namespace search_codes {
inline constexpr std::string_view kInvalidSearch = "invalid_search";
inline constexpr std::string_view kSessionRequired = "session_required";
inline constexpr std::string_view kWorkspaceRequired = "workspace_required";
inline constexpr std::string_view kSearchChanged = "search_changed";
}  // namespace search_codes

//! Bounds of one search.
inline constexpr std::size_t kSearchTextScalars = 256;
inline constexpr std::int64_t kSearchFetchRows = 501;
inline constexpr std::int64_t kSearchScanRows = 500;
inline constexpr std::size_t kSearchResults = 50;
inline constexpr std::uint64_t kSearchScanBytes = 4194303;
inline constexpr std::uint64_t kSearchLargeContent = 4194304;
inline constexpr std::size_t kSnippetBefore = 48;
inline constexpr std::size_t kSnippetAfter = 96;

struct HistorySearch {
  std::string q;
  std::optional<std::string> scope;
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> branch_scope;
  std::optional<std::string> branch_id;
  bool only_user = false;
  bool tools = false;
  bool case_sensitive = false;
  std::int64_t after = 0;
  std::optional<std::int64_t> index_revision;
};

//! The first match of `needle` in `text` as character offsets [start, end)
//! of `text`: byte-exact when `case_sensitive`, else both lowered (the
//! needle as one string, with the final-sigma rule). An empty needle matches
//! at 0 with length 0; a needle that is not UTF-8 matches nothing.
struct SearchMatch {
  std::size_t start = 0;
  std::size_t end = 0;
};
std::optional<SearchMatch> find_search_match(std::string_view text, std::string_view needle, bool case_sensitive);

//! The search answer, or a failure: "invalid_search", "session_required",
//! "workspace_required", "session_not_found", "branch_not_found",
//! "search_changed", or the store's and the content store's failures. Holds
//! `lifecycle_lock` shared for the whole search.
platform::Result<boost::json::value> search_history(PointStore& store, HistorySearch const& query);

}  // namespace agent::point
