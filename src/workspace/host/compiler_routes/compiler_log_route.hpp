// GET "/api/v1/workspaces/{id}/compiler-log": a window pages through a
// project's compiler log. Every page holds whole UTF-8 characters; its cursor
// names the project, the log's generation and the byte offset after the page,
// so a window following the log learns when it was started over.
//
// The page is read on the blocking pool from a copy of the log's record,
// with the record's page lock held; its status changes and the kept read
// handle are applied afterwards on the state thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "workspace/core/compiler_log.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::host {

inline constexpr std::uint64_t kDefaultPageBytes = 262'144;
inline constexpr std::uint64_t kMaxPageBytes = 4'194'304;
inline constexpr std::size_t kMaxCursorChars = 1024;

struct CompilerLogCursor {
  std::string project_id;
  std::uint64_t generation = 0;
  std::uint64_t offset = 0;
  friend bool operator==(CompilerLogCursor const&, CompilerLogCursor const&) = default;
};

//! Compact {"projectId","generation","offset"} as base64url without padding.
std::string encode_compiler_log_cursor(CompilerLogCursor const& cursor);
//! A cursor text of 1 to 1024 characters, base64url without padding, of a
//! `CompilerLogCursor` as an object (no unknown or repeated member) or as a
//! three-element array; "invalid_cursor" otherwise.
platform::Result<CompilerLogCursor> decode_compiler_log_cursor(std::string_view text);

struct CompilerLogPage {
  std::string text;
  std::uint64_t next_offset = 0;
  bool has_more = false;
  bool reset = false;
  std::string cursor;
  friend bool operator==(CompilerLogPage const&, CompilerLogPage const&) = default;
};

//! {"text","nextOffset","hasMore","reset","cursor"}, in that order.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, CompilerLogPage const& page);

//! One page request with what it needs of the log's record.
struct PageRead {
  std::filesystem::path data_root;
  std::string project_id;
  std::optional<std::string> cursor;
  std::uint64_t after_offset = 0;
  //! Already lowered to the maximum.
  std::uint64_t limit = kDefaultPageBytes;
  // The record as it was when the read began.
  bool started = false;
  std::uint64_t generation = 0;
  bool stale = false;
  protocol::CompilerLogStatus status = protocol::CompilerLogStatus::unavailable;
  std::shared_ptr<core::CompilerLogReader> reader;
};

//! What a page read leaves behind: the page or a code, the log's status
//! afterwards, and the read handle to keep (null: none).
struct PageOutcome {
  platform::Result<CompilerLogPage> page = CompilerLogPage{};
  protocol::CompilerLogStatus status = protocol::CompilerLogStatus::unavailable;
  std::shared_ptr<core::CompilerLogReader> reader;
};

//! Blocking: resolves the path, then reads one page (see the route).
PageOutcome read_compiler_log_page(PageRead read);

//! What a page request asks: the route's query, also an IDE tool's arguments.
struct CompilerLogPageQuery {
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> after_offset;
  std::optional<std::uint64_t> limit_bytes;
};

//! One page of the project's compiler log, as the route answers it, or
//! the route's code ("workspace_not_found", "compiler_log_unavailable",
//! "invalid_limit", "invalid_cursor", ...).
boost::asio::awaitable<platform::Result<CompilerLogPage>> compiler_log_page(std::shared_ptr<HostCore> host,
                                                                            platform::BlockingPool& pool,
                                                                            std::string project_id,
                                                                            CompilerLogPageQuery query);

//! The route's handler list.
std::vector<RouteHandler> compiler_log_route_handlers(std::shared_ptr<HostCore> const& host,
                                                      platform::BlockingPool& pool);

}  // namespace workspace::host
