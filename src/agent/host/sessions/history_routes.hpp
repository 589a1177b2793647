// The conversation history routes: the turn list and one turn, a message's
// full content, the fork of a branch, the history search, the storage
// statistics and the search index rebuild. History failures answer through
// `history_error_to_api_error`; the statistics and the rebuild answer a
// failure as 500 "point_storage_error".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/host/common/api_error.hpp"
#include "agent/host/common/state.hpp"
#include "agent/point/history/history_search.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

//! The turn routes' query; other keys are ignored.
struct TurnsQuery {
  std::optional<std::string> branch_id;
  std::optional<std::int64_t> before;
};
platform::Result<TurnsQuery> tag_invoke(platform::net::query_tag<TurnsQuery>, platform::net::QueryReader& reader);

//! The fork's body: all three members required, others refused.
struct Fork {
  std::string branch_id;
  std::string turn_id;
  std::int64_t expected_revision = 0;
};
platform::Result<Fork> tag_invoke(platform::json::decode_tag<Fork>, boost::json::value const& value);

//! The search's query; other keys are ignored. `projectId` is also read as
//! `workspace_id`; `projectId` wins when both are given.
struct SearchQuery {
  point::HistorySearch search;
  std::optional<std::string> workspace_id;
};
platform::Result<SearchQuery> tag_invoke(platform::net::query_tag<SearchQuery>, platform::net::QueryReader& reader);

//! A history failure as its answer, by its code: the not-found codes 404
//! "history_not_found"; "search_changed", "session_changed", "host_not_idle"
//! and "history_boundary_incomplete" 409 with that code; both delivery codes
//! 409 "delivery_uncertain"; the search's refusals 400
//! "invalid_search_scope_or_query"; anything else 500 "point_storage_error".
HostApiError history_error_to_api_error(platform::Error const& error);

platform::net::Handler list_turns_handler(std::shared_ptr<AgentHostState const> state, platform::BlockingPool& pool);
platform::net::Handler get_turn_handler(std::shared_ptr<AgentHostState const> state, platform::BlockingPool& pool);
platform::net::Handler message_content_handler(std::shared_ptr<AgentHostState const> state,
                                               platform::BlockingPool& pool);
platform::net::Handler create_branch_handler(std::shared_ptr<AgentHostState const> state,
                                             platform::BlockingPool& pool);
platform::net::Handler search_handler(std::shared_ptr<AgentHostState const> state, platform::BlockingPool& pool);
platform::net::Handler storage_stats_handler(std::shared_ptr<AgentHostState const> state,
                                             platform::BlockingPool& pool);
platform::net::Handler rebuild_search_handler(std::shared_ptr<AgentHostState const> state,
                                              platform::BlockingPool& pool);

}  // namespace agent::host
