// The session routes: GET /api/sessions (one page of the active sessions in
// scope, with a cursor that stays stable while sessions are created) and
// GET /api/sessions/{id} (one active session). Both read on one pooled
// connection on the blocking pool and change nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "agent/host/common/state.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

//! The list's query: after (default 0) and through; other keys are ignored.
struct SessionListQuery {
  std::int64_t after = 0;
  std::optional<std::int64_t> through;
};

platform::Result<SessionListQuery> tag_invoke(platform::net::query_tag<SessionListQuery>,
                                              platform::net::QueryReader& reader);

//! GET /api/sessions: 200 with the page; 400 "invalid_session_cursor"; a
//! malformed query is the query extractor's 400; any store failure 500
//! "point_storage_error".
platform::net::Handler list_sessions_handler(std::shared_ptr<AgentHostState const> state,
                                             platform::BlockingPool& pool);

//! GET /api/sessions/{id}: 200 with the session; 404 "session_not_found";
//! any store failure 500 "point_storage_error".
platform::net::Handler get_session_handler(std::shared_ptr<AgentHostState const> state, platform::BlockingPool& pool);

}  // namespace agent::host
