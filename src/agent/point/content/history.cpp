#include "agent/point/content/history.hpp"

#include <array>
#include <utility>
#include <vector>

#include "agent/protocol/text.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace agent::point {

namespace bj = boost::json;
namespace sql = platform::sqlite;
using platform::fail;
using platform::Result;

namespace {

std::string_view string_member(bj::value const& value, std::string_view key) {
  auto const* object = value.if_object();
  if (object == nullptr) return {};
  auto const* member = object->if_contains(key);
  if (member == nullptr || !member->is_string()) return {};
  return member->get_string();
}

bool is_indexed_role(std::string_view role) { return role == "user" || role == "assistant" || role == "tool"; }

bool always_moves(std::string_view role) { return role == "tool" || role == "reasoning" || role == "diagnostic"; }

Result<bj::value> parse_stored_json(std::string_view text) {
  auto parsed = platform::json::parse(text);
  if (!parsed) return fail(platform::json::to_error(parsed.error()));
  return std::move(*parsed);
}

struct MessageHistoryRow {
  std::string id;
  std::string session_id;
  std::string role;
  std::string content_json;
  std::optional<std::string> turn_id;
};

// All of the run's messages, read before any of them is changed.
Result<std::vector<MessageHistoryRow>> run_messages(sql::Database& db, std::string_view run_id) {
  auto statement = db.prepare_cached("SELECT * FROM messages WHERE run_id=?");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind_all(run_id); !bound) return fail(std::move(bound.error()));
  constexpr std::array<std::string_view, 5> kNames{"id", "session_id", "role", "content_json", "turn_id"};
  std::array<int, 5> index{-1, -1, -1, -1, -1};
  for (int c = 0; c < statement->column_count(); ++c) {
    for (std::size_t k = 0; k < kNames.size(); ++k) {
      if (statement->column_name(c) == kNames[k]) index[k] = c;
    }
  }
  for (std::size_t k = 0; k < kNames.size(); ++k) {
    if (index[k] < 0) {
      return fail(sql::layer_error(sql::codes::kError, "messages has no column " + std::string(kNames[k])));
    }
  }
  std::vector<MessageHistoryRow> rows;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return fail(std::move(stepped.error()));
    if (*stepped == sql::Step::done) return rows;
    rows.push_back(MessageHistoryRow{statement->column<std::string>(index[0]), statement->column<std::string>(index[1]),
                              statement->column<std::string>(index[2]), statement->column<std::string>(index[3]),
                              statement->column<std::optional<std::string>>(index[4])});
  }
}

struct InputColumn {
  std::string_view select;
  std::string_view update;
};

constexpr std::array<InputColumn, 4> kInputColumns{{
    {"SELECT prepared_input_json FROM run_inputs WHERE run_id=?",
     "UPDATE run_inputs SET prepared_input_json=? WHERE run_id=?"},
    {"SELECT submitted_input_json FROM run_inputs WHERE run_id=?",
     "UPDATE run_inputs SET submitted_input_json=? WHERE run_id=?"},
    {"SELECT prepared_input_json FROM recovery_attempts WHERE run_id=?",
     "UPDATE recovery_attempts SET prepared_input_json=? WHERE run_id=?"},
    {"SELECT submitted_input_json FROM recovery_attempts WHERE run_id=?",
     "UPDATE recovery_attempts SET submitted_input_json=? WHERE run_id=?"},
}};

Result<void> move_input_column(sql::Database& db, std::filesystem::path const& agent_dir, std::string_view run_id,
                               InputColumn const& column, std::int64_t now_ms) {
  auto row = db.query_optional(column.select, run_id);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return {};
  auto const* text = std::get_if<std::string>(&(**row)[0]);
  if (text == nullptr || text->size() <= kInlineContentBytes) return {};
  auto parsed = parse_stored_json(*text);
  if (!parsed) return fail(std::move(parsed.error()));
  if (holds_content_ref(*parsed)) return {};
  auto ref = put_content_object(agent_dir, db, *parsed, now_ms);
  if (!ref && ref.error().code == codes::kContentObjectTooLarge) return {};
  if (!ref) return fail(std::move(ref.error()));
  return db.run(column.update, platform::json::write_sorted(*ref), run_id);
}

}  // namespace

std::string indexed_text(std::string_view role, bj::value const& content) {
  if (role == "user" || role == "assistant") return std::string(string_member(content, "text"));
  if (role == "tool") {
    std::string text(protocol::text::first_scalars(string_member(content, "text"), kToolTextScalars));
    text += ' ';
    text += protocol::text::first_scalars(string_member(content, "output"), kToolOutputScalars);
    return text;
  }
  return {};
}

Result<void> upsert_search_document(sql::Database& db, std::string_view session_id, std::string_view role,
                                    std::string_view text, std::optional<std::string> const& message_id,
                                    std::optional<std::string> const& turn_id) {
  std::string const revision = platform::crypto::sha256_hex(text);
  std::string_view const preview = role == "tool" ? text : std::string_view{};
  auto existing =
      db.query_optional("SELECT id,revision FROM search_documents WHERE session_id=? AND message_id IS ?",
                        session_id, message_id);
  if (!existing) return fail(std::move(existing.error()));
  std::int64_t id = 0;
  if (*existing) {
    auto const* stored = std::get_if<std::string>(&(**existing)[1]);
    if (stored != nullptr && *stored == revision) return {};
    auto const* key = std::get_if<std::int64_t>(&(**existing)[0]);
    if (key == nullptr) return fail(sql::layer_error(sql::codes::kError, "search document id is not an integer"));
    id = *key;
    if (auto removed = db.run("DELETE FROM history_fts WHERE rowid=?", id); !removed) return removed;
    if (auto updated = db.run("UPDATE search_documents SET revision=?,preview=? WHERE id=?", revision, preview, id);
        !updated) {
      return updated;
    }
  } else {
    auto inserted = db.query_value<std::int64_t>(
        "INSERT INTO search_documents(session_id,message_id,turn_id,role,revision,preview) "
        "VALUES(?,?,?,?,?,?) RETURNING id",
        session_id, message_id, turn_id, role, revision, preview);
    if (!inserted) return fail(std::move(inserted.error()));
    id = *inserted;
  }
  if (auto indexed = db.run("INSERT INTO history_fts(rowid,text) VALUES(?,?)", id, text); !indexed) return indexed;
  return db.run("UPDATE history_state SET value=value+1 WHERE key='index_revision'");
}

Result<void> finalize_run_history(sql::Database& db, std::filesystem::path const& agent_dir, std::string_view run_id,
                                  bool finished, std::int64_t now_ms) {
  if (auto turned =
          db.run("UPDATE messages SET turn_id=(SELECT turn_id FROM runs WHERE id=?) WHERE run_id=? AND turn_id IS NULL",
                 run_id, run_id);
      !turned) {
    return turned;
  }

  auto messages = run_messages(db, run_id);
  if (!messages) return fail(std::move(messages.error()));
  // A streamed message can be many megabytes: each form of it (the row's
  // text, the parsed value, the stored object, the indexed text) is let go
  // as soon as the next one exists, so that no two copies of one message
  // are held beside each other longer than the step that needs both.
  for (auto& message : *messages) {
    auto stored = parse_stored_json(message.content_json);
    if (!stored) return fail(std::move(stored.error()));
    std::string().swap(message.content_json);
    bool const was_ref = holds_content_ref(*stored);
    auto resolved = resolve_content_ref(agent_dir, std::move(*stored));
    if (!resolved) return fail(std::move(resolved.error()));

    if (finished && !was_ref &&
        (always_moves(message.role) || platform::json::write_sorted(*resolved).size() > kInlineContentBytes)) {
      auto ref = put_content_object(agent_dir, db, *resolved, now_ms);
      // Too large to read back as an object: it stays in its row, which
      // every reader takes whole.
      if (!ref && ref.error().code != codes::kContentObjectTooLarge) return fail(std::move(ref.error()));
      if (ref) {
        if (auto updated = db.run("UPDATE messages SET content_json=? WHERE id=?",
                                  platform::json::write_sorted(*ref), message.id);
            !updated) {
          return updated;
        }
      }
    }

    // An unfinished run indexes only what the user wrote.
    if (is_indexed_role(message.role) && (finished || message.role == "user")) {
      std::string const text = indexed_text(message.role, *resolved);
      *resolved = nullptr;
      if (auto upserted = upsert_search_document(db, message.session_id, message.role, text, message.id,
                                                 message.turn_id);
          !upserted) {
        return upserted;
      }
    }
  }

  if (finished) {
    for (auto const& column : kInputColumns) {
      if (auto moved = move_input_column(db, agent_dir, run_id, column, now_ms); !moved) return moved;
    }
  }

  auto session = db.query_optional("SELECT s.id,s.title FROM sessions s JOIN runs r ON r.session_id=s.id WHERE r.id=?",
                                   run_id);
  if (!session) return fail(std::move(session.error()));
  if (*session) {
    auto const* id = std::get_if<std::string>(&(**session)[0]);
    auto const* title = std::get_if<std::string>(&(**session)[1]);
    if (id != nullptr) {
      if (auto upserted = upsert_search_document(db, *id, "title", title == nullptr ? std::string_view{} : *title,
                                                 std::nullopt, std::nullopt);
          !upserted) {
        return upserted;
      }
    }
  }
  return {};
}

}  // namespace agent::point
