// One page of a session's stored transcript, newest part first: the session,
// up to 100 messages (oldest first) with their `presentation` objects, the
// newest event id of the session and its last 100 recovery attempts. The
// messages of the session's last run are left out until that run completed
// and its clean-up is confirmed (its events reach clients through the event
// stream meanwhile). Reads only; blocking.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "agent/point/store/point_store.hpp"
#include "platform/error.hpp"

namespace agent::point {

//! Messages of one page.
inline constexpr std::int64_t kHistoryPageSize = 100;
//! The page's message query: the session's messages on its active branch
//! below an ordinal, newest first, with their run's provider and status; the
//! messages of one run (NULL: none) left out. Bound: session id, the run left
//! out, the ordinal.
inline constexpr char const* kHistoryMessagesSql =
    "SELECT m.*,r.provider AS provider,r.status AS run_status FROM messages m LEFT JOIN runs r ON r.id=m.run_id "
    "WHERE m.session_id=?1 AND m.run_id!=COALESCE(?2,'') AND m.ordinal<?3 AND m.turn_id IN (SELECT bt.turn_id FROM "
    "branch_turns bt JOIN sessions s ON s.active_branch_id=bt.branch_id WHERE s.id=?1) ORDER BY m.ordinal DESC "
    "LIMIT 100";

//! A message text of at most this many characters is shown inline.
inline constexpr std::size_t kInlineTextScalars = 180;

//! The one-line summary of a message, from its role, its text and its
//! status (the event presentation's routines).
using MessageSummary =
    std::function<std::string(std::string_view role, std::string_view text, std::string_view status)>;

//! The page of `session_id` (active or archived, within the scope) with the
//! messages whose ordinal is below `before`, as one JSON value; members of
//! every object are written in byte order by the caller's serialiser.
//! Holds `lifecycle_lock` shared for the whole read and `write_gate` while it
//! queries. Errors: "session_not_found" (404); else the store's failure, a
//! stored JSON text that does not parse, or a content reference that fails.
platform::Result<boost::json::value> read_session_history(
    PointStore& store, std::string_view session_id, MessageSummary const& summary,
    std::int64_t before = std::numeric_limits<std::int64_t>::max());

}  // namespace agent::point
