#include "agent/point/sessions/lifecycle.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "agent/point/records/session_settings.hpp"
#include "platform/crypto.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/sqlite/transaction.hpp"

namespace agent::point {

using platform::fail;
using platform::Result;
namespace sql = platform::sqlite;
namespace bj = boost::json;

namespace {

constexpr char const* kLifecycleVisible = "(project_id=? OR (scope='unbound' AND ? IS NULL) OR ?)";

//! A run that is live or whose clean-up is not settled holds its sessions.
constexpr std::string_view kLifecycleBusyRun =
    "(status IN ('starting','running','awaiting_approval','stopping') OR cleanup_status IN "
    "('pending','cleaning','unknown'))";

//! Every content reference any stored JSON text holds, in the order SQLite
//! gives them.
constexpr char const* kLifecycleContentRefs =
    "SELECT DISTINCT json_extract(body,'$._content_ref') FROM (SELECT content_json AS body FROM messages UNION ALL "
    "SELECT content_json FROM context_summaries UNION ALL SELECT prepared_input_json FROM run_inputs UNION ALL SELECT "
    "submitted_input_json FROM run_inputs UNION ALL SELECT prepared_input_json FROM recovery_attempts UNION ALL SELECT "
    "submitted_input_json FROM recovery_attempts) WHERE json_valid(body) AND json_extract(body,'$._content_ref') IS "
    "NOT NULL";

//! The rows of one session, children before parents.
constexpr std::array<char const*, 21> kDeleteSessionRows{
    "DELETE FROM history_fts WHERE rowid IN (SELECT id FROM search_documents WHERE session_id=?)",
    "DELETE FROM search_documents WHERE session_id=?",
    "DELETE FROM message_attachments WHERE message_id IN (SELECT id FROM messages WHERE session_id=?)",
    "DELETE FROM recovery_retries WHERE run_id IN (SELECT id FROM runs WHERE session_id=?) OR source_run_id IN "
    "(SELECT id FROM runs WHERE session_id=?1)",
    "DELETE FROM recovery_attempts WHERE run_id IN (SELECT id FROM runs WHERE session_id=?)",
    "DELETE FROM run_inputs WHERE run_id IN (SELECT id FROM runs WHERE session_id=?)",
    "DELETE FROM events WHERE session_id=?",
    "DELETE FROM artifacts WHERE session_id=?",
    "DELETE FROM queued_inputs WHERE session_id=?",
    "DELETE FROM context_summaries WHERE session_id=?",
    "DELETE FROM messages WHERE session_id=?",
    "DELETE FROM attachments WHERE session_id=?",
    "DELETE FROM runs WHERE session_id=?",
    "DELETE FROM provider_bindings WHERE session_id=?",
    "DELETE FROM provider_switches WHERE session_id=?",
    "UPDATE sessions SET active_branch_id=NULL WHERE id=?",
    "DELETE FROM branch_turns WHERE branch_id IN (SELECT id FROM branches WHERE session_id=?)",
    "UPDATE branches SET parent_id=NULL WHERE session_id=?",
    "DELETE FROM branches WHERE session_id=?",
    "DELETE FROM turns WHERE session_id=?",
    "DELETE FROM sessions WHERE id=?",
};

std::unexpected<platform::Error> lifecycle_refusal(std::string_view code, unsigned status = 409) {
  return fail(std::string(code), status, {});
}

std::string lifecycle_text(sql::Value const& value) {
  if (auto const* text = std::get_if<std::string>(&value)) return *text;
  return {};
}

Result<std::vector<std::string>> lifecycle_texts(sql::Database& db, std::string_view query, std::string const& id) {
  auto rows = db.query_all(query, id);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (auto const& row : *rows) out.push_back(lifecycle_text(row[0]));
  return out;
}

Result<std::vector<std::string>> stored_content_references(sql::Database& db) {
  auto rows = db.query_all(kLifecycleContentRefs);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<std::string> out;
  for (auto const& row : *rows) {
    // A reference that is not text (a number, say) names no file.
    if (auto const* text = std::get_if<std::string>(&row[0])) out.push_back(*text);
  }
  return out;
}

Result<void> lifecycle_raise_index(sql::Database& db) {
  return db.run("UPDATE history_state SET value=value+1 WHERE key='index_revision'");
}

//! Whether a run whose `column` ("session_id" or "workspace_id") is `id`
//! holds its sessions.
Result<bool> lifecycle_runs_busy(sql::Database& db, std::string_view column, std::string const& id) {
  auto busy = db.query_value<std::int64_t>(
      "SELECT count(*) FROM runs WHERE " + std::string(column) + "=? AND " + std::string(kLifecycleBusyRun), id);
  if (!busy) return fail(std::move(busy.error()));
  return *busy > 0;
}

}  // namespace

Result<bool> set_session_lifecycle(PointStore& store, std::string_view id,
                                   std::optional<std::int64_t> expected_revision, bool archive) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;
  auto tx = sql::Transaction::begin(db, sql::TransactionKind::immediate);
  if (!tx) return fail(std::move(tx.error()));

  std::string const session(id);
  auto row = db.query_optional(std::string("SELECT lifecycle,lifecycle_revision FROM sessions WHERE id=? AND ") +
                                   kLifecycleVisible,
                               session, store.project_digest, store.project_id, store.all_projects);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return lifecycle_refusal(lifecycle_codes::kSessionMissing, 404);
  std::string const lifecycle = lifecycle_text((**row)[0]);
  auto const* revision = std::get_if<std::int64_t>(&(**row)[1]);
  if (revision == nullptr) return fail("session_row_undecodable", 500, "lifecycle_revision");
  if (expected_revision && *expected_revision != *revision) return lifecycle_refusal(lifecycle_codes::kSessionChanged);

  std::string_view const target = archive ? "archived" : "active";
  if (lifecycle == target) return false;

  auto busy = lifecycle_runs_busy(db, "session_id", session);
  if (!busy) return fail(std::move(busy.error()));
  if (*busy) return lifecycle_refusal(lifecycle_codes::kSessionBusy);
  if (!archive) {
    if (auto room = check_session_capacity(store, db); !room) return fail(std::move(room.error()));
  }
  if (auto paused = db.run(
          "UPDATE queued_inputs SET status='paused',revision=revision+1,error='session_archived' WHERE session_id=? "
          "AND status!='sent'",
          session);
      !paused) {
    return fail(std::move(paused.error()));
  }
  std::optional<std::int64_t> archived_at;
  if (archive) archived_at = store.env.now_millis();
  if (auto flipped = db.run(
          "UPDATE sessions SET lifecycle=?,archived_at=?,lifecycle_revision=lifecycle_revision+1 WHERE id=?", target,
          archived_at, session);
      !flipped) {
    return fail(std::move(flipped.error()));
  }
  if (auto raised = lifecycle_raise_index(db); !raised) return fail(std::move(raised.error()));
  if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
  return true;
}

Result<WorkspaceArchive> archive_workspace_sessions(PointStore& store, std::string const& workspace_id,
                                                    std::int64_t now_ms) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;
  auto tx = sql::Transaction::begin(db, sql::TransactionKind::immediate);
  if (!tx) return fail(std::move(tx.error()));

  auto busy = lifecycle_runs_busy(db, "workspace_id", workspace_id);
  if (!busy) return fail(std::move(busy.error()));
  if (*busy) return WorkspaceArchive{.busy = true};
  if (auto paused = db.run(
          "UPDATE queued_inputs SET status='paused',revision=revision+1 WHERE session_id IN "
          "(SELECT id FROM sessions WHERE workspace_id=?) AND status IN ('queued','dispatching')",
          workspace_id);
      !paused) {
    return fail(std::move(paused.error()));
  }
  if (auto archived = db.run(
          "UPDATE sessions SET lifecycle='archived',archived_at=?,lifecycle_revision=lifecycle_revision+1 "
          "WHERE workspace_id=? AND lifecycle='active'",
          now_ms, workspace_id);
      !archived) {
    return fail(std::move(archived.error()));
  }
  WorkspaceArchive out{.busy = false, .removed = db.changes()};
  if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
  return out;
}

Result<void> purge_sessions(sql::Database& db, std::span<std::string const> ids) {
  std::vector<std::string> paths;
  for (auto const& id : ids) {
    auto artifacts = lifecycle_texts(db, "SELECT relative_path FROM artifacts WHERE session_id=?", id);
    if (!artifacts) return fail(std::move(artifacts.error()));
    paths.insert(paths.end(), artifacts->begin(), artifacts->end());
    auto attachments = lifecycle_texts(db, "SELECT id FROM attachments WHERE session_id=?", id);
    if (!attachments) return fail(std::move(attachments.error()));
    for (auto const& attachment : *attachments) paths.push_back("attachments/" + attachment);
    auto runs = lifecycle_texts(db, "SELECT id FROM runs WHERE session_id=?", id);
    if (!runs) return fail(std::move(runs.error()));
    for (auto const& run : *runs) paths.push_back("journals/" + platform::crypto::sha256_hex(run));
  }

  auto before = stored_content_references(db);
  if (!before) return fail(std::move(before.error()));
  for (auto const& id : ids) {
    for (char const* statement : kDeleteSessionRows) {
      if (auto deleted = db.run(statement, id); !deleted) return fail(std::move(deleted.error()));
    }
  }
  auto after = stored_content_references(db);
  if (!after) return fail(std::move(after.error()));
  std::set<std::string, std::less<>> const still(after->begin(), after->end());
  for (auto const& reference : *before) {
    if (!still.contains(reference)) paths.push_back("contents/" + reference);
  }

  for (auto const& path : paths) {
    // A path queued before keeps its row and its last error.
    if (auto queued = db.run("INSERT OR IGNORE INTO deleted_files(path) VALUES(?)", path); !queued) {
      return fail(std::move(queued.error()));
    }
  }
  return lifecycle_raise_index(db);
}

Result<void> remove_archived_session(PointStore& store, std::string_view id, std::int64_t revision) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;
  auto tx = sql::Transaction::begin(db, sql::TransactionKind::immediate);
  if (!tx) return fail(std::move(tx.error()));

  std::string const session(id);
  auto found = db.query_value<std::int64_t>(
      std::string("SELECT count(*) FROM sessions WHERE id=? AND lifecycle='archived' AND lifecycle_revision=? AND ") +
          kLifecycleVisible,
      session, revision, store.project_digest, store.project_id, store.all_projects);
  if (!found) return fail(std::move(found.error()));
  // A missing session, an active one and a stale revision are not told apart.
  if (*found != 1) return lifecycle_refusal(lifecycle_codes::kSessionChangedOrUnavailable);
  auto busy = lifecycle_runs_busy(db, "session_id", session);
  if (!busy) return fail(std::move(busy.error()));
  if (*busy) return lifecycle_refusal(lifecycle_codes::kSessionBusy);
  std::array<std::string, 1> const ids{session};
  if (auto purged = purge_sessions(db, ids); !purged) return purged;
  return tx->commit();
}

Result<std::vector<std::string>> remove_archived_group(PointStore& store,
                                                       std::optional<std::string> const& workspace_id) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;
  auto tx = sql::Transaction::begin(db, sql::TransactionKind::immediate);
  if (!tx) return fail(std::move(tx.error()));

  Result<std::vector<sql::Row>> rows =
      workspace_id ? db.query_all(
                         "SELECT id FROM sessions WHERE lifecycle='archived' AND workspace_id=? AND (project_id=? OR ?)",
                         *workspace_id, store.project_digest, store.all_projects)
                   : db.query_all(
                         "SELECT id FROM sessions WHERE lifecycle='archived' AND (workspace_id IS NULL OR "
                         "workspace_id='') AND scope='unbound' AND (? IS NULL OR ?)",
                         store.project_id, store.all_projects);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (auto const& row : *rows) ids.push_back(lifecycle_text(row[0]));
  if (ids.empty()) return ids;
  for (auto const& id : ids) {
    auto busy = lifecycle_runs_busy(db, "session_id", id);
    if (!busy) return fail(std::move(busy.error()));
    if (*busy) return lifecycle_refusal(lifecycle_codes::kSessionBusy);
  }
  if (auto purged = purge_sessions(db, ids); !purged) return fail(std::move(purged.error()));
  if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
  return ids;
}

Result<std::int64_t> count_pending_file_cleanup(PointStore& store) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  return (*connection)->query_value<std::int64_t>("SELECT count(*) FROM deleted_files");
}

std::string archived_search_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '!' || c == '%' || c == '_') out += '!';
    out += c;
  }
  out += '%';
  return out;
}

Result<bj::value> list_archived_sessions(PointStore& store, std::string_view text, std::int64_t since,
                                         std::int64_t offset) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto statement = (*connection)->prepare(
      "SELECT s.*,COALESCE(w.name,'') AS workspace_name,(SELECT count(*) FROM sessions s2 WHERE "
      "s2.lifecycle='archived' AND COALESCE(s2.workspace_id,'')=COALESCE(s.workspace_id,'') AND (s2.project_id=? OR "
      "(s2.scope='unbound' AND ? IS NULL) OR ?)) AS group_total FROM sessions s LEFT JOIN workspace_labels w ON "
      "w.id=s.workspace_id WHERE lifecycle='archived' AND archived_at>=? AND (project_id=? OR (scope='unbound' AND ? "
      "IS NULL) OR ?) AND (title LIKE ? ESCAPE '!' OR cwd LIKE ? ESCAPE '!' OR COALESCE(workspace_id,'') LIKE ? ESCAPE "
      "'!' OR COALESCE(w.name,'') LIKE ? ESCAPE '!') ORDER BY archived_at DESC,s.id LIMIT 51 OFFSET ?");
  if (!statement) return fail(std::move(statement.error()));
  std::string const pattern = archived_search_pattern(text);
  if (auto bound = statement->bind_all(store.project_digest, store.project_id, store.all_projects, since,
                                       store.project_digest, store.project_id, store.all_projects, pattern, pattern,
                                       pattern, pattern, std::max<std::int64_t>(offset, 0));
      !bound) {
    return fail(std::move(bound.error()));
  }

  // Columns by name: `s.*` follows the table's shape, which migrations grow.
  std::map<std::string, int, std::less<>> columns;
  for (int i = 0; i < statement->column_count(); ++i) columns.emplace(statement->column_name(i), i);
  auto column = [&](std::string_view name) -> Result<int> {
    auto found = columns.find(name);
    if (found == columns.end()) return fail("session_row_undecodable", 500, std::string(name));
    return found->second;
  };
  auto value_of = [&](std::string_view name) -> Result<bj::value> {
    auto index = column(name);
    if (!index) return fail(std::move(index.error()));
    switch (statement->column_type(*index)) {
      case sql::ColumnType::null: return bj::value(nullptr);
      case sql::ColumnType::integer: return bj::value(statement->column_int64(*index));
      case sql::ColumnType::text: return bj::value(bj::string(statement->column_text(*index)));
      default: return fail("session_row_undecodable", 500, std::string(name));
    }
  };

  bj::array sessions;
  bool more = false;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return fail(std::move(stepped.error()));
    if (*stepped == sql::Step::done) break;
    if (static_cast<std::int64_t>(sessions.size()) == kArchivedPageSize) {
      more = true;
      break;
    }
    bj::object item;
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kMembers{{
        {"archived_at", "archived_at"},
        {"cwd", "cwd"},
        {"group_total", "group_total"},
        {"id", "id"},
        {"lifecycle_revision", "lifecycle_revision"},
        {"projectId", "workspace_id"},
        {"provider", "provider"},
        {"scope", "scope"},
        {"title", "title"},
        {"workspace_name", "workspace_name"},
    }};
    for (auto const& [member, name] : kMembers) {
      auto value = value_of(name);
      if (!value) return fail(std::move(value.error()));
      item[member] = std::move(*value);
    }
    sessions.push_back(std::move(item));
  }
  bj::object page;
  page["has_more"] = more;
  page["sessions"] = std::move(sessions);
  return bj::value(std::move(page));
}

}  // namespace agent::point
