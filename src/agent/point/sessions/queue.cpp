#include "agent/point/sessions/queue.hpp"

#include <boost/json/object.hpp>

#include <mutex>
#include <utility>

#include "agent/point/records/sessions.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/sqlite/transaction.hpp"

namespace agent::point {

namespace bj = boost::json;
namespace sql = platform::sqlite;
using platform::fail;
using platform::Result;

namespace {

std::unexpected<platform::Error> queue_item_changed() {
  return fail(std::string(queue_codes::kQueueItemChanged), 409, {});
}

bj::array queue_id_array(std::vector<std::string> const& ids) {
  bj::array out;
  out.reserve(ids.size());
  for (auto const& id : ids) out.emplace_back(id);
  return out;
}

//! Exactly one row changed by the last statement on `db`.
Result<void> one_row_changed(sql::Database& db) {
  if (db.changes() != 1) return queue_item_changed();
  return {};
}

//! The unsent items of active sessions in the store's scope (of one session
//! when `session_id` is given), oldest first; the columns are id, session_id,
//! revision, provider_revision, prompt, attachments, status, error.
Result<sql::Statement> prepare_unsent_items(sql::Database& db, PointStore const& store,
                                            std::optional<std::string_view> session_id) {
  auto statement = db.prepare_cached(
      "SELECT id,session_id,revision,provider_revision,prompt,attachments,status,error FROM queued_inputs WHERE "
      "status != 'sent' AND (? IS NULL OR session_id=?) AND session_id IN (SELECT id FROM sessions WHERE "
      "lifecycle='active' AND (project_id=? OR (scope='unbound' AND ? IS NULL) OR ?)) ORDER BY ordinal");
  if (!statement) return fail(std::move(statement.error()));
  // The store has no unbound filter of its own: the middle value is NULL.
  if (auto bound = statement->bind_all(session_id, session_id, store.project_id, nullptr, store.all_projects);
      !bound) {
    return fail(std::move(bound.error()));
  }
  return statement;
}

}  // namespace

std::string queued_input_digest(std::string_view prompt, std::vector<std::string> const& attachment_ids) {
  bj::array pair;
  pair.emplace_back(prompt);
  pair.emplace_back(queue_id_array(attachment_ids));
  return platform::crypto::sha256_hex(platform::json::write_sorted(bj::value(std::move(pair))));
}

Result<bj::array> list_queued_inputs(PointStore& store, std::optional<std::string_view> session_id) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto statement = prepare_unsent_items(**connection, store, session_id);
  if (!statement) return fail(std::move(statement.error()));
  bj::array items;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return fail(std::move(stepped.error()));
    if (*stepped == sql::Step::done) break;
    // Most items carry no attachments: no parse for those.
    bj::value attachments = bj::array();
    if (auto const text = statement->column_text(5); text != "[]") {
      auto parsed = platform::json::parse(text);
      if (!parsed) return fail(platform::json::to_error(parsed.error()));
      attachments = std::move(*parsed);
    }
    // Members in byte order of their names.
    bj::object item;
    item.reserve(8);
    item["attachments"] = std::move(attachments);
    item["error"] = statement->is_null(7) ? bj::value(nullptr) : bj::value(statement->column_text(7));
    item["id"] = statement->column_text(0);
    item["prompt"] = statement->column_text(4);
    item["provider_revision"] = statement->column_int64(3);
    item["revision"] = statement->column_int64(2);
    item["session_id"] = statement->column_text(1);
    item["status"] = statement->column_text(6);
    items.emplace_back(std::move(item));
  }
  return items;
}

Result<void> enqueue_input(PointStore& store, std::string_view id, std::string_view session_id,
                           std::int64_t provider_revision, std::string_view prompt,
                           std::vector<std::string> const& attachment_ids,
                           std::optional<bj::value> const& question_response) {
  std::lock_guard gate(store.write_gate);
  if (auto session = load_session_record(store, session_id); !session) return fail(std::move(session.error()));
  std::string const attachments = platform::json::write_sorted(bj::value(queue_id_array(attachment_ids)));
  std::string const digest = queued_input_digest(prompt, attachment_ids);

  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto& db = **connection;
  auto existing =
      db.query_optional("SELECT session_id,input_digest,question_response FROM queued_inputs WHERE id=?", id);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing) {
    auto const& row = **existing;
    auto const* stored_session = std::get_if<std::string>(&row[0]);
    auto const* stored_digest = std::get_if<std::string>(&row[1]);
    auto const* stored_response = std::get_if<std::string>(&row[2]);
    bool same = stored_session != nullptr && *stored_session == session_id && stored_digest != nullptr &&
                *stored_digest == digest;
    if (same && stored_response != nullptr && question_response) {
      auto parsed = platform::json::parse(*stored_response);
      if (!parsed) return fail(platform::json::to_error(parsed.error()));
      same = *parsed == *question_response;
    }
    if (!same) return fail(std::string(queue_codes::kRequestIdConflict), 409, {});
    return {};
  }
  std::optional<std::string> response_text;
  if (question_response) response_text = platform::json::write_sorted(*question_response);
  return db.run(
      "INSERT INTO queued_inputs(id,session_id,ordinal,provider_revision,prompt,attachments,input_digest,"
      "question_response) VALUES(?,?,(SELECT COALESCE(MAX(ordinal),0)+1 FROM queued_inputs),?,?,?,?,?)",
      id, session_id, provider_revision, prompt, attachments, digest, response_text);
}

Result<void> hold_queued_input(PointStore& store, std::string_view session_id, std::string_view item_id,
                               std::int64_t revision) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto& db = **connection;
  if (auto held = db.run(
          "UPDATE queued_inputs SET status='paused',error=CASE WHEN status='queued' OR error='editing' THEN "
          "'editing' ELSE error END,revision=revision+1 WHERE session_id=? AND id=? AND revision=? AND status IN "
          "('queued','paused') AND COALESCE(error,'') != 'steer_outcome_unknown'",
          session_id, item_id, revision);
      !held) {
    return held;
  }
  return one_row_changed(db);
}

Result<void> edit_or_remove_queued_input(PointStore& store, std::string_view session_id, std::string_view item_id,
                                         std::int64_t revision, std::optional<std::string_view> prompt) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto& db = **connection;
  if (!prompt) {
    if (auto removed = db.run(
            "DELETE FROM queued_inputs WHERE id=? AND session_id=? AND revision=? AND status IN ('queued','paused')",
            item_id, session_id, revision);
        !removed) {
      return removed;
    }
    return one_row_changed(db);
  }
  auto stored = db.query_optional("SELECT attachments FROM queued_inputs WHERE id=? AND session_id=?", item_id,
                                  session_id);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return queue_item_changed();
  auto const* text = std::get_if<std::string>(&(**stored)[0]);
  if (text == nullptr) return queue_item_changed();
  auto ids = platform::json::decode_text<std::vector<std::string>>(*text);
  if (!ids) return fail(std::move(ids.error()));
  if (auto edited = db.run(
          "UPDATE queued_inputs SET prompt=?,input_digest=?,status=CASE WHEN error='editing' THEN 'queued' ELSE "
          "status END,error=CASE WHEN error='editing' THEN NULL ELSE error END,revision=revision+1 WHERE id=? AND "
          "session_id=? AND revision=? AND status IN ('queued','paused') AND COALESCE(error,'') != "
          "'steer_outcome_unknown'",
          *prompt, queued_input_digest(*prompt, *ids), item_id, session_id, revision);
      !edited) {
    return edited;
  }
  return one_row_changed(db);
}

Result<void> resume_session_queue(PointStore& store, std::string_view session_id) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  return (*connection)
      ->run(
          "UPDATE queued_inputs SET status='queued',error=NULL,revision=revision+1 WHERE session_id=? AND "
          "status='paused' AND COALESCE(error,'') != 'steer_outcome_unknown'",
          session_id);
}

Result<void> set_queue_item_outcome(PointStore& store, std::string_view item_id, std::string_view status,
                                    std::optional<std::string_view> error, std::optional<std::string_view> run_id) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto& db = **connection;
  if (auto set = db.run("UPDATE queued_inputs SET status=?,error=?,run_id=?,revision=revision+1 WHERE id=?", status,
                        error, run_id, item_id);
      !set) {
    return set;
  }
  if (status != "sent") return {};
  return db.run("UPDATE queued_inputs SET prompt='',attachments='[]' WHERE id=? AND status='sent'", item_id);
}

Result<bool> mark_queue_item_dispatching(PointStore& store, std::string_view item_id, std::int64_t listed_revision) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto& db = **connection;
  if (auto marked = db.run(
          "UPDATE queued_inputs SET status='dispatching',revision=revision+1 WHERE id=? AND status='queued' AND "
          "revision=?",
          item_id, listed_revision);
      !marked) {
    return fail(std::move(marked.error()));
  }
  return db.changes() == 1;
}

Result<std::int64_t> requeue_stale_dispatching(PointStore& store,
                                               std::set<std::string, std::less<>> const& dispatching) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto& db = **connection;
  auto rows = db.query_all("SELECT id FROM queued_inputs WHERE status='dispatching'");
  if (!rows) return fail(std::move(rows.error()));
  std::int64_t requeued = 0;
  for (auto const& row : *rows) {
    auto const* id = std::get_if<std::string>(&row[0]);
    if (id == nullptr || dispatching.contains(*id)) continue;
    if (auto done = db.run(
            "UPDATE queued_inputs SET status='queued',revision=revision+1 WHERE id=? AND status='dispatching'", *id);
        !done) {
      return fail(std::move(done.error()));
    }
    requeued += db.changes();
  }
  return requeued;
}

Result<std::vector<QueueHead>> list_queue_heads(PointStore& store) {
  std::vector<QueueHead> heads;
  {
    auto connection = store.pool->acquire();
    if (!connection) return fail(std::move(connection.error()));
    auto statement = prepare_unsent_items(**connection, store, std::nullopt);
    if (!statement) return fail(std::move(statement.error()));
    std::set<std::string, std::less<>> seen;
    for (;;) {
      auto stepped = statement->step();
      if (!stepped) return fail(std::move(stepped.error()));
      if (*stepped == sql::Step::done) break;
      auto const session = statement->column_text(1);
      if (seen.find(session) != seen.end()) continue;
      seen.emplace(session);
      if (statement->column_text(6) != "queued") continue;
      QueueHead head;
      head.id = std::string(statement->column_text(0));
      head.session_id = std::string(session);
      head.revision = statement->column_int64(2);
      head.provider_revision = statement->column_int64(3);
      head.prompt = std::string(statement->column_text(4));
      if (auto ids = platform::json::decode_text<std::vector<std::string>>(statement->column_text(5))) {
        head.attachments = std::move(*ids);
      }
      head.status = "queued";
      heads.push_back(std::move(head));
    }
  }
  std::vector<std::string> sessions;
  sessions.reserve(heads.size());
  for (auto const& head : heads) sessions.push_back(head.session_id);
  auto workspaces = active_session_workspaces(store, sessions);
  if (!workspaces) return fail(std::move(workspaces.error()));
  std::vector<QueueHead> found;
  found.reserve(heads.size());
  for (auto& head : heads) {
    auto workspace = workspaces->find(head.session_id);
    if (workspace == workspaces->end()) continue;
    head.workspace_id = workspace->second;
    found.push_back(std::move(head));
  }
  return found;
}

Result<std::map<std::string, std::optional<std::string>, std::less<>>> active_session_workspaces(
    PointStore& store, std::vector<std::string> const& session_ids) {
  std::map<std::string, std::optional<std::string>, std::less<>> found;
  if (session_ids.empty()) return found;
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto statement = (*connection)->prepare_cached(
      "SELECT workspace_id FROM sessions WHERE id=? AND lifecycle='active' AND (project_id=? OR (scope='unbound' AND "
      "? IS NULL) OR ?)");
  if (!statement) return fail(std::move(statement.error()));
  for (auto const& id : session_ids) {
    if (auto bound = statement->bind_all(id, store.project_id, nullptr, store.all_projects); !bound) {
      return fail(std::move(bound.error()));
    }
    auto stepped = statement->step();
    if (!stepped) return fail(std::move(stepped.error()));
    if (*stepped == sql::Step::done) continue;
    std::optional<std::string> workspace;
    if (statement->column_type(0) == sql::ColumnType::text) workspace = std::string(statement->column_text(0));
    found.emplace(id, std::move(workspace));
  }
  return found;
}

Result<bool> probe_store(PointStore& store) {
  if (auto present = check_store_files(store); !present) return fail(std::move(present.error()));
  // Reads go on where writes fail (files made read-only, a write lock held
  // elsewhere), so the probe writes: a committed update that changes nothing.
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;
  auto tx = sql::Transaction::begin(db, sql::TransactionKind::immediate);
  if (!tx) return fail(std::move(tx.error()));
  if (auto written = db.run("UPDATE history_state SET value=value WHERE key='index_revision'"); !written) {
    return fail(std::move(written.error()));
  }
  if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
  return true;
}

}  // namespace agent::point
