// GET /api/sessions/{id}/history: one page of a session's stored transcript
// (see agent/point/history_page.hpp), written with the members of every
// object in byte order. Reads only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "agent/host/common/state.hpp"
#include "agent/point/history/history_page.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

//! The page's query: `before`, a signed 64-bit integer; other keys ignored.
struct HistoryQuery {
  std::optional<std::int64_t> before;
};

platform::Result<HistoryQuery> tag_invoke(platform::net::query_tag<HistoryQuery>, platform::net::QueryReader& reader);

//! 200 with the page; 404 "session_not_found"; a malformed query is the query
//! extractor's 400; any other failure 500 "point_storage_error".
platform::net::Handler session_history_handler(std::shared_ptr<AgentHostState const> state,
                                               platform::BlockingPool& pool, point::MessageSummary summary);

}  // namespace agent::host
