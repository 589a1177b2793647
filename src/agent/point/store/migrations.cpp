#include "agent/point/store/migrations.hpp"

#include <array>
#include <optional>
#include <variant>

#include "platform/crypto.hpp"
#include "platform/sqlite/transaction.hpp"

namespace agent::point {

using platform::fail;
using platform::Result;
namespace sql = platform::sqlite;

namespace {

// Frozen texts. Editing one byte of a released text makes every database that
// applied it refuse to open; a schema change is always a new version. The
// texts are this project's own: only what each version changes and its
// length in bytes were given, not the statements themselves. So a store
// written by another build of the same schema, whose texts differ, is
// refused at open by its checksums ("agent_schema_checksum_mismatch"), not
// taken for ours.
constexpr std::array<std::string_view, kKnownVersions> kTexts{
    // 1: the conversation core.
    R"sql(CREATE TABLE schema_migrations (
  version INTEGER PRIMARY KEY,
  checksum TEXT NOT NULL,
  applied_at INTEGER NOT NULL
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  provider TEXT NOT NULL,
  title TEXT NOT NULL,
  cwd TEXT NOT NULL,
  ordinal INTEGER NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX session_project ON sessions(project_id, updated_at);
CREATE TABLE provider_bindings (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  provider TEXT NOT NULL,
  native_session_id TEXT NOT NULL,
  metadata_json TEXT NOT NULL,
  schema_version INTEGER NOT NULL DEFAULT 1,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(id, session_id)
);
CREATE UNIQUE INDEX current_binding ON provider_bindings(session_id) WHERE status='active';
CREATE TABLE runs (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  binding_id TEXT,
  project_id TEXT NOT NULL,
  client_request_id TEXT NOT NULL,
  request_digest TEXT NOT NULL,
  model TEXT,
  cwd TEXT NOT NULL,
  status TEXT NOT NULL,
  error_json TEXT,
  process_ownership_json TEXT NOT NULL DEFAULT '{}',
  cleanup_status TEXT NOT NULL,
  cleanup_updated_at INTEGER NOT NULL,
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  last_seq INTEGER NOT NULL DEFAULT 0,
  UNIQUE(session_id, client_request_id),
  UNIQUE(id, session_id),
  FOREIGN KEY(binding_id, session_id) REFERENCES provider_bindings(id, session_id)
);
CREATE INDEX session_runs ON runs(session_id, started_at);
-- At most one run per project and per conversation that is live or whose
-- clean-up is unsettled.
CREATE UNIQUE INDEX active_project ON runs(project_id)
  WHERE status IN ('starting','running','awaiting_approval','stopping')
     OR cleanup_status IN ('pending','cleaning','unknown');
CREATE UNIQUE INDEX active_session ON runs(session_id)
  WHERE status IN ('starting','running','awaiting_approval','stopping')
     OR cleanup_status IN ('pending','cleaning','unknown');
CREATE TABLE messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  run_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  role TEXT NOT NULL,
  native_id TEXT,
  content_json TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE(session_id, ordinal),
  FOREIGN KEY(run_id, session_id) REFERENCES runs(id, session_id)
);
CREATE TABLE run_inputs (
  run_id TEXT PRIMARY KEY REFERENCES runs(id),
  user_message_id TEXT NOT NULL REFERENCES messages(id),
  policy_version TEXT NOT NULL,
  prepared_input_json TEXT NOT NULL,
  submitted_input_json TEXT,
  input_digest TEXT NOT NULL,
  delivery_state TEXT NOT NULL
);
-- Column order is relied on by positional inserts.
CREATE TABLE artifacts (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  run_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  relative_path TEXT NOT NULL UNIQUE,
  mime TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  FOREIGN KEY(run_id, session_id) REFERENCES runs(id, session_id)
);
CREATE TABLE events (
  event_id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  run_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  type TEXT NOT NULL,
  request_id TEXT,
  timestamp INTEGER NOT NULL,
  schema_version INTEGER NOT NULL DEFAULT 1,
  payload_json TEXT NOT NULL,
  raw_payload_json TEXT,
  raw_artifact_id TEXT REFERENCES artifacts(id),
  UNIQUE(run_id, seq),
  FOREIGN KEY(run_id, session_id) REFERENCES runs(id, session_id)
);
CREATE INDEX session_events ON events(session_id, event_id);
PRAGMA user_version=1;
)sql",
    // 2: rebuilding a lost native session.
    R"sql(ALTER TABLE sessions ADD COLUMN recovery_test INTEGER NOT NULL DEFAULT 0;
CREATE TABLE recovery_attempts (
  run_id TEXT PRIMARY KEY REFERENCES runs(id),
  old_binding_id TEXT REFERENCES provider_bindings(id),
  new_binding_id TEXT REFERENCES provider_bindings(id),
  reason TEXT NOT NULL,
  trigger_error_json TEXT NOT NULL DEFAULT '{"code":"native_session_missing","phase":"resume_unsubmitted","cleanup_confirmed":true}',
  status TEXT NOT NULL,
  source_event_id INTEGER NOT NULL,
  before_ordinal INTEGER NOT NULL,
  message_count INTEGER NOT NULL DEFAULT 0,
  policy_version TEXT NOT NULL DEFAULT 'transcript-rebuild-v1',
  prepared_input_json TEXT,
  submitted_input_json TEXT,
  input_digest TEXT,
  delivery_state TEXT NOT NULL DEFAULT 'prepared',
  error_json TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE recovery_retries (
  run_id TEXT PRIMARY KEY REFERENCES runs(id),
  source_run_id TEXT NOT NULL REFERENCES runs(id)
);
PRAGMA user_version=2;
)sql",
    // 3: provider switches.
    R"sql(ALTER TABLE sessions ADD COLUMN provider_revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN context_reason TEXT;
ALTER TABLE runs ADD COLUMN provider TEXT NOT NULL DEFAULT 'codex';
ALTER TABLE runs ADD COLUMN provider_revision INTEGER NOT NULL DEFAULT 0;
-- A run's provider is its binding's, else its conversation's.
UPDATE runs SET provider = COALESCE(
  (SELECT b.provider FROM provider_bindings b WHERE b.id = runs.binding_id),
  (SELECT s.provider FROM sessions s WHERE s.id = runs.session_id));
CREATE TABLE provider_switches (
  session_id TEXT NOT NULL REFERENCES sessions(id),
  revision INTEGER NOT NULL,
  from_provider TEXT NOT NULL,
  to_provider TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY(session_id, revision)
);
PRAGMA user_version=3;
)sql",
    // 4: workspaces.
    R"sql(ALTER TABLE sessions ADD COLUMN workspace_id TEXT;
ALTER TABLE sessions ADD COLUMN scope TEXT NOT NULL DEFAULT 'workspace';
ALTER TABLE runs ADD COLUMN workspace_id TEXT;
ALTER TABLE runs ADD COLUMN scope TEXT NOT NULL DEFAULT 'workspace';
CREATE INDEX session_workspace ON sessions(workspace_id, updated_at);
CREATE INDEX run_workspace ON runs(workspace_id, started_at);
PRAGMA user_version=4;
)sql",
    // 5: history navigation and search.
    R"sql(-- Branches and turns are the application's own identities; they never
-- depend on a provider's native ids. The search index keeps no copy of
-- message bodies: snippets are resolved through the content store.
CREATE TABLE branches (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  parent_id TEXT REFERENCES branches(id),
  fork_turn_id TEXT,
  created_at INTEGER NOT NULL
);
CREATE TABLE turns (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  ordinal INTEGER NOT NULL,
  kind TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE(session_id, ordinal)
);
CREATE TABLE branch_turns (
  branch_id TEXT NOT NULL REFERENCES branches(id),
  turn_id TEXT NOT NULL REFERENCES turns(id),
  position INTEGER NOT NULL,
  PRIMARY KEY(branch_id, turn_id),
  UNIQUE(branch_id, position)
);
CREATE TABLE content_objects (
  id TEXT PRIMARY KEY,
  size_bytes INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE VIRTUAL TABLE history_fts USING fts5(
  text, content='', contentless_delete=1, tokenize='trigram'
);
CREATE TABLE search_documents (
  id INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  message_id TEXT UNIQUE REFERENCES messages(id),
  turn_id TEXT REFERENCES turns(id),
  role TEXT NOT NULL,
  revision TEXT NOT NULL,
  preview TEXT NOT NULL DEFAULT ''
);
CREATE TABLE history_state (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
ALTER TABLE sessions ADD COLUMN active_branch_id TEXT REFERENCES branches(id);
ALTER TABLE runs ADD COLUMN turn_id TEXT REFERENCES turns(id);
ALTER TABLE runs ADD COLUMN branch_id TEXT REFERENCES branches(id);
ALTER TABLE messages ADD COLUMN turn_id TEXT REFERENCES turns(id);
CREATE INDEX history_messages ON messages(session_id, turn_id, ordinal);
CREATE INDEX turn_runs ON runs(turn_id);
CREATE INDEX search_session ON search_documents(session_id, turn_id);
CREATE TRIGGER session_history AFTER INSERT ON sessions
BEGIN
  INSERT INTO branches(id, session_id, parent_id, fork_turn_id, created_at)
    VALUES(NEW.id, NEW.id, NULL, NULL, NEW.created_at);
  UPDATE sessions SET active_branch_id = NEW.id WHERE id = NEW.id;
END;
INSERT INTO branches(id, session_id, parent_id, fork_turn_id, created_at)
  SELECT id, id, NULL, NULL, created_at FROM sessions;
UPDATE sessions SET active_branch_id = id;
INSERT INTO turns(id, session_id, ordinal, kind, created_at)
  SELECT m.id, m.session_id, m.ordinal,
         CASE WHEN m.role = 'command' THEN 'control' ELSE 'user' END, m.created_at
  FROM messages m
  WHERE m.id IN (SELECT user_message_id FROM run_inputs);
UPDATE runs SET
  turn_id = (SELECT i.user_message_id FROM run_inputs i WHERE i.run_id = runs.id),
  branch_id = session_id;
UPDATE messages SET turn_id = (SELECT r.turn_id FROM runs r WHERE r.id = messages.run_id);
INSERT INTO branch_turns(branch_id, turn_id, position)
  SELECT session_id, id, ROW_NUMBER() OVER (PARTITION BY session_id ORDER BY ordinal)
  FROM turns;
INSERT INTO history_state(key, value) VALUES('backfilled', 0), ('index_revision', 0);
PRAGMA user_version=5;
)sql",
    // 6: the conversation's model.
    R"sql(-- The conversation owns its selected model; native ids stay apart.
ALTER TABLE sessions ADD COLUMN model TEXT NOT NULL DEFAULT '';
PRAGMA user_version=6;
)sql",
    // 7: attachments.
    R"sql(CREATE TABLE attachments (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  filename TEXT NOT NULL,
  mime TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE message_attachments (
  message_id TEXT NOT NULL REFERENCES messages(id),
  attachment_id TEXT NOT NULL REFERENCES attachments(id),
  position INTEGER NOT NULL,
  PRIMARY KEY(message_id, attachment_id)
);
PRAGMA user_version=7;
)sql",
    // 8: permission modes.
    R"sql(-- Older codex conversations keep the read-only mode they ran with; new
-- conversations follow the native program's own policy.
ALTER TABLE sessions ADD COLUMN permission_mode TEXT NOT NULL DEFAULT 'native';
ALTER TABLE runs ADD COLUMN permission_mode TEXT NOT NULL DEFAULT 'native';
UPDATE sessions SET permission_mode = CASE provider
  WHEN 'codex' THEN 'read-only'
  WHEN 'claude_code' THEN 'dontAsk'
  WHEN 'workbuddy' THEN 'dontAsk'
  WHEN 'trae' THEN 'default'
  ELSE 'native' END;
UPDATE runs SET permission_mode = CASE provider
  WHEN 'codex' THEN 'read-only'
  WHEN 'claude_code' THEN 'dontAsk'
  WHEN 'workbuddy' THEN 'dontAsk'
  WHEN 'trae' THEN 'default'
  ELSE 'native' END;
PRAGMA user_version=8;
)sql",
    // 9: the input queue.
    R"sql(CREATE TABLE queued_inputs (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  ordinal INTEGER NOT NULL,
  revision INTEGER NOT NULL DEFAULT 0,
  provider_revision INTEGER NOT NULL,
  prompt TEXT NOT NULL,
  input_digest TEXT NOT NULL,
  attachments TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL DEFAULT 'queued',
  error TEXT,
  run_id TEXT
);
CREATE INDEX queued_inputs_pending ON queued_inputs(status, ordinal);
PRAGMA user_version=9;
)sql",
    // 10: archiving, pending deletions, workspace names.
    R"sql(-- A due file clean-up survives a crash after its metadata deletion has
-- committed; workspace names are snapshots of the IDE's catalogue.
ALTER TABLE sessions ADD COLUMN lifecycle TEXT NOT NULL DEFAULT 'active';
ALTER TABLE sessions ADD COLUMN archived_at INTEGER;
ALTER TABLE sessions ADD COLUMN lifecycle_revision INTEGER NOT NULL DEFAULT 0;
CREATE INDEX sessions_lifecycle ON sessions(lifecycle, archived_at);
CREATE TABLE deleted_files (
  path TEXT PRIMARY KEY,
  error TEXT
);
CREATE TABLE workspace_labels (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL
);
PRAGMA user_version=10;
)sql",
    // 11: hand-off summaries.
    R"sql(-- Derived summaries never become transcript messages or turns.
CREATE TABLE context_summaries (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  branch_id TEXT NOT NULL REFERENCES branches(id) ON DELETE CASCADE,
  covered_ordinal INTEGER NOT NULL,
  source_digest TEXT NOT NULL,
  content_json TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  policy_version TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY(session_id, branch_id, covered_ordinal)
);
PRAGMA user_version=11;
)sql",
    // 12: live permission switches.
    R"sql(-- The start-up selection stays in permission_mode, the last requested
-- target goes to permission_requested, and permission_effective is filled
-- only once the native program has confirmed the switch.
ALTER TABLE runs ADD COLUMN permission_requested TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN permission_effective TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN permission_revision INTEGER NOT NULL DEFAULT 0;
PRAGMA user_version=12;
)sql",
    // 13: workspace imports. Its shape is checked column by column by the
    // renumbering repair, and the version appears only in the last line.
    R"sql(CREATE TABLE workspace_imports (
  workspace_id TEXT PRIMARY KEY,
  imported_at INTEGER NOT NULL
);
INSERT INTO workspace_imports(workspace_id, imported_at)
  SELECT workspace_id, MIN(created_at) FROM sessions
  WHERE workspace_id IS NOT NULL AND workspace_id <> ''
  GROUP BY workspace_id;
PRAGMA user_version=13;
)sql",
    // 14: answers delivered through the queue.
    R"sql(-- The presentation of an answer survives the queue clearing its prompt.
ALTER TABLE queued_inputs ADD COLUMN question_response TEXT;
PRAGMA user_version=14;
)sql",
    // 15: known from a newer writer; checked, never applied here.
    R"sql(CREATE TABLE session_preferences (
  scope TEXT NOT NULL CHECK(scope IN ('unbound','workspace')),
  workspace_id TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  permission_mode TEXT NOT NULL,
  PRIMARY KEY(scope, workspace_id),
  CHECK((scope='unbound' AND workspace_id='') OR (scope='workspace' AND length(workspace_id)>0))
);
PRAGMA user_version=15;
)sql",
};

std::string select_checksum_sql(int version) {
  return "SELECT checksum FROM schema_migrations WHERE version=" + std::to_string(version);
}

// Compares the stored checksum of `version` with `expected`, byte for byte.
Result<void> check_recorded(sql::Database& db, int version, std::string const& expected) {
  auto stored = db.query_value<std::string>(select_checksum_sql(version));
  if (!stored) return fail(std::move(stored.error()));
  if (*stored != expected) {
    return fail(std::string(codes::kChecksumMismatch), 500,
                "schema_migrations row " + std::to_string(version) + " does not match");
  }
  return {};
}

Result<void> apply(sql::Database& db, int version, std::int64_t now_ms) {
  auto tx = sql::Transaction::begin(db, sql::TransactionKind::immediate);
  if (!tx) return fail(std::move(tx.error()));
  if (auto ran = db.exec(migration_text(version)); !ran) return fail(std::move(ran.error()));
  if (auto row = db.run("INSERT INTO schema_migrations VALUES(" + std::to_string(version) + ",?,?)",
                        migration_checksum(version), now_ms);
      !row) {
    return fail(std::move(row.error()));
  }
  return tx->commit();
}

// Text 13 as an earlier numbering shipped it, under version 12.
std::string old_numbering_text() {
  std::string text(migration_text(13));
  std::string_view const from = "user_version=13";
  std::string_view const to = "user_version=12";
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool is_text(sql::Value const& v, std::string_view s) {
  auto const* t = std::get_if<std::string>(&v);
  return t != nullptr && *t == s;
}
bool is_int(sql::Value const& v, std::int64_t n) {
  auto const* i = std::get_if<std::int64_t>(&v);
  return i != nullptr && *i == n;
}

// A database from the earlier numbering: its version 12 is today's 13. Gives
// true when the repair ran (the database is now at 13), false when the stored
// row is not the old text's and the normal checks should decide.
Result<bool> repair_renumbering(sql::Database& db, std::int64_t now_ms) {
  auto stored = db.query_value<std::string>(select_checksum_sql(12));
  if (!stored) return fail(std::move(stored.error()));
  if (*stored != platform::crypto::sha256_hex(old_numbering_text())) return false;

  auto tx = sql::Transaction::begin(db, sql::TransactionKind::immediate);
  if (!tx) return fail(std::move(tx.error()));
  auto shape = db.query_all(
      "SELECT name,type,[notnull],dflt_value,pk FROM pragma_table_info('workspace_imports') ORDER BY cid");
  if (!shape) return fail(std::move(shape.error()));
  auto permission_columns = db.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM pragma_table_info('runs') WHERE name IN "
      "('permission_requested','permission_effective','permission_revision')");
  if (!permission_columns) return fail(std::move(permission_columns.error()));
  auto const& rows = *shape;
  bool const expected_shape =
      rows.size() == 2 && rows[0].size() == 5 && rows[1].size() == 5 && is_text(rows[0][0], "workspace_id") &&
      is_text(rows[0][1], "TEXT") && is_int(rows[0][2], 0) &&
      std::holds_alternative<std::nullptr_t>(rows[0][3]) && is_int(rows[0][4], 1) &&
      is_text(rows[1][0], "imported_at") && is_text(rows[1][1], "INTEGER") && is_int(rows[1][2], 1) &&
      std::holds_alternative<std::nullptr_t>(rows[1][3]) && is_int(rows[1][4], 0);
  if (!expected_shape || *permission_columns != 0) {
    return fail(std::string(codes::kChecksumMismatch), 500, "earlier numbering with an unexpected shape");
  }
  if (auto ran = db.exec(migration_text(12)); !ran) return fail(std::move(ran.error()));
  if (auto moved = db.run("UPDATE schema_migrations SET version=13,checksum=? WHERE version=12",
                          migration_checksum(13));
      !moved) {
    return fail(std::move(moved.error()));
  }
  if (auto row = db.run("INSERT INTO schema_migrations VALUES(12,?,?)", migration_checksum(12), now_ms); !row) {
    return fail(std::move(row.error()));
  }
  if (auto set = db.exec("PRAGMA user_version=13;"); !set) return fail(std::move(set.error()));
  if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
  return true;
}

}  // namespace

std::string_view migration_text(int version) {
  if (version < 1 || version > kKnownVersions) return {};
  return kTexts[static_cast<std::size_t>(version - 1)];
}

std::string migration_checksum(int version) { return platform::crypto::sha256_hex(migration_text(version)); }

Result<void> run_migrations(sql::Database& db, std::int64_t now_ms) {
  auto read = db.user_version();
  if (!read) return fail(std::move(read.error()));
  std::int64_t v = *read;  // read once; not read again during the run
  if (v > kKnownVersions) {
    return fail(std::string(codes::kSchemaNewer), 500, "user_version " + std::to_string(v));
  }
  for (int n = 1; n <= kAppliedVersions; ++n) {
    if (n == 12 && v == 12) {
      auto repaired = repair_renumbering(db, now_ms);
      if (!repaired) return fail(std::move(repaired.error()));
      if (*repaired) v = 13;
    }
    // Version 1 is "recorded" whenever the database is not new, so a negative
    // version (never written here) must still show a matching row 1.
    bool const recorded = n == 1 ? v != 0 : v >= n;
    if (recorded) {
      if (auto checked = check_recorded(db, n, migration_checksum(n)); !checked) return checked;
    } else {
      if (auto applied = apply(db, n, now_ms); !applied) return applied;
    }
  }
  if (v == kKnownVersions) {
    if (auto checked = check_recorded(db, kKnownVersions, migration_checksum(kKnownVersions)); !checked) {
      return checked;
    }
  }
  return {};
}

Result<void> add_late_columns(sql::Database& db) {
  // A run's messages are looked up by run on every event append (turn
  // stamping, projection); without this index each lookup scans them all.
  if (auto indexed = db.exec("CREATE INDEX IF NOT EXISTS messages_run ON messages(run_id)"); !indexed) {
    return fail(std::move(indexed.error()));
  }
  // The history views look turns up by id across branches (the search's
  // branch of a document, a turn's latest run in the turn list and the
  // fork's boundary); without these each lookup scans every branch row or
  // every run.
  for (char const* index : {"CREATE INDEX IF NOT EXISTS branch_turns_turn ON branch_turns(turn_id)",
                            "CREATE INDEX IF NOT EXISTS runs_turn ON runs(turn_id)"}) {
    if (auto indexed = db.exec(index); !indexed) return fail(std::move(indexed.error()));
  }
  // Every append looks up the run's message by role and native id (or its
  // streaming one without), newest first, and each non-delta batch stamps
  // the run's messages that have no turn yet. `status` and `turn_id` sit
  // after `content_json` in the row: answered by the run index alone, each
  // lookup reads every message of the run whole, overflow pages included.
  for (char const* index :
       {"CREATE INDEX IF NOT EXISTS messages_run_lookup ON messages(run_id,role,native_id,ordinal,status)",
        "CREATE INDEX IF NOT EXISTS messages_run_turn ON messages(run_id,turn_id)"}) {
    if (auto indexed = db.exec(index); !indexed) return fail(std::move(indexed.error()));
  }
  for (std::string_view table : {std::string_view("sessions"), std::string_view("runs")}) {
    std::string const table_text(table);
    auto count = db.query_value<std::int64_t>("SELECT COUNT(*) FROM pragma_table_info('" + table_text +
                                              "') WHERE name='reasoning_effort'");
    if (!count) return fail(std::move(count.error()));
    if (*count == 0) {
      if (auto added = db.exec("ALTER TABLE " + table_text + " ADD COLUMN reasoning_effort TEXT NOT NULL DEFAULT ''");
          !added) {
        return fail(std::move(added.error()));
      }
    }
  }
  return {};
}

}  // namespace agent::point
