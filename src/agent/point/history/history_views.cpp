#include "agent/point/history/history_views.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/point/content/content_store.hpp"
#include "agent/point/content/history.hpp"
#include "agent/point/records/projection.hpp"
#include "agent/point/records/session_settings.hpp"
#include "agent/point/store/text.hpp"
#include "agent/protocol/text.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/sqlite/transaction.hpp"

namespace agent::point {

using platform::fail;
using platform::Result;
namespace sql = platform::sqlite;
namespace bj = boost::json;

namespace {

std::unexpected<platform::Error> history_failure(std::string_view code, unsigned status = 404) {
  return fail(std::string(code), status, {});
}

std::string history_text(sql::Value const& value) {
  if (auto const* text = std::get_if<std::string>(&value)) return *text;
  return {};
}

std::optional<std::string> history_optional_text(sql::Value const& value) {
  if (auto const* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

std::int64_t history_integer(sql::Value const& value) {
  if (auto const* number = std::get_if<std::int64_t>(&value)) return *number;
  return 0;
}

bj::value text_or_null(sql::Value const& value) {
  if (auto const* text = std::get_if<std::string>(&value)) return bj::value(bj::string(*text));
  return nullptr;
}

//! Parsed stored JSON; text that does not parse is null.
bj::value parse_or_null(std::string_view text) {
  auto parsed = platform::json::parse(text);
  return parsed ? std::move(*parsed) : bj::value(nullptr);
}

//! The member `name` of an object value when it is a string.
std::optional<std::string_view> string_of(bj::value const& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  auto const* member = value.as_object().if_contains(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->get_string());
}

std::string cut_preview(std::string_view text) {
  return std::string(protocol::text::first_scalars(text, kTurnPreviewScalars));
}

//! Steps `statement` to its end and hands each row to `read` as `at`, which
//! gives the value of the column named so (every name read must be there).
template <class Read>
Result<void> each_row_by_name(sql::Statement& statement, Read read) {
  std::map<std::string, int, std::less<>> columns;
  for (int i = 0; i < statement.column_count(); ++i) columns.emplace(statement.column_name(i), i);
  auto const at = [&](std::string_view name) { return statement.column_value(columns.find(name)->second); };
  for (;;) {
    auto stepped = statement.step();
    if (!stepped) return fail(std::move(stepped.error()));
    if (*stepped == sql::Step::done) return {};
    read(at);
  }
}

Result<std::string> resolve_branch(sql::Database& db, std::string_view session_id,
                                   std::optional<std::string> const& branch_id, std::optional<std::string> active) {
  std::optional<std::string> branch = branch_id ? branch_id : std::move(active);
  if (!branch) return history_failure(history_codes::kBranchNotFound);
  auto exists = db.query_value<bool>("SELECT EXISTS(SELECT 1 FROM branches WHERE id=? AND session_id=?)", *branch,
                                     session_id);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return history_failure(history_codes::kBranchNotFound);
  return std::move(*branch);
}

struct TurnRow {
  std::string id;
  std::string kind;
  std::int64_t created_at = 0;
  std::int64_t position = 0;
  std::string content_json;
  std::optional<std::string> status;
};

struct TurnPreviews {
  std::string user;
  std::string assistant;
};

}  // namespace

Result<bj::value> list_turns(PointStore& store, std::string_view session_id,
                             std::optional<std::string> const& branch_id, std::int64_t before) {
  // Rows a live run's cache still holds text of come up to date first.
  if (auto wrote = write_lagging_rows(store, session_id); !wrote) return fail(std::move(wrote.error()));
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));

  std::string const session(session_id);
  auto head = db.query_optional("SELECT active_branch_id,provider_revision FROM sessions WHERE id=?", session);
  if (!head) return fail(std::move(head.error()));
  if (!*head) return history_failure(history_codes::kSessionNotFound);
  std::optional<std::string> const active = history_optional_text((**head)[0]);
  std::int64_t const revision = history_integer((**head)[1]);
  auto branch = resolve_branch(db, session, branch_id, active);
  if (!branch) return fail(std::move(branch.error()));

  std::vector<TurnRow> page;
  {
    auto statement = db.prepare(
        "SELECT t.*,b.position,m.content_json,(SELECT status FROM runs WHERE turn_id=t.id ORDER BY rowid DESC LIMIT 1) "
        "status FROM branch_turns b JOIN turns t ON t.id=b.turn_id LEFT JOIN messages m ON m.id=t.id WHERE "
        "b.branch_id=? AND b.position<? ORDER BY b.position DESC LIMIT 50");
    if (!statement) return fail(std::move(statement.error()));
    if (auto bound = statement->bind_all(*branch, before); !bound) return fail(std::move(bound.error()));
    auto read = each_row_by_name(*statement, [&](auto const& at) {
      TurnRow row;
      row.id = history_text(at("id"));
      row.kind = history_text(at("kind"));
      row.created_at = history_integer(at("created_at"));
      row.position = history_integer(at("position"));
      auto content = history_optional_text(at("content_json"));
      row.content_json = content ? *content : "{}";
      row.status = history_optional_text(at("status"));
      page.push_back(std::move(row));
    });
    if (!read) return fail(std::move(read.error()));
  }

  std::map<std::string, TurnPreviews, std::less<>> previews;
  if (!page.empty()) {
    std::string query = "SELECT turn_id,role,content_json FROM messages WHERE turn_id IN (";
    for (std::size_t i = 0; i < page.size(); ++i) query += i == 0 ? "?" : ", ?";
    query += ") ORDER BY ordinal";
    auto statement = db.prepare(query);
    if (!statement) return fail(std::move(statement.error()));
    for (std::size_t i = 0; i < page.size(); ++i) {
      if (auto bound = statement->bind(static_cast<int>(i + 1), page[i].id); !bound) {
        return fail(std::move(bound.error()));
      }
    }
    for (;;) {
      auto stepped = statement->step();
      if (!stepped) return fail(std::move(stepped.error()));
      if (*stepped == sql::Step::done) break;
      std::string const role(statement->column_text(1));
      if (role != "user" && role != "assistant") continue;
      bj::value const content = parse_or_null(statement->column_text(2));
      std::optional<std::string_view> text;
      for (auto name : {"preview", "text", "output"}) {
        if ((text = string_of(content, name))) break;
      }
      if (!text) continue;
      auto const trimmed = trim_unicode_space(*text);
      if (trimmed.empty()) continue;
      auto& entry = previews[std::string(statement->column_text(0))];
      if (role == "user") {
        if (entry.user.empty()) entry.user = cut_preview(trimmed);
      } else {
        entry.assistant = cut_preview(trimmed);
      }
    }
  }

  auto branches = db.query_all("SELECT id,parent_id,created_at FROM branches WHERE session_id=? ORDER BY created_at,id",
                               session);
  if (!branches) return fail(std::move(branches.error()));
  if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));

  bj::array turns;
  for (auto row = page.rbegin(); row != page.rend(); ++row) {
    bj::value const own = parse_or_null(row->content_json);
    std::string preview;
    if (auto text = string_of(own, "preview")) {
      preview = cut_preview(*text);
    } else if (auto text = string_of(own, "text")) {
      preview = cut_preview(*text);
    }
    auto const found = previews.find(row->id);
    bj::object turn;
    turn["assistant_preview"] = found == previews.end() ? std::string() : found->second.assistant;
    turn["created_at"] = row->created_at;
    turn["id"] = row->id;
    turn["kind"] = row->kind;
    turn["position"] = row->position;
    turn["preview"] = preview;
    turn["status"] = row->status ? bj::value(bj::string(*row->status)) : bj::value(nullptr);
    turn["user_preview"] = found == previews.end() ? std::string() : found->second.user;
    turns.push_back(std::move(turn));
  }
  bj::array branch_list;
  for (auto const& row : *branches) {
    bj::object item;
    item["created_at"] = history_integer(row[2]);
    item["id"] = history_text(row[0]);
    item["parent_id"] = text_or_null(row[1]);
    branch_list.push_back(std::move(item));
  }

  bj::object out;
  out["active_branch_id"] = active ? bj::value(bj::string(*active)) : bj::value(nullptr);
  out["before"] = static_cast<std::int64_t>(page.size()) == kTurnPageSize ? bj::value(page.back().position)
                                                                          : bj::value(nullptr);
  out["branch_id"] = *branch;
  out["branches"] = std::move(branch_list);
  out["revision"] = revision;
  out["session_id"] = session;
  out["turns"] = std::move(turns);
  return bj::value(std::move(out));
}

Result<bj::value> read_turn(PointStore& store, std::string_view session_id, std::string_view turn_id,
                            std::optional<std::string> const& branch_id) {
  if (auto wrote = write_lagging_rows(store, session_id); !wrote) return fail(std::move(wrote.error()));
  // Content files stay in place until every message is read.
  std::shared_lock reading(store.lifecycle_lock);
  struct MessageRow {
    std::string id;
    std::string role;
    std::string content_json;
    std::int64_t created_at = 0;
    bj::value provider;
    std::string run_id;
    bj::value run_status;
    std::string status;
    bj::value turn_id;
  };
  std::vector<MessageRow> rows;
  std::string branch;
  std::int64_t event_id = 0;
  {
    auto connection = store.pool->acquire();
    if (!connection) return fail(std::move(connection.error()));
    sql::Database& db = **connection;
    auto tx = sql::Transaction::begin(db);
    if (!tx) return fail(std::move(tx.error()));
    std::string const session(session_id);
    auto head = db.query_optional("SELECT active_branch_id FROM sessions WHERE id=?", session);
    if (!head) return fail(std::move(head.error()));
    if (!*head) return history_failure(history_codes::kSessionNotFound);
    auto resolved = resolve_branch(db, session, branch_id, history_optional_text((**head)[0]));
    if (!resolved) return fail(std::move(resolved.error()));
    branch = std::move(*resolved);
    auto on_branch = db.query_value<bool>("SELECT EXISTS(SELECT 1 FROM branch_turns WHERE branch_id=? AND turn_id=?)",
                                          branch, turn_id);
    if (!on_branch) return fail(std::move(on_branch.error()));
    if (!*on_branch) return history_failure(history_codes::kTurnNotFound);

    auto statement = db.prepare(
        "SELECT m.*,r.provider,r.status AS run_status FROM messages m JOIN runs r ON r.id=m.run_id WHERE "
        "m.session_id=? AND m.turn_id=? ORDER BY m.ordinal");
    if (!statement) return fail(std::move(statement.error()));
    if (auto bound = statement->bind_all(session, turn_id); !bound) return fail(std::move(bound.error()));
    auto read = each_row_by_name(*statement, [&](auto const& at) {
      MessageRow row;
      row.id = history_text(at("id"));
      row.role = history_text(at("role"));
      row.content_json = history_text(at("content_json"));
      row.created_at = history_integer(at("created_at"));
      row.provider = text_or_null(at("provider"));
      row.run_id = history_text(at("run_id"));
      row.run_status = text_or_null(at("run_status"));
      row.status = history_text(at("status"));
      row.turn_id = text_or_null(at("turn_id"));
      rows.push_back(std::move(row));
    });
    if (!read) return fail(std::move(read.error()));
    auto newest = db.query_value<std::int64_t>("SELECT COALESCE(MAX(event_id),0) FROM events WHERE session_id=?",
                                               session);
    if (!newest) return fail(std::move(newest.error()));
    event_id = *newest;
    if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
  }

  bj::array messages;
  for (auto& row : rows) {
    auto parsed = platform::json::parse(row.content_json);
    if (!parsed) return fail(platform::json::to_error(parsed.error()));
    bj::value preview = nullptr;
    if (parsed->is_object()) {
      if (auto const* member = parsed->as_object().if_contains("preview")) preview = *member;
    }
    bj::object message;
    bool const bulky = row.role == "tool" || row.role == "reasoning" || row.role == "diagnostic";
    if (bulky && is_content_ref(*parsed)) {
      // Left in the content store; the client fetches it when it opens it.
      auto const& stored = parsed->as_object();
      bj::object placeholder;
      auto const* blocks = stored.if_contains("blocks");
      placeholder["blocks"] = blocks != nullptr ? *blocks : bj::value(nullptr);
      placeholder["text"] = preview;
      message["content"] = std::move(placeholder);
      message["content_ref"] = stored.at("_content_ref");
    } else {
      auto resolved = resolve_content_ref(store.paths.agent_dir, std::move(*parsed));
      if (!resolved) return fail(std::move(resolved.error()));
      message["content"] = std::move(*resolved);
      message["content_ref"] = nullptr;
    }
    message["created_at"] = row.created_at;
    message["id"] = row.id;
    message["preview"] = std::move(preview);
    message["provider"] = std::move(row.provider);
    message["role"] = row.role;
    message["run_id"] = row.run_id;
    message["run_status"] = std::move(row.run_status);
    message["status"] = row.status;
    message["turn_id"] = std::move(row.turn_id);
    messages.push_back(std::move(message));
  }
  bj::object out;
  out["branch_id"] = branch;
  out["event_id"] = std::to_string(event_id);
  out["messages"] = std::move(messages);
  out["turn_id"] = std::string(turn_id);
  return bj::value(std::move(out));
}

Result<bj::value> read_message_content(PointStore& store, std::string_view session_id, std::string_view message_id) {
  if (auto wrote = write_lagging_rows(store, session_id); !wrote) return fail(std::move(wrote.error()));
  std::string content_json;
  {
    auto connection = store.pool->acquire();
    if (!connection) return fail(std::move(connection.error()));
    auto row = (*connection)->query_optional("SELECT content_json FROM messages WHERE id=? AND session_id=?",
                                             message_id, session_id);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return history_failure(history_codes::kMessageNotFound);
    content_json = history_text((**row)[0]);
  }
  auto parsed = platform::json::parse(content_json);
  if (!parsed) return fail(platform::json::to_error(parsed.error()));
  auto resolved = resolve_content_ref(store.paths.agent_dir, std::move(*parsed));
  if (!resolved) return fail(std::move(resolved.error()));
  bj::object out;
  out["content"] = std::move(*resolved);
  return bj::value(std::move(out));
}

Result<Session> fork_branch(PointStore& store, std::string_view session_id, std::string_view branch_id,
                            std::string_view turn_id, std::int64_t expected_revision) {
  std::lock_guard gate(store.write_gate);
  auto session = load_session_record(store, session_id);
  if (!session) return fail(std::move(session.error()));
  if (session->provider_revision != expected_revision) {
    return history_failure(session_codes::kSessionChanged, 409);
  }

  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;
  std::string const id(session_id);
  std::string const branch(branch_id);
  auto head = db.query_optional("SELECT active_branch_id,provider_revision FROM sessions WHERE id=?", id);
  if (!head) return fail(std::move(head.error()));
  if (!*head) return history_failure(history_codes::kSessionNotFound);
  auto exists =
      db.query_value<bool>("SELECT EXISTS(SELECT 1 FROM branches WHERE id=? AND session_id=?)", branch, id);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return history_failure(history_codes::kBranchNotFound);

  auto busy = session_has_busy_runs(store, db, session->projectId, session->id);
  if (!busy) return fail(std::move(busy.error()));
  if (*busy) return history_failure(session_codes::kHostNotIdle, 409);
  auto uncertain = recovery_delivery_uncertain(store, id);
  if (!uncertain) return fail(std::move(uncertain.error()));
  if (*uncertain) return history_failure(session_codes::kRecoveryDeliveryUncertain, 409);
  auto in_flight = db.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM runs r JOIN run_inputs i ON i.run_id=r.id WHERE r.session_id=? AND "
      "r.status!='completed' AND i.delivery_state IN ('sent','unknown'))",
      id);
  if (!in_flight) return fail(std::move(in_flight.error()));
  if (*in_flight) return history_failure(history_codes::kDeliveryUncertain, 409);

  auto position = db.query_optional("SELECT position FROM branch_turns WHERE branch_id=? AND turn_id=?", branch,
                                    turn_id);
  if (!position) return fail(std::move(position.error()));
  if (!*position) return history_failure(history_codes::kTurnNotFound);
  std::int64_t const p = history_integer((**position)[0]);
  auto incomplete = db.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM branch_turns bt WHERE bt.branch_id=? AND bt.position<=? AND (SELECT status FROM "
      "runs WHERE turn_id=bt.turn_id ORDER BY rowid DESC LIMIT 1)!='completed')",
      branch, p);
  if (!incomplete) return fail(std::move(incomplete.error()));
  if (*incomplete) return history_failure(history_codes::kHistoryBoundaryIncomplete, 409);

  std::string const fork_id = platform::crypto::uuid_v4();
  std::int64_t const now = store.env.now_millis();
  {
    auto tx = sql::Transaction::begin(db, sql::TransactionKind::immediate);
    if (!tx) return fail(std::move(tx.error()));
    if (auto made = db.run("INSERT INTO branches VALUES(?,?,?,?,?)", fork_id, id, branch, turn_id, now); !made) {
      return fail(std::move(made.error()));
    }
    if (auto copied = db.run(
            "INSERT INTO branch_turns SELECT ?,turn_id,position FROM branch_turns WHERE branch_id=? AND position<=?",
            fork_id, branch, p);
        !copied) {
      return fail(std::move(copied.error()));
    }
    if (auto superseded = db.run(
            "UPDATE provider_bindings SET status='superseded',updated_at=? WHERE session_id=? AND status IN "
            "('active','candidate','invalid')",
            now, id);
        !superseded) {
      return fail(std::move(superseded.error()));
    }
    if (auto raised = db.run("UPDATE history_state SET value=value+1 WHERE key='index_revision'"); !raised) {
      return fail(std::move(raised.error()));
    }
    if (auto moved = db.run(
            "UPDATE sessions SET active_branch_id=?,provider_revision=provider_revision+1,"
            "context_reason='history_branch',updated_at=? WHERE id=?",
            fork_id, now, id);
        !moved) {
      return fail(std::move(moved.error()));
    }
    if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
  }
  return load_session_record(store, session_id);
}

Result<bj::value> read_storage_stats(PointStore& store) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto one = [&](char const* query) -> Result<sql::Value> {
    auto row = (*connection)->query_one(query);
    if (!row) return fail(std::move(row.error()));
    return std::move((*row)[0]);
  };
  auto version = one("SELECT sqlite_version()");
  if (!version) return fail(std::move(version.error()));
  auto files = one("SELECT count(*) FROM content_objects");
  if (!files) return fail(std::move(files.error()));
  auto bytes = one("SELECT COALESCE(sum(size_bytes),0) FROM content_objects");
  if (!bytes) return fail(std::move(bytes.error()));
  auto documents = one("SELECT count(*) FROM search_documents");
  if (!documents) return fail(std::move(documents.error()));
  std::error_code ec;
  auto const db_bytes = std::filesystem::file_size(store.paths.database, ec);
  if (ec) return fail("io_error", 500, "database file: " + ec.message());

  bj::object out;
  out["content_bytes"] = history_integer(*bytes);
  out["content_files"] = history_integer(*files);
  out["db_bytes"] = static_cast<std::uint64_t>(db_bytes);
  out["fts"] = "fts5/trigram/contentless_delete";
  out["indexed_documents"] = history_integer(*documents);
  out["journal_retention"] = "retained; no automatic GC";
  out["sqlite_version"] = history_text(*version);
  out["storage"] = "sqlite_metadata_and_owned_content";
  return bj::value(std::move(out));
}

Result<void> rebuild_search_index(PointStore& store) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;
  auto tx = sql::Transaction::begin(db, sql::TransactionKind::immediate);
  if (!tx) return fail(std::move(tx.error()));
  for (char const* statement : {"UPDATE history_state SET value=value+1 WHERE key='index_revision'",
                                "DELETE FROM history_fts", "DELETE FROM search_documents"}) {
    if (auto done = db.run(statement); !done) return fail(std::move(done.error()));
  }
  auto runs = db.query_all("SELECT id,status FROM runs ORDER BY rowid");
  if (!runs) return fail(std::move(runs.error()));
  std::int64_t const now = store.env.now_millis();
  for (auto const& row : *runs) {
    std::string const status = history_text(row[1]);
    bool const live = status == "starting" || status == "running" || status == "awaiting_approval" ||
                      status == "stopping";
    if (auto finished = finalize_run_history(db, store.paths.agent_dir, history_text(row[0]), !live, now);
        !finished) {
      return fail(std::move(finished.error()));
    }
  }
  return tx->commit();
}

}  // namespace agent::point
