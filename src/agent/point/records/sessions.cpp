#include "agent/point/records/sessions.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <utility>

#include "agent/point/store/column_cell.hpp"
#include "agent/protocol/stored_event.hpp"

namespace agent::point {

namespace bj = boost::json;
namespace sql = platform::sqlite;
using platform::fail;
using platform::Result;

namespace {

// The four values every session read computes from other tables.
constexpr std::string_view kSessionColumns =
    "SELECT s.*, (SELECT imported_at FROM workspace_imports WHERE workspace_id=s.workspace_id) AS "
    "workspace_imported_at, (EXISTS(SELECT 1 FROM runs r LEFT JOIN run_inputs i ON i.run_id=r.id WHERE "
    "r.session_id=s.id AND (i.run_id IS NULL OR i.delivery_state!='prepared')) OR EXISTS(SELECT 1 FROM "
    "recovery_attempts a JOIN runs r ON r.id=a.run_id WHERE r.session_id=s.id AND a.delivery_state!='prepared') OR "
    "EXISTS(SELECT 1 FROM provider_bindings b WHERE b.session_id=s.id AND NOT EXISTS(SELECT 1 FROM runs r WHERE "
    "r.binding_id=b.id))) AS has_provider_context, (SELECT native_session_id FROM provider_bindings WHERE "
    "session_id=s.id AND provider=s.provider AND status='active') AS native, (SELECT r.id FROM runs r WHERE "
    "r.session_id=s.id AND EXISTS(SELECT 1 FROM branch_turns bt WHERE bt.branch_id=s.active_branch_id AND "
    "bt.turn_id=r.turn_id) ORDER BY r.rowid DESC LIMIT 1) AS last_run FROM sessions s ";

constexpr std::string_view kPageWhere =
    "WHERE lifecycle='active' AND (project_id=? OR (scope='unbound' AND ? IS NULL) OR ?) AND ordinal>? AND "
    "ordinal<=? ORDER BY ordinal LIMIT 1001";

constexpr std::string_view kOneWhere =
    "WHERE s.id=? AND lifecycle='active' AND (s.project_id=? OR (s.scope='unbound' AND ? IS NULL) OR ?)";

constexpr std::string_view kBoundQuery =
    "SELECT COALESCE(MAX(ordinal),0) FROM sessions WHERE lifecycle='active' AND (project_id=? OR (scope='unbound' "
    "AND ? IS NULL) OR ?)";

std::unexpected<platform::Error> session_column_error(std::string_view column) {
  return fail(std::string(session_codes::kSessionRowUndecodable), 500,
              "sessions." + std::string(column) + " does not decode");
}

std::unexpected<platform::Error> cursor_error(std::string details) {
  return fail(std::string(session_codes::kInvalidSessionCursor), 400, std::move(details));
}

// The store has no unbound filter of its own: the middle value is NULL.
template <class... Args>
Result<void> bind_with_scope(sql::Statement& statement, PointStore const& store, Args const&... leading) {
  return statement.bind_all(leading..., store.project_id, nullptr, store.all_projects);
}

bj::value optional_text(std::optional<std::string> const& value) {
  return value ? bj::value(*value) : bj::value(nullptr);
}

}  // namespace

void tag_invoke(bj::value_from_tag, bj::value& out, Session const& s) {
  bj::object object;
  object.reserve(21);
  object.emplace("lifecycle", s.lifecycle);
  object.emplace("lifecycle_revision", s.lifecycle_revision);
  object.emplace("provider_revision", s.provider_revision);
  object.emplace("active_branch_id", s.active_branch_id);
  object.emplace("context_reason", optional_text(s.context_reason));
  object.emplace("provider", s.provider);
  object.emplace("model", s.model);
  object.emplace("reasoning_effort", s.reasoning_effort);
  object.emplace("permission_mode", s.permission_mode);
  object.emplace("id", s.id);
  object.emplace("ordinal", s.ordinal);
  object.emplace("updated_at", s.updated_at);
  object.emplace("title", s.title);
  object.emplace("recovery_test", s.recovery_test);
  object.emplace("native_thread_id", optional_text(s.native_thread_id));
  object.emplace("last_run_id", optional_text(s.last_run_id));
  object.emplace("has_provider_context", s.has_provider_context);
  object.emplace("projectId", optional_text(s.projectId));
  object.emplace("workspace_imported_at",
                 s.workspace_imported_at ? bj::value(*s.workspace_imported_at) : bj::value(nullptr));
  object.emplace("scope", s.scope);
  object.emplace("cwd", s.cwd);
  out = std::move(object);
}

void tag_invoke(bj::value_from_tag, bj::value& out, SessionPage const& page) {
  bj::array sessions;
  sessions.reserve(page.sessions.size());
  for (auto const& session : page.sessions) sessions.push_back(bj::value_from(session));
  bj::object object;
  object.emplace("sessions", std::move(sessions));
  object.emplace("next_cursor", page.next_cursor ? bj::value(*page.next_cursor) : bj::value(nullptr));
  object.emplace("through", page.through);
  out = std::move(object);
}

namespace {

// Fills `session` in place: the list reads a thousand rows straight into the
// page's storage.
Result<void> read_session_into(sql::Statement const& row, Session& session) {
  bool have_id = false;
  for (int i = 0; i < row.column_count(); ++i) {
    std::string_view const name = row.column_name(i);
    ColumnCell const cell{row, i};
    bool ok = true;
    if (name == "lifecycle") ok = cell.text(session.lifecycle);
    else if (name == "lifecycle_revision") ok = cell.integer(session.lifecycle_revision);
    else if (name == "provider_revision") ok = cell.integer(session.provider_revision);
    else if (name == "active_branch_id") ok = cell.text(session.active_branch_id);
    else if (name == "context_reason") ok = cell.optional_text(session.context_reason);
    else if (name == "provider") ok = cell.text(session.provider);
    else if (name == "model") ok = cell.text(session.model);
    else if (name == "reasoning_effort") ok = cell.text(session.reasoning_effort);
    else if (name == "permission_mode") ok = cell.text(session.permission_mode);
    else if (name == "id") ok = have_id = cell.text(session.id);
    else if (name == "ordinal") ok = cell.integer(session.ordinal);
    else if (name == "updated_at") ok = cell.integer(session.updated_at);
    else if (name == "title") ok = cell.text(session.title);
    else if (name == "recovery_test") ok = cell.boolean(session.recovery_test);
    else if (name == "native") ok = cell.optional_text(session.native_thread_id);
    else if (name == "last_run") ok = cell.optional_text(session.last_run_id);
    else if (name == "has_provider_context") ok = cell.boolean(session.has_provider_context);
    else if (name == "workspace_id") ok = cell.optional_text(session.projectId);
    else if (name == "workspace_imported_at") ok = cell.optional_integer(session.workspace_imported_at);
    else if (name == "scope") ok = cell.text(session.scope);
    else if (name == "cwd") ok = cell.text(session.cwd);
    if (!ok) return session_column_error(name);
  }
  if (!have_id) return session_column_error("id");
  return {};
}

}  // namespace

Result<Session> read_session_row(sql::Statement const& row) {
  Session session;
  if (auto read = read_session_into(row, session); !read) return fail(std::move(read.error()));
  return session;
}

Result<Session> load_session_record(PointStore& store, std::string_view id) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto statement = (*connection)->prepare(std::string(kSessionColumns) + std::string(kOneWhere));
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = bind_with_scope(*statement, store, id); !bound) return fail(std::move(bound.error()));
  auto stepped = statement->step();
  if (!stepped) return fail(std::move(stepped.error()));
  if (*stepped == sql::Step::done) {
    return fail(std::string(session_codes::kSessionNotFound), 404, "session " + std::string(id));
  }
  return read_session_row(*statement);
}

Result<bool> session_binding_invalid(PointStore& store, std::string_view session_id) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto row = (*connection)->query_optional(
      "SELECT EXISTS(SELECT 1 FROM provider_bindings WHERE session_id=? AND status='invalid') AND NOT EXISTS(SELECT 1 "
      "FROM provider_bindings WHERE session_id=? AND status='active')",
      session_id, session_id);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return false;
  auto const* flag = std::get_if<std::int64_t>(&(**row)[0]);
  return flag != nullptr && *flag != 0;
}

Result<Session> load_session_for_history(PointStore const& store, sql::Database& db, std::string_view id) {
  auto statement = db.prepare_cached(
      std::string(kSessionColumns) +
      "WHERE s.id=? AND s.lifecycle IN ('active','archived') AND (s.project_id=? OR (s.scope='unbound' AND ? IS NULL) "
      "OR ?)");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = bind_with_scope(*statement, store, id); !bound) return fail(std::move(bound.error()));
  auto stepped = statement->step();
  if (!stepped) return fail(std::move(stepped.error()));
  if (*stepped == sql::Step::done) {
    return fail(std::string(session_codes::kSessionNotFound), 404, "session " + std::string(id));
  }
  return read_session_row(*statement);
}

Result<SessionPage> list_session_page(PointStore& store, std::int64_t after, std::optional<std::int64_t> through) {
  if (after < 0) return cursor_error("after is negative");
  if (through && *through < after) return cursor_error("through is below after");

  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;

  SessionPage page;
  if (through) {
    page.through = *through;
  } else {
    // A first page fixes the upper bound, so sessions created while the
    // client pages on never shift the pages.
    auto bound = db.query_value<std::int64_t>(kBoundQuery, store.project_id, nullptr, store.all_projects);
    if (!bound) return fail(std::move(bound.error()));
    page.through = *bound;
  }
  // Also an after beyond the current maximum on a first page.
  if (page.through < after) return cursor_error("after is beyond the listing");

  auto statement = db.prepare_cached(std::string(kSessionColumns) + std::string(kPageWhere));
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind_all(store.project_id, nullptr, store.all_projects, after, page.through); !bound) {
    return fail(std::move(bound.error()));
  }
  page.sessions.reserve(static_cast<std::size_t>(std::min(page.through - after, kSessionPageSize)));
  std::int64_t rows = 0;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return fail(std::move(stepped.error()));
    if (*stepped == sql::Step::done) break;
    ++rows;
    // The 1001st row only says that more follow.
    if (rows > kSessionPageSize) break;
    if (auto read = read_session_into(*statement, page.sessions.emplace_back()); !read) {
      return fail(std::move(read.error()));
    }
  }
  if (rows > kSessionPageSize) page.next_cursor = page.sessions.back().ordinal;
  return page;
}

bool session_identity_unchanged(Session const& first, Session const& second) {
  return first.provider == second.provider && first.provider_revision == second.provider_revision &&
         first.lifecycle_revision == second.lifecycle_revision && first.scope == second.scope &&
         first.projectId == second.projectId && first.cwd == second.cwd;
}

Result<std::optional<RunRecord>> find_run_by_request_id(PointStore& store, std::string_view session_id,
                                                        std::string_view request_id, std::string_view prompt,
                                                        std::span<std::string const> attachment_ids) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;
  auto row = db.query_optional(
      "SELECT id,request_digest FROM runs WHERE session_id=? AND client_request_id=? AND (project_id=? OR "
      "(scope='unbound' AND ? IS NULL) OR ?)",
      session_id, request_id, store.project_id, nullptr, store.all_projects);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<RunRecord>{};
  auto const* run_id = std::get_if<std::string>(&(**row)[0]);
  auto const* stored_digest = std::get_if<std::string>(&(**row)[1]);
  if (run_id == nullptr || stored_digest == nullptr) {
    return fail("sqlite_decode", 500, "runs.id or runs.request_digest does not decode");
  }
  if (protocol::request_digest(prompt, attachment_ids) != *stored_digest) {
    return fail(std::string(session_codes::kRequestIdConflict), 409, {});
  }
  auto run = read_run_record(store, db, *run_id);
  if (!run) return fail(std::move(run.error()));
  return std::optional<RunRecord>(std::move(*run));
}

}  // namespace agent::point
