#include "agent/point/repairs.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>
#include <utility>
#include <vector>

#include "agent/point/store/artifact_file.hpp"
#include "agent/point/content/content_store.hpp"
#include "agent/point/content/history.hpp"
#include "agent/point/records/recovery.hpp"
#include "agent/point/store/store_paths.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/sqlite/transaction.hpp"

namespace agent::point {

namespace bj = boost::json;
namespace sql = platform::sqlite;
namespace pfs = platform::fs;
namespace stdfs = std::filesystem;
using platform::Error;
using platform::fail;
using platform::Result;

namespace {

struct ProviderDefault {
  std::string_view provider;
  std::string_view mode;
};

// In provider order.
constexpr std::array<ProviderDefault, 6> kPermissionDefaults{{
    {"codex", "workspace-write"},
    {"claude_code", "manual"},
    {"agy", "accept-edits"},
    {"trae", "default"},
    {"opencode", "auto"},
    {"workbuddy", "dontAsk"},
}};

constexpr std::array<std::string_view, 4> kOwnedFolders{"contents", "attachments", "journals", "artifacts"};

// A column value as text: ids are TEXT, but a row written from outside may
// hold another storage class.
std::string text_of(sql::Value const& value) {
  if (auto const* text = std::get_if<std::string>(&value)) return *text;
  if (auto const* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  return {};
}

bool nonempty_string(bj::object const& object, std::string_view key) {
  auto const* member = object.if_contains(key);
  return member != nullptr && member->is_string() && !member->get_string().empty();
}

bool is_string_member(bj::object const& object, std::string_view key) {
  auto const* member = object.if_contains(key);
  return member != nullptr && member->is_string();
}

// The presentation of an answer that the backfill may copy.
bool qualifies(bj::value const& response) {
  auto const* object = response.if_object();
  if (object == nullptr || !nonempty_string(*object, "source_run") || !nonempty_string(*object, "source_item")) {
    return false;
  }
  auto const* answers = object->if_contains("answers");
  if (answers == nullptr || !answers->is_array() || answers->get_array().empty()) return false;
  for (auto const& answer : answers->get_array()) {
    auto const* entry = answer.if_object();
    if (entry == nullptr || !is_string_member(*entry, "title") || !is_string_member(*entry, "answer")) return false;
  }
  return true;
}

Result<sql::Transaction> begin_write(sql::Database& db) {
  return sql::Transaction::begin(db, sql::TransactionKind::immediate);
}

// The text a failed deletion leaves in its row: the code, or the system's message.
std::string failure_text(Error const& error) {
  if (error.code == codes::kInvalidOwnedPath || error.code == codes::kOwnedPathEscape) return error.code;
  return error.details.empty() ? error.code : error.details;
}

// Plain components only, the first an owned folder. Returns that folder's name.
Result<std::string_view> check_owned_path(std::string_view path) {
  auto const invalid = [] { return fail(std::string(codes::kInvalidOwnedPath), 400); };
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return invalid();
  std::string_view first;
  std::size_t start = 0;
  for (;;) {
    std::size_t const slash = path.find('/', start);
    std::string_view const part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return invalid();
    if (start == 0) first = part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (auto owned : kOwnedFolders) {
    if (first == owned) return owned;
  }
  return invalid();
}

// Removes one pending file. Success also when it is already gone.
Result<void> remove_owned_file(stdfs::path const& canonical_agent, std::string_view path) {
  auto owned = check_owned_path(path);
  if (!owned) return fail(std::move(owned.error()));
  auto target = pfs::canonical(canonical_agent / path);
  if (!target) {
    if (platform::fs::is_not_found(target.error())) return {};
    return fail(std::move(target.error()));
  }
  // Inside the owned folder as named, not as it resolves: a link on the way
  // (the owned folder itself included) that leads out of it removes nothing.
  if (!lies_within(*target, canonical_agent / *owned)) {
    return fail(std::string(codes::kOwnedPathEscape), 403, "resolves outside " + std::string(*owned));
  }
  if (::unlink(target->c_str()) != 0) {
    int const err = errno;
    if (err == ENOENT) return {};
    return fail(pfs::errno_error(err, "remove " + target->string()));
  }
  return {};
}

constexpr std::string_view kContentPrefix = "contents/";

}  // namespace

Result<void> repair_permission_defaults(PointStore& store) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  for (auto const& entry : kPermissionDefaults) {
    if (auto updated = (*connection)
                           ->run("UPDATE sessions SET permission_mode=? WHERE provider=? AND permission_mode='native'",
                                 entry.mode, entry.provider);
        !updated) {
      return updated;
    }
  }
  return {};
}

Result<void> repair_question_responses(PointStore& store) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;
  // Another program writes this store too: a message whose content is not
  // JSON is passed over (json_extract would fail the whole statement, and
  // with it every start), named once in the log and left as it is.
  auto rows = db.query_all(
      "SELECT m.id,m.content_json,q.question_response,json_valid(m.content_json) IS 1 FROM queued_inputs q JOIN "
      "messages m ON m.run_id=q.run_id AND m.session_id=q.session_id JOIN run_inputs i ON i.run_id=m.run_id AND "
      "i.user_message_id=m.id WHERE q.question_response IS NOT NULL AND m.role='user' AND CASE WHEN "
      "json_valid(m.content_json) IS 1 THEN json_extract(m.content_json,'$.question_response') IS NULL ELSE 1 END");
  if (!rows) return fail(std::move(rows.error()));
  std::erase_if(*rows, [&store](sql::Row const& row) {
    auto const* readable = std::get_if<std::int64_t>(&row[3]);
    if (readable != nullptr && *readable != 0) return false;
    if (store.env.notice) store.env.notice("agent_repair_message_unreadable: " + text_of(row[0]));
    return true;
  });
  if (rows->empty()) return {};

  std::lock_guard gate(store.write_gate);
  auto tx = begin_write(db);
  if (!tx) return fail(std::move(tx.error()));
  for (auto const& row : *rows) {
    auto content = platform::json::parse(text_of(row[1]));
    auto response = platform::json::parse(text_of(row[2]));
    if (!content || !response || !qualifies(*response)) continue;
    // Content that is neither an object nor null is not the store's; leave it.
    if (content->is_null()) content->emplace_object();
    if (!content->is_object()) continue;
    response->get_object().erase("input_digest");
    content->get_object()["question_response"] = std::move(*response);
    if (auto updated = db.run("UPDATE messages SET content_json=? WHERE id=?", platform::json::write_sorted(*content),
                              row[0]);
        !updated) {
      return updated;
    }
  }
  return tx->commit();
}

Result<void> backfill_history(PointStore& store) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;
  auto done = db.query_value<std::int64_t>("SELECT value FROM history_state WHERE key='backfilled'");
  if (!done) return fail(std::move(done.error()));
  if (*done == 1) return {};

  auto runs = db.query_all("SELECT id FROM runs ORDER BY rowid");
  if (!runs) return fail(std::move(runs.error()));
  auto const& agent_dir = store.paths.agent_dir;
  for (auto const& run : *runs) {
    std::string const run_id = text_of(run[0]);
    std::lock_guard gate(store.write_gate);
    auto terminal = db.query_value<bool>(
        "SELECT status NOT IN ('starting','running','awaiting_approval','stopping') FROM runs WHERE id=?", run_id);
    if (!terminal) return fail(std::move(terminal.error()));
    auto tx = begin_write(db);
    if (!tx) return fail(std::move(tx.error()));
    if (auto finished = finalize_run_history(db, agent_dir, run_id, *terminal, store.env.now_millis()); !finished) {
      return finished;
    }
    auto events = db.query_all("SELECT event_id,payload_json FROM events WHERE run_id=? AND raw_artifact_id IS NULL",
                               run_id);
    if (!events) return fail(std::move(events.error()));
    for (auto const& event : *events) {
      auto payload = platform::json::parse(text_of(event[1]));
      if (!payload) return fail(platform::json::to_error(payload.error()));
      // Journaled by an earlier, interrupted pass.
      if (auto const* object = payload->if_object()) {
        if (auto const* journal = object->if_contains("_journal"); journal != nullptr && !journal->is_null()) continue;
      }
      auto ref = append_journal(agent_dir, run_id, *payload);
      if (!ref) return fail(std::move(ref.error()));
      if (auto updated = db.run("UPDATE events SET payload_json=?,raw_payload_json=NULL WHERE event_id=?", *ref,
                                event[0]);
          !updated) {
        return updated;
      }
    }
    if (auto committed = tx->commit(); !committed) return committed;
  }
  return db.run("UPDATE history_state SET value=1 WHERE key='backfilled'");
}

Result<void> merge_host_continue_turns(PointStore& store) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;
  std::lock_guard gate(store.write_gate);
  auto tx = begin_write(db);
  if (!tx) return fail(std::move(tx.error()));
  auto candidates = db.query_all(
      "SELECT r.id,r.turn_id,r.session_id,r.branch_id,r.rowid AS ordering FROM runs r JOIN run_inputs i ON "
      "i.run_id=r.id JOIN turns t ON t.id=r.turn_id WHERE t.kind='control' AND "
      "json_extract(i.prepared_input_json,'$.command.kind')='continue' AND "
      "json_extract(i.prepared_input_json,'$.command.source')='host' ORDER BY r.rowid");
  if (!candidates) return fail(std::move(candidates.error()));
  for (auto const& run : *candidates) {
    sql::Value const& turn = run[1];
    auto previous = db.query_optional(
        "SELECT turn_id,status FROM runs WHERE session_id=? AND branch_id=? AND rowid<? ORDER BY rowid DESC LIMIT 1",
        run[2], run[3], run[4]);
    if (!previous) return fail(std::move(previous.error()));
    if (!*previous) continue;
    sql::Value const& prior_turn = (**previous)[0];
    if (text_of((**previous)[1]) != "cancelled" || std::holds_alternative<std::nullptr_t>(prior_turn) ||
        prior_turn == turn) {
      continue;
    }
    auto lacking = db.query_value<std::int64_t>(
        "SELECT count(*) FROM branch_turns b WHERE b.turn_id=? AND NOT EXISTS(SELECT 1 FROM branch_turns p WHERE "
        "p.branch_id=b.branch_id AND p.turn_id=?)",
        turn, prior_turn);
    if (!lacking) return fail(std::move(lacking.error()));
    if (*lacking != 0) continue;
    auto branches = db.query_all("SELECT branch_id FROM branch_turns WHERE turn_id=?", turn);
    if (!branches) return fail(std::move(branches.error()));
    for (std::string_view statement :
         {"UPDATE runs SET turn_id=? WHERE turn_id=?", "UPDATE messages SET turn_id=? WHERE turn_id=?",
          "UPDATE search_documents SET turn_id=? WHERE turn_id=?",
          "UPDATE branches SET fork_turn_id=? WHERE fork_turn_id=?"}) {
      if (auto moved = db.run(statement, prior_turn, turn); !moved) return moved;
    }
    if (auto removed = db.run("DELETE FROM branch_turns WHERE turn_id=?", turn); !removed) return removed;
    for (auto const& branch : *branches) {
      // Negative first, then flipped: positions never collide on the
      // unique (branch_id, position) key while they are renumbered.
      auto turns = db.query_all("SELECT turn_id FROM branch_turns WHERE branch_id=? ORDER BY position", branch[0]);
      if (!turns) return fail(std::move(turns.error()));
      std::int64_t position = 0;
      for (auto const& entry : *turns) {
        ++position;
        if (auto placed = db.run("UPDATE branch_turns SET position=? WHERE branch_id=? AND turn_id=?", -position,
                                 branch[0], entry[0]);
            !placed) {
          return placed;
        }
      }
      if (auto flipped = db.run("UPDATE branch_turns SET position=-position WHERE branch_id=?", branch[0]); !flipped) {
        return flipped;
      }
    }
    if (auto raised = db.run("UPDATE history_state SET value=value+1 WHERE key='index_revision'"); !raised) {
      return raised;
    }
  }
  return tx->commit();
}

Result<void> check_artifacts(PointStore& store) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;
  auto ids = db.query_all("SELECT id FROM artifacts WHERE status='ready'");
  if (!ids) return fail(std::move(ids.error()));
  for (auto const& id : *ids) {
    auto row = db.query_optional("SELECT relative_path,sha256,size_bytes,status FROM artifacts WHERE id=?", id[0]);
    if (!row) return fail(std::move(row.error()));
    if (!*row || text_of((**row)[3]) != "ready") continue;
    auto const* size = std::get_if<std::int64_t>(&(**row)[2]);
    auto loaded = load_artifact_file(store.paths.agent_dir, text_of((**row)[0]), text_of((**row)[1]),
                                     size == nullptr ? -1 : *size);
    if (loaded) continue;
    std::string_view const status = loaded.error().code == codes::kArtifactMissing ? "missing" : "corrupt";
    // The outcome is ignored: the open goes on whatever this update does.
    (void)db.run("UPDATE artifacts SET status=? WHERE id=?", status, id[0]);
  }
  return {};
}

Result<void> run_startup_repairs(PointStore& store) {
  for (auto repair : {repair_permission_defaults, repair_question_responses, backfill_history,
                      merge_host_continue_turns, check_artifacts}) {
    if (auto done = repair(store); !done) return done;
  }
  return {};
}

Result<void> sweep_deleted_files(PointStore& store) {
  std::unique_lock lifecycle(store.lifecycle_lock);
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;
  auto paths = db.query_all("SELECT path FROM deleted_files");
  if (!paths) return fail(std::move(paths.error()));
  auto agent = pfs::canonical(store.paths.agent_dir);
  if (!agent) return fail(std::move(agent.error()));

  for (auto const& row : *paths) {
    std::string const path = text_of(row[0]);
    bool const content = path.starts_with(kContentPrefix);
    std::string const object_id = content ? path.substr(kContentPrefix.size()) : std::string();
    if (content) {
      // A content object still named by a stored JSON text stays; only the
      // pending deletion is withdrawn.
      auto references = db.query_value<std::int64_t>(
          "SELECT count(*) FROM (SELECT content_json AS body FROM messages UNION ALL SELECT content_json FROM "
          "context_summaries UNION ALL SELECT prepared_input_json FROM run_inputs UNION ALL SELECT "
          "submitted_input_json FROM run_inputs UNION ALL SELECT prepared_input_json FROM recovery_attempts UNION "
          "ALL SELECT submitted_input_json FROM recovery_attempts) WHERE json_valid(body) AND "
          "json_extract(body,'$._content_ref')=?",
          object_id);
      if (!references) return fail(std::move(references.error()));
      if (*references >= 1) {
        if (auto dropped = db.run("DELETE FROM deleted_files WHERE path=?", row[0]); !dropped) return dropped;
        continue;
      }
    }
    if (auto removed = remove_owned_file(*agent, path); !removed) {
      if (auto noted = db.run("UPDATE deleted_files SET error=? WHERE path=?", failure_text(removed.error()), row[0]);
          !noted) {
        return noted;
      }
      continue;
    }
    if (content) {
      if (auto dropped = db.run("DELETE FROM content_objects WHERE id=?", object_id); !dropped) return dropped;
    }
    if (auto dropped = db.run("DELETE FROM deleted_files WHERE path=?", row[0]); !dropped) return dropped;
  }
  return {};
}

StartupHooks startup_hooks() {
  StartupHooks hooks;
  hooks.startup_repairs = run_startup_repairs;
  hooks.recover_unfinished_runs = recover_unfinished_runs;
  hooks.sweep_deleted_files = sweep_deleted_files;
  return hooks;
}

}  // namespace agent::point
