// Session records as the store reads them and the daemon serves them: the
// row reader, the one-session loader, the session list with its stable
// cursor, the identity test for re-read sessions, and the lookup that lets a
// repeated run request find its earlier run.
//
// Every read here carries the store's project scope clause; a session or run
// outside the scope is absent. Blocking, like the rest of the store.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/point/store/point_store.hpp"
#include "agent/point/records/run_events.hpp"
#include "platform/error.hpp"
#include "platform/sqlite/statement.hpp"

namespace agent::point {

namespace session_codes {
inline constexpr std::string_view kSessionNotFound = "session_not_found";
inline constexpr std::string_view kInvalidSessionCursor = "invalid_session_cursor";
inline constexpr std::string_view kRequestIdConflict = "request_id_conflict";
//! A sessions row whose column does not hold its type.
inline constexpr std::string_view kSessionRowUndecodable = "session_row_undecodable";
}  // namespace session_codes

//! One conversation, members in the order they are served.
struct Session {
  std::string lifecycle;
  std::int64_t lifecycle_revision = 0;
  std::int64_t provider_revision = 0;
  std::string active_branch_id;
  std::optional<std::string> context_reason;
  std::string provider;
  std::string model;
  std::string reasoning_effort;
  std::string permission_mode;
  std::string id;
  std::int64_t ordinal = 0;
  std::int64_t updated_at = 0;
  std::string title;
  bool recovery_test = false;
  //! ← native
  std::optional<std::string> native_thread_id;
  //! ← last_run
  std::optional<std::string> last_run_id;
  bool has_provider_context = false;
  //! ← workspace_id (never the scope key project_id)
  std::optional<std::string> projectId;
  std::optional<std::int64_t> workspace_imported_at;
  std::string scope;
  std::string cwd;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, Session const& session);

struct SessionPage {
  std::vector<Session> sessions;
  std::optional<std::int64_t> next_cursor;
  std::int64_t through = 0;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, SessionPage const& page);

//! Most sessions one page holds.
inline constexpr std::int64_t kSessionPageSize = 1000;

//! The `Session` of the current row of a sessions query that selects `s.*`
//! and the computed columns workspace_imported_at, has_provider_context,
//! native and last_run; reads the columns by name. A column of another type
//! is the error "session_row_undecodable" naming it.
platform::Result<Session> read_session_row(platform::sqlite::Statement const& row);

//! The active session `id` within the scope. Errors: "session_not_found"
//! (status 404) when no row qualifies; else the store's failure.
platform::Result<Session> load_session_record(PointStore& store, std::string_view id);

//! Whether the session's native binding was found invalid and none is
//! active any more (its native session cannot be resumed). Reads only.
platform::Result<bool> session_binding_invalid(PointStore& store, std::string_view session_id);

//! The session `id` within the scope, active or archived, on `db` (the
//! history page serves archived sessions too). Errors: "session_not_found"
//! (404), else the store's failure.
platform::Result<Session> load_session_for_history(PointStore const& store, platform::sqlite::Database& db,
                                                   std::string_view id);

//! One page of the active sessions within the scope, ordinal > `after` and
//! ≤ `through` (the current maximum when absent). Errors:
//! "invalid_session_cursor" (status 400) for after < 0 or through < after;
//! else the store's failure.
platform::Result<SessionPage> list_session_page(PointStore& store, std::int64_t after,
                                                std::optional<std::int64_t> through);

//! Whether two reads of one session are the same session: equal provider,
//! provider_revision, lifecycle_revision, scope, workspace id and cwd.
bool session_identity_unchanged(Session const& first, Session const& second);

//! The earlier run of a repeated request (same session and request id), if
//! any. Errors: "request_id_conflict" (status 409) when the earlier run was
//! asked with another prompt or other attachments; else the store's failure.
platform::Result<std::optional<RunRecord>> find_run_by_request_id(PointStore& store, std::string_view session_id,
                                                                  std::string_view request_id,
                                                                  std::string_view prompt,
                                                                  std::span<std::string const> attachment_ids);

}  // namespace agent::point
