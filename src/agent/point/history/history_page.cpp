#include "agent/point/history/history_page.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "agent/point/store/column_cell.hpp"
#include "agent/point/content/content_store.hpp"
#include "agent/point/records/projection.hpp"
#include "agent/point/records/sessions.hpp"
#include "agent/protocol/text.hpp"
#include "platform/json.hpp"

namespace agent::point {

namespace bj = boost::json;
namespace sql = platform::sqlite;
using platform::fail;
using platform::Result;

namespace {

struct MessageRow {
  std::string id;
  std::string run_id;
  std::optional<std::string> turn_id;
  std::int64_t ordinal = 0;
  std::string role;
  std::string content_json;
  std::string status;
  std::int64_t created_at = 0;
  std::optional<std::string> provider;
  std::optional<std::string> run_status;
};

std::unexpected<platform::Error> undecodable(std::string_view table, std::string_view column) {
  return fail("history_row_undecodable", 500, std::string(table) + "." + std::string(column) + " does not decode");
}

Result<MessageRow> read_message(sql::Statement const& row) {
  MessageRow m;
  for (int i = 0; i < row.column_count(); ++i) {
    std::string_view const name = row.column_name(i);
    ColumnCell const cell{row, i};
    bool ok = true;
    if (name == "id") ok = cell.text(m.id);
    else if (name == "run_id") ok = cell.text(m.run_id);
    else if (name == "turn_id") ok = cell.optional_text(m.turn_id);
    else if (name == "ordinal") ok = cell.integer(m.ordinal);
    else if (name == "role") ok = cell.text(m.role);
    else if (name == "content_json") ok = cell.text(m.content_json);
    else if (name == "status") ok = cell.text(m.status);
    else if (name == "created_at") ok = cell.integer(m.created_at);
    else if (name == "provider") ok = cell.optional_text(m.provider);
    else if (name == "run_status") ok = cell.optional_text(m.run_status);
    if (!ok) return undecodable("messages", name);
  }
  return m;
}

bj::value parsed_or_null(ColumnCell const& cell, Result<void>& fault) {
  if (cell.null()) return nullptr;
  std::string text;
  if (!cell.text(text)) {
    fault = undecodable("recovery_attempts", cell.row.column_name(cell.index));
    return nullptr;
  }
  auto parsed = platform::json::parse(text);
  if (!parsed) {
    fault = fail(platform::json::to_error(parsed.error()));
    return nullptr;
  }
  return std::move(*parsed);
}

//! One recovery attempt row (a.* and the run's provider_revision) as its
//! 14-member object.
Result<bj::object> read_recovery(sql::Statement const& row) {
  bj::object out;
  Result<void> fault;
  for (int i = 0; i < row.column_count() && fault; ++i) {
    std::string_view const name = row.column_name(i);
    ColumnCell const cell{row, i};
    bool ok = true;
    if (name == "provider_revision" || name == "before_ordinal" || name == "message_count") {
      std::int64_t n = 0;
      ok = cell.integer(n);
      out[name] = n;
    } else if (name == "source_event_id") {
      std::int64_t n = 0;
      ok = cell.integer(n);
      out[name] = std::to_string(n);
    } else if (name == "run_id" || name == "reason" || name == "status" || name == "policy_version" ||
               name == "delivery_state") {
      std::string text;
      ok = cell.text(text);
      out[name] = text;
    } else if (name == "old_binding_id" || name == "new_binding_id" || name == "input_digest") {
      std::optional<std::string> text;
      ok = cell.optional_text(text);
      out[name] = text ? bj::value(*text) : bj::value(nullptr);
    } else if (name == "trigger_error_json") {
      out["trigger_error"] = parsed_or_null(cell, fault);
    } else if (name == "error_json") {
      out["error"] = parsed_or_null(cell, fault);
    }
    if (!ok) return undecodable("recovery_attempts", name);
  }
  if (!fault) return fail(std::move(fault.error()));
  return out;
}

//! What the page's queries read, under the locks.
struct PageRows {
  Session session;
  std::vector<MessageRow> messages;  // newest first
  std::int64_t event_id = 0;
  bj::array recoveries;
};

Result<PageRows> query_page(PointStore& store, std::string_view session_id, std::int64_t before) {
  std::lock_guard append(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto& db = **connection;
  PageRows rows;
  auto session = load_session_for_history(store, db, session_id);
  if (!session) return fail(std::move(session.error()));
  rows.session = std::move(*session);

  std::optional<std::string> left_out;
  if (rows.session.last_run_id) {
    auto finished = db.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM runs WHERE id=? AND status='completed' AND cleanup_status='cleaned')",
        *rows.session.last_run_id);
    if (!finished) return fail(std::move(finished.error()));
    if (!*finished) left_out = rows.session.last_run_id;
  }

  auto messages = db.prepare_cached(kHistoryMessagesSql);
  if (!messages) return fail(std::move(messages.error()));
  if (auto bound = messages->bind_all(session_id, left_out, before); !bound) return fail(std::move(bound.error()));
  for (;;) {
    auto stepped = messages->step();
    if (!stepped) return fail(std::move(stepped.error()));
    if (*stepped == sql::Step::done) break;
    auto message = read_message(*messages);
    if (!message) return fail(std::move(message.error()));
    rows.messages.push_back(std::move(*message));
  }

  auto event_id = db.query_value<std::int64_t>("SELECT COALESCE(MAX(event_id),0) FROM events WHERE session_id=?",
                                               session_id);
  if (!event_id) return fail(std::move(event_id.error()));
  rows.event_id = *event_id;

  auto recoveries = db.prepare_cached(
      "SELECT a.*,r.provider_revision FROM recovery_attempts a JOIN runs r ON r.id=a.run_id WHERE r.session_id=? "
      "ORDER BY a.created_at DESC,a.rowid DESC LIMIT 100");
  if (!recoveries) return fail(std::move(recoveries.error()));
  if (auto bound = recoveries->bind_all(session_id); !bound) return fail(std::move(bound.error()));
  for (;;) {
    auto stepped = recoveries->step();
    if (!stepped) return fail(std::move(stepped.error()));
    if (*stepped == sql::Step::done) break;
    auto attempt = read_recovery(*recoveries);
    if (!attempt) return fail(std::move(attempt.error()));
    rows.recoveries.push_back(std::move(*attempt));
  }
  return rows;
}

std::string_view text_member(bj::value const& content, std::string_view key) {
  auto const* object = content.if_object();
  if (object == nullptr) return {};
  auto const* member = object->if_contains(key);
  if (member == nullptr || !member->is_string()) return {};
  return member->get_string();
}

bool has_text_member(bj::value const& content, std::string_view key) {
  auto const* object = content.if_object();
  if (object == nullptr) return false;
  auto const* member = object->if_contains(key);
  return member != nullptr && member->is_string();
}

//! The message's text: its content's "text", else its "output", else "".
std::string_view message_text(bj::value const& content) {
  if (has_text_member(content, "text")) return text_member(content, "text");
  return text_member(content, "output");
}

std::string group_of(MessageRow const& m) {
  if (m.turn_id && !m.turn_id->empty()) return *m.turn_id;
  return m.run_id;
}

}  // namespace

Result<bj::value> read_session_history(PointStore& store, std::string_view session_id, MessageSummary const& summary,
                                       std::int64_t before) {
  // Rows a live run's cache still holds text of come up to date first.
  if (auto wrote = write_lagging_rows(store, session_id); !wrote) return fail(std::move(wrote.error()));
  std::shared_lock history(store.lifecycle_lock);
  auto rows = query_page(store, session_id, before);
  if (!rows) return fail(std::move(rows.error()));

  std::vector<bj::value> contents;
  contents.reserve(rows->messages.size());
  for (auto const& m : rows->messages) {
    auto parsed = platform::json::parse(m.content_json);
    if (!parsed) return fail(platform::json::to_error(parsed.error()));
    auto resolved = resolve_content_ref(store.paths.agent_dir, std::move(*parsed));
    if (!resolved) return fail(std::move(resolved.error()));
    contents.push_back(std::move(*resolved));
  }

  // First pass, newest to oldest: an assistant message followed later in the
  // page by tool work of its run, and not that run's final answer, is a step
  // of the run's execution.
  std::set<std::string, std::less<>> tool_runs;
  std::set<std::string, std::less<>> steps;
  for (std::size_t i = 0; i < rows->messages.size(); ++i) {
    auto const& m = rows->messages[i];
    if (m.run_id.empty()) continue;
    if (m.role == "tool" || m.role == "file_changes") {
      tool_runs.insert(m.run_id);
    } else if (m.role == "assistant" && tool_runs.contains(m.run_id) &&
               !(has_text_member(contents[i], "phase") && text_member(contents[i], "phase") == "final_answer")) {
      steps.insert(m.id);
    }
  }

  // Second pass, oldest to newest.
  bj::array messages;
  messages.reserve(rows->messages.size());
  for (std::size_t k = rows->messages.size(); k-- > 0;) {
    auto const& m = rows->messages[k];
    std::string_view const text = message_text(contents[k]);
    bool const execution = (m.role != "user" && m.role != "assistant") || steps.contains(m.id);
    // Members are put in byte order of their keys, the order the page is
    // written in, so the sorted writer finds nothing to sort here.
    bj::object presentation(4);
    presentation.emplace("display_mode",
                         protocol::text::scalar_count(text) <= kInlineTextScalars ? "inline" : "code");
    presentation.emplace("group_id", execution ? group_of(m) : std::string());
    presentation.emplace("group_kind", execution ? "execution" : "message");
    presentation.emplace("summary", summary ? summary(m.role, text, m.status) : std::string());
    bj::object message(11);
    message.emplace("content", std::move(contents[k]));
    message.emplace("created_at", m.created_at);
    message.emplace("id", m.id);
    message.emplace("ordinal", m.ordinal);
    message.emplace("presentation", std::move(presentation));
    message.emplace("provider", m.provider ? bj::value(*m.provider) : bj::value(nullptr));
    message.emplace("role", m.role);
    message.emplace("run_id", m.run_id);
    if (m.run_status) message.emplace("run_status", *m.run_status);
    message.emplace("status", m.status);
    message.emplace("turn_id", m.turn_id ? bj::value(*m.turn_id) : bj::value(nullptr));
    messages.push_back(std::move(message));
  }

  bj::object page(5);
  page.emplace("before", static_cast<std::int64_t>(rows->messages.size()) == kHistoryPageSize
                             ? bj::value(rows->messages.back().ordinal)
                             : bj::value(nullptr));
  page.emplace("event_id", std::to_string(rows->event_id));
  page.emplace("messages", std::move(messages));
  page.emplace("recoveries", std::move(rows->recoveries));
  page.emplace("session", bj::value_from(rows->session));
  return bj::value(std::move(page));
}

}  // namespace agent::point
