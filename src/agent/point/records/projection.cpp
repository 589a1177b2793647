#include "agent/point/records/projection.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

#include "agent/protocol/assembly.hpp"
#include "agent/protocol/json_members.hpp"
#include "agent/protocol/text.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/sqlite/transaction.hpp"

namespace agent::point {

namespace bj = boost::json;
namespace sql = platform::sqlite;
using platform::fail;
using platform::Result;

namespace {

using agent::protocol::detail::member_of;
// A missing or non-text member reads as the empty text.
using agent::protocol::detail::text_or_empty;

std::optional<std::string_view> optional_text(bj::value const* value, std::string_view name) {
  auto const* found = member_of(value, name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_string());
}

bj::value copy_or_null(bj::value const* value, std::string_view name) {
  auto const* found = member_of(value, name);
  return found == nullptr ? bj::value(nullptr) : *found;
}

Result<bj::value> parse_content(std::string const& text) {
  auto parsed = platform::json::parse(text);
  if (!parsed) return fail(platform::json::to_error(parsed.error()));
  return std::move(*parsed);
}

std::string write(bj::value const& value) { return platform::json::write_sorted(value); }

// The 11.102 rule, kept apart from `protocol::has_async_question` on purpose:
// any "blocks" element whose "type" is "async_question" counts.
bool holds_async_question(bj::object const& content) {
  auto const* blocks = content.if_contains("blocks");
  if (blocks == nullptr || !blocks->is_array()) return false;
  for (auto const& block : blocks->get_array()) {
    if (text_or_empty(&block, "type") == "async_question") return true;
  }
  return false;
}

bool holds_async_question(bj::value const* content) {
  auto const* object = content == nullptr ? nullptr : content->if_object();
  return object != nullptr && holds_async_question(*object);
}

struct Found {
  std::string id;
  std::string content;
};

template <class... Args>
Result<std::optional<Found>> find_message(sql::Database& db, std::string_view query, Args const&... args) {
  auto row = db.query_optional(query, args...);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<Found>();
  Found found;
  if (auto* id = std::get_if<std::string>(&(**row)[0])) found.id = std::move(*id);
  if ((**row).size() > 1) {
    if (auto* content = std::get_if<std::string>(&(**row)[1])) found.content = std::move(*content);
  }
  return std::optional<Found>(std::move(found));
}

Result<void> project_finished(sql::Database& db, RunRecord const& run, bj::value const& event, std::int64_t now) {
  std::string const status(optional_text(&event, "status").value_or("failed"));

  auto const* diagnostics = member_of(&event, "diagnostics");
  if (diagnostics != nullptr && diagnostics->is_object()) {
    std::string_view const text = text_or_empty(diagnostics, "text");
    if (!text.empty()) {
      auto id = insert_message(db, run.session_id, run.id, "diagnostic", text, "failed", "failure", now);
      if (!id) return fail(std::move(id.error()));
      bj::object content;
      content["schema_version"] = 1;
      for (std::string_view name : {"text", "provider", "phase", "error_code", "exit_status", "stderr_bytes", "truncated"}) {
        content[name] = copy_or_null(diagnostics, name);
      }
      if (auto done = db.run("UPDATE messages SET content_json=? WHERE id=?", write(content), *id); !done) return done;
    }
  }

  bj::value error = nullptr;
  for (bj::value const* candidate : {member_of(&event, "error"), member_of(member_of(member_of(&event, "outcome"), "run"), "error"),
                                     member_of(member_of(&event, "outcome"), "error")}) {
    if (candidate != nullptr && !candidate->is_null()) {
      error = *candidate;
      break;
    }
  }
  std::string const error_text = write(error);

  if (auto done = db.run(
          "UPDATE recovery_attempts SET status='failed',error_json=?,updated_at=? WHERE run_id=? AND status!='accepted'",
          error_text, now, run.id);
      !done) {
    return done;
  }
  auto const* confirmed = member_of(&event, "cleanup_confirmed");
  bool const cleaned = confirmed != nullptr && confirmed->is_bool() && confirmed->get_bool();
  if (auto done = db.run(
          "UPDATE runs SET status=?,error_json=?,cleanup_status=?,cleanup_updated_at=?,finished_at=? WHERE id=?", status,
          error_text, cleaned ? "cleaned" : "unknown", now, now, run.id);
      !done) {
    return done;
  }
  return db.run("UPDATE messages SET status=? WHERE run_id=? AND status IN ('streaming','running')",
                status == "completed" ? "completed" : "interrupted", run.id);
}

Result<void> project_assistant_text(sql::Database& db, RunRecord const& run, std::string_view kind,
                                    bj::value const& data, std::int64_t now) {
  auto const native = optional_text(&data, "native_message_id");
  std::optional<Found> found;
  if (native) {
    auto looked = find_message(db,
                               "SELECT id,content_json FROM messages WHERE run_id=? AND role='assistant' AND native_id=? "
                               "ORDER BY ordinal DESC LIMIT 1",
                               run.id, *native);
    if (!looked) return fail(std::move(looked.error()));
    found = std::move(*looked);
  }
  if (!found && (!native || kind == "message_snapshot")) {
    auto looked = find_message(db,
                               "SELECT id,content_json FROM messages WHERE run_id=? AND role='assistant' AND "
                               "status='streaming' AND native_id IS NULL ORDER BY ordinal DESC LIMIT 1",
                               run.id);
    if (!looked) return fail(std::move(looked.error()));
    found = std::move(*looked);
  }
  std::string_view const status = kind == "message_snapshot" ? "completed" : "streaming";

  if (found) {
    auto stored = parse_content(found->content);
    if (!stored) return fail(std::move(stored.error()));
    // The stored content moves into the next one (a streamed message grows
    // with every delta); what the revision check needs of it is read first.
    bool const asked_before = holds_async_question(&*stored);
    bj::value next = protocol::assemble_message_snapshot(std::move(*stored), data);
    if (!next.is_object()) next = bj::object();
    if (!asked_before) {
      if (auto checked = check_async_question_revision(db, run, nullptr, next.get_object()); !checked) return checked;
    }
    auto const* finalized = member_of(&next, "finalized");
    bool const final = finalized != nullptr && finalized->is_bool() && finalized->get_bool();
    return db.run("UPDATE messages SET content_json=?,status=?,native_id=COALESCE(?,native_id) WHERE id=?", write(next),
                  final ? std::string_view("completed") : status, native, found->id);
  }
  auto id = insert_message(db, run.session_id, run.id, "assistant", text_or_empty(&data, "text"), status, native, now);
  if (!id) return fail(std::move(id.error()));
  bj::value next = protocol::assemble_message_snapshot(bj::object(), data);
  if (!next.is_object()) next = bj::object();
  if (auto checked = check_async_question_revision(db, run, nullptr, next.get_object()); !checked) return checked;
  return db.run("UPDATE messages SET content_json=? WHERE id=?", write(next), *id);
}

// While the cache holds a streamed message, its "text" (its parts' texts
// joined) is left out of the held content: a message of many megabytes
// would otherwise sit in memory twice.

bj::array const* cached_parts(bj::value const& content) {
  auto const* object = content.if_object();
  auto const* parts = object != nullptr ? object->if_contains("parts") : nullptr;
  if (parts == nullptr || !parts->is_array() || parts->get_array().empty()) return nullptr;
  return &parts->get_array();
}

std::string_view cached_part_text(bj::value const& part) {
  auto const* object = part.if_object();
  auto const* text = object != nullptr ? object->if_contains("text") : nullptr;
  return text != nullptr && text->is_string() ? std::string_view(text->get_string()) : std::string_view();
}

//! Leaves "text" out of the message when it is its parts' texts joined.
void fold_cached_text(AssistantTextCache::Message& message) {
  if (message.text_in_parts) return;
  auto const* parts = cached_parts(message.content);
  if (parts == nullptr) return;
  auto& object = message.content.get_object();
  auto const* text = object.if_contains("text");
  if (text == nullptr || !text->is_string()) return;
  std::string_view const whole = text->get_string();
  std::size_t at = 0;
  for (auto const& part : *parts) {
    std::string_view const piece = cached_part_text(part);
    if (whole.size() - at < piece.size() || whole.compare(at, piece.size(), piece) != 0) return;
    at += piece.size();
  }
  if (at != whole.size()) return;
  object.erase("text");
  message.text_in_parts = true;
}

//! The parts' texts joined, as the message's "text".
bj::string joined_cached_text(AssistantTextCache::Message const& message) {
  bj::string whole;
  if (auto const* parts = cached_parts(message.content)) {
    std::size_t size = 0;
    for (auto const& part : *parts) size += cached_part_text(part).size();
    whole.reserve(size);
    for (auto const& part : *parts) whole.append(cached_part_text(part));
  }
  return whole;
}

//! Puts "text" back into the held content.
void unfold_cached_text(AssistantTextCache::Message& message) {
  if (!message.text_in_parts) return;
  bj::string whole = joined_cached_text(message);
  message.content.get_object()["text"] = std::move(whole);
  message.text_in_parts = false;
}

//! Whether a delta would only add its text to a held message: a
//! "text_delta" without content blocks, the message not finalized.
bool delta_only_adds_text(std::string_view kind, bj::value const& data, bj::object const& content) {
  if (kind != "text_delta") return false;
  if (auto const* blocks = member_of(&data, "content"); blocks != nullptr && blocks->is_array() &&
                                                        !blocks->get_array().empty()) {
    return false;
  }
  auto const* finalized = content.if_contains("finalized");
  return finalized == nullptr || !finalized->is_bool() || !finalized->get_bool();
}

//! Appends the delta's text to `text`, a string member of the held message,
//! and to what the batch added to it.
bool append_delta_text(AssistantTextCache::Message& message, bj::value* text, bj::value const& data) {
  if (text == nullptr || !text->is_string()) return false;
  std::string_view const tail = text_or_empty(&data, "text");
  text->get_string().append(tail);
  message.batch_tail.append(tail);
  return true;
}

//! Applies a delta to the last part of a folded message in place, when that
//! is all that assembling it would do: the message not finalized, the delta
//! (no content blocks) naming the last part and no part before it. Its parts
//! are in their order already (they were ordered when it was folded), so the
//! part stays last and the joined text grows by the same bytes.
bool extend_cached_text(AssistantTextCache::Message& message, std::string_view kind, bj::value const& data) {
  if (!message.text_in_parts) return false;
  auto const part_id = optional_text(&data, "native_part_id");
  if (!part_id) return false;
  auto& object = message.content.get_object();
  if (!delta_only_adds_text(kind, data, object)) return false;
  auto* held = object.if_contains("parts");
  if (held == nullptr || !held->is_array() || held->get_array().empty()) return false;
  auto& parts = held->get_array();
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (optional_text(&parts[k], "id") == part_id) return false;
  }
  auto* last = parts.back().if_object();
  if (last == nullptr || optional_text(&parts.back(), "id") != part_id) return false;
  return append_delta_text(message, last->if_contains("text"), data);
}

//! Applies a plain delta (no part, no content blocks) to a message held
//! whole, when that is all that assembling it would do: its "text" grows.
bool extend_plain_text(AssistantTextCache::Message& message, std::string_view kind, bj::value const& data) {
  if (message.text_in_parts || optional_text(&data, "native_part_id")) return false;
  auto* object = message.content.if_object();
  if (object == nullptr || !delta_only_adds_text(kind, data, *object)) return false;
  return append_delta_text(message, object->if_contains("text"), data);
}

//! Whether a folded message's one text can be let go during its write and
//! taken back from its written form: large, written last (no member of the
//! message sorts after "text") and as it is (no byte the writer escapes).
bool text_comes_back_from_written(bj::value const& content, std::string_view text) {
  if (text.size() < AssistantTextCache::kSetAsideTextBytes) return false;
  for (auto const& member : content.get_object()) {
    if (!(member.key() < std::string_view("text"))) return false;
  }
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto const byte = static_cast<unsigned char>(c);
    return byte < 0x20 || c == '"' || c == '\\';
  });
}

struct TextRow {
  std::string id;
  std::int64_t ordinal = 0;
};

//! The newest row of `query` other than the cached message (`exclude`).
template <class... Args>
Result<std::optional<TextRow>> find_text_row(sql::Database& db, std::string_view query, Args const&... args) {
  auto row = db.query_optional(query, args...);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<TextRow>();
  TextRow found;
  if (auto* id = std::get_if<std::string>(&(**row)[0])) found.id = std::move(*id);
  if (auto* ordinal = std::get_if<std::int64_t>(&(**row)[1])) found.ordinal = *ordinal;
  return std::optional<TextRow>(std::move(found));
}

//! Reads the row `found` names into a message the cache holds from here on.
//! Errors: SQLite's, a row gone or not JSON.
Result<AssistantTextCache::Message> load_held_message(sql::Database& db, TextRow const& found, bool tool) {
  auto row = db.query_optional("SELECT content_json,native_id,status FROM messages WHERE id=?", found.id);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail("sqlite_no_row", 500, "message " + found.id + " vanished");
  AssistantTextCache::Message loaded;
  loaded.id = found.id;
  loaded.ordinal = found.ordinal;
  loaded.tool = tool;
  auto* text = std::get_if<std::string>(&(**row)[0]);
  auto stored = parse_content(text != nullptr ? *text : std::string());
  if (!stored) return fail(std::move(stored.error()));
  loaded.content = std::move(*stored);
  loaded.row_bytes = text != nullptr ? text->size() : 0;
  if (auto* id = std::get_if<std::string>(&(**row)[1])) loaded.native_id = std::move(*id);
  if (auto* was = std::get_if<std::string>(&(**row)[2])) loaded.status = std::move(*was);
  return loaded;
}

//! The newer of a row found in the table and the cached message when it
//! matches too.
std::optional<TextRow> newer(std::optional<TextRow> found, AssistantTextCache::Message const* cached, bool matches) {
  if (cached == nullptr || !matches) return found;
  if (found && found->ordinal > cached->ordinal) return found;
  return TextRow{cached->id, cached->ordinal};
}

// The lookups of `project_assistant_text` answered as the table would if
// the cached message's row were written: the other rows come from the
// table, the cached one from memory.
Result<void> project_assistant_text_cached(sql::Database& db, RunRecord const& run, std::string_view kind,
                                           bj::value const& data, std::int64_t now, AssistantTextCache& cache) {
  auto const native = optional_text(&data, "native_message_id");
  auto const* cached = cache.message ? &*cache.message : nullptr;
  std::string const exclude = cached != nullptr ? cached->id : std::string();
  std::optional<TextRow> found;
  if (native) {
    auto looked = find_text_row(db,
                                "SELECT id,ordinal FROM messages WHERE run_id=? AND role='assistant' AND native_id=? "
                                "AND id<>? ORDER BY ordinal DESC LIMIT 1",
                                run.id, *native, exclude);
    if (!looked) return fail(std::move(looked.error()));
    found = newer(std::move(*looked), cached, cached != nullptr && cached->native_id == *native);
  }
  if (!found && (!native || kind == "message_snapshot")) {
    auto looked = find_text_row(db,
                                "SELECT id,ordinal FROM messages WHERE run_id=? AND role='assistant' AND "
                                "status='streaming' AND native_id IS NULL AND id<>? ORDER BY ordinal DESC LIMIT 1",
                                run.id, exclude);
    if (!looked) return fail(std::move(looked.error()));
    found = newer(std::move(*looked), cached,
                  cached != nullptr && cached->status == "streaming" && !cached->native_id);
  }
  std::string_view const status = kind == "message_snapshot" ? "completed" : "streaming";

  if (found) {
    if (cached == nullptr || found->id != cached->id) {
      // Another message: the cached one is parked; this one is the one
      // parked before, or read once.
      std::optional<AssistantTextCache::Message> resumed;
      if (cache.parked && cache.parked->id == found->id) resumed = std::exchange(cache.parked, std::nullopt);
      if (auto parked = cache.park(db); !parked) return parked;
      if (resumed) cache.message = std::move(resumed);
    }
    if (!cache.message || cache.message->id != found->id) {
      auto loaded = load_held_message(db, *found, false);
      if (!loaded) return fail(std::move(loaded.error()));
      cache.message = std::move(*loaded);
    }
    auto& message = *cache.message;
    if (extend_cached_text(message, kind, data) || extend_plain_text(message, kind, data)) {
      // Text at the end may wait for a later write; a new status or native
      // id may not (the table answers the look-ups of the run's next events).
      if (message.status != status || (native && message.native_id != *native)) message.reshaped = true;
      message.status = std::string(status);
      if (native) message.native_id = std::string(*native);
      message.dirty = true;
      return {};
    }
    message.reshaped = true;
    unfold_cached_text(message);
    bool const asked_before = holds_async_question(&message.content);
    bj::value next = protocol::assemble_message_snapshot(std::move(message.content), data);
    if (!next.is_object()) next = bj::object();
    // The message holds the moved-from content until the check is done: a
    // failure here rolls the batch back and the cache is dropped with it.
    if (!asked_before) {
      if (auto checked = check_async_question_revision(db, run, nullptr, next.get_object()); !checked) return checked;
    }
    auto const* finalized = member_of(&next, "finalized");
    bool const final = finalized != nullptr && finalized->is_bool() && finalized->get_bool();
    message.content = std::move(next);
    message.status = final ? "completed" : std::string(status);
    if (native) message.native_id = std::string(*native);
    message.dirty = true;
    // Only a part delta leaves the parts in their order.
    if (optional_text(&data, "native_part_id")) fold_cached_text(message);
    return {};
  }
  if (auto parked = cache.park(db); !parked) return parked;
  auto id = insert_message(db, run.session_id, run.id, "assistant", text_or_empty(&data, "text"), status, native, now);
  if (!id) return fail(std::move(id.error()));
  auto ordinal = db.query_value<std::int64_t>("SELECT ordinal FROM messages WHERE id=?", *id);
  if (!ordinal) return fail(std::move(ordinal.error()));
  bj::value next = protocol::assemble_message_snapshot(bj::object(), data);
  if (!next.is_object()) next = bj::object();
  if (auto checked = check_async_question_revision(db, run, nullptr, next.get_object()); !checked) return checked;
  AssistantTextCache::Message made;
  made.id = std::move(*id);
  made.ordinal = *ordinal;
  if (native) made.native_id = std::string(*native);
  made.status = std::string(status);
  made.content = std::move(next);
  made.dirty = true;
  made.reshaped = true;
  if (optional_text(&data, "native_part_id")) fold_cached_text(made);
  cache.message = std::move(made);
  return {};
}

//! What tool_completed sets in a tool's content: its command (unless
//! blank), its output, exit code and content blocks.
void complete_tool_content(bj::object& content, bj::value const& data) {
  std::string_view const command = text_or_empty(&data, "command");
  std::string_view const trimmed = protocol::text::trim(command);
  if (!trimmed.empty()) content["text"] = command;
  if (auto const* output = member_of(&data, "output"); output != nullptr && !output->is_null()) content["output"] = *output;
  content["exit_code"] = copy_or_null(&data, "exit_code");
  if (auto const* blocks = member_of(&data, "content"); blocks != nullptr && blocks->is_array()) content["blocks"] = *blocks;
}

// tool_output_delta and tool_completed through the run's cache: the tool's
// content is read once and then kept, so that output added at its end costs
// what it adds. Stored as `project_tool_update` stores it.
Result<void> project_tool_update_cached(sql::Database& db, RunRecord const& run, std::string_view kind,
                                        bj::value const& data, AssistantTextCache& cache) {
  // Tool rows always exist (made by tool_started), so the table names the
  // newest one, the held one included.
  auto found = find_text_row(
      db, "SELECT id,ordinal FROM messages WHERE run_id=? AND role='tool' AND native_id=? ORDER BY ordinal DESC LIMIT 1",
      run.id, text_or_empty(&data, "native_item_id"));
  if (!found) return fail(std::move(found.error()));
  if (!*found) return {};  // output of a tool never started here is dropped
  if (cache.tool && cache.tool->id != (*found)->id) {
    if (auto let_go = cache.let_go_tool(db); !let_go) return let_go;
  }
  if (!cache.tool) {
    auto loaded = load_held_message(db, **found, true);
    if (!loaded) return fail(std::move(loaded.error()));
    cache.tool = std::move(*loaded);
  }
  auto& message = *cache.tool;
  std::string const status(optional_text(&data, "status").value_or("running"));
  message.dirty = true;
  if (message.status != status) message.reshaped = true;
  message.status = status;
  if (!message.content.is_object()) {
    message.content = bj::object();
    message.reshaped = true;
  }
  auto& content = message.content.get_object();
  if (kind == "tool_completed") {
    message.reshaped = true;
    complete_tool_content(content, data);
    return {};
  }
  std::string_view const tail = text_or_empty(&data, "text");
  if (auto* output = content.if_contains("output"); output != nullptr && output->is_string()) {
    output->get_string().append(tail);
    message.batch_tail.append(tail);
    return {};
  }
  // No output yet (or not a text): it becomes the delta.
  message.reshaped = true;
  content["output"] = tail;
  return {};
}

// reasoning, plan_updated, usage and diagnostic: one message per key.
Result<void> project_keyed(sql::Database& db, RunRecord const& run, std::string_view kind, bj::value const& data,
                           std::int64_t now) {
  std::string key;
  if (kind == "reasoning") {
    key = std::string(text_or_empty(&data, "native_item_id")) + ":" + std::string(text_or_empty(&data, "part"));
  } else if (kind == "plan_updated") {
    key = "plan";
  } else if (kind == "usage") {
    key = std::string(text_or_empty(&data, "scope")) + ":" + std::string(text_or_empty(&data, "native_id"));
  } else {
    key = platform::crypto::uuid_v4();
  }
  std::string_view const phase = text_or_empty(&data, "phase");
  if (kind == "reasoning") {
    if (phase == "completed") {
      if (text_or_empty(&data, "part") == "*") {
        return db.run(
            "UPDATE messages SET status='completed' WHERE run_id=? AND role='reasoning' AND "
            "json_extract(content_json,'$.native_item_id')=?",
            run.id, text_or_empty(&data, "native_item_id"));
      }
      return db.run("UPDATE messages SET status='completed' WHERE run_id=? AND role='reasoning' AND native_id=?", run.id,
                    key);
    }
    if (text_or_empty(&data, "part") == "*") return {};
  }

  bj::value content = data;
  auto found = find_message(db, "SELECT id,content_json FROM messages WHERE run_id=? AND role=? AND native_id=? LIMIT 1",
                            run.id, kind, key);
  if (!found) return fail(std::move(found.error()));
  std::string id;
  if (*found) {
    id = (*found)->id;
    if (phase == "delta") {
      auto stored = parse_content((*found)->content);
      if (!stored) return fail(std::move(stored.error()));
      std::string text(text_or_empty(&*stored, "text"));
      text += text_or_empty(&data, "text");
      if (content.is_object()) content.get_object()["text"] = text;
    }
  } else {
    auto made = insert_message(db, run.session_id, run.id, kind, "", "completed", key, now);
    if (!made) return fail(std::move(made.error()));
    id = std::move(*made);
  }
  std::string_view const status =
      kind == "reasoning" ? (phase == "snapshot" ? "completed" : "streaming") : "completed";
  return db.run("UPDATE messages SET content_json=?,status=? WHERE id=?", write(content), status, id);
}

Result<void> project_tool_update(sql::Database& db, RunRecord const& run, std::string_view kind, bj::value const& data) {
  auto found = find_message(
      db, "SELECT id,content_json FROM messages WHERE run_id=? AND role='tool' AND native_id=? ORDER BY ordinal DESC LIMIT 1",
      run.id, text_or_empty(&data, "native_item_id"));
  if (!found) return fail(std::move(found.error()));
  if (!*found) return {};  // output of a tool never started here is dropped
  auto stored = parse_content((*found)->content);
  if (!stored) return fail(std::move(stored.error()));
  bj::object content = stored->is_object() ? stored->get_object() : bj::object();
  if (kind == "tool_completed") {
    complete_tool_content(content, data);
  } else {
    std::string output(text_or_empty(&*stored, "output"));
    output += text_or_empty(&data, "text");
    content["output"] = output;
  }
  return db.run("UPDATE messages SET content_json=?,status=? WHERE id=?", write(content),
                optional_text(&data, "status").value_or("running"), (*found)->id);
}

Result<void> project_adapter(sql::Database& db, RunRecord const& run, bj::value const& data, std::int64_t now) {
  std::string_view const kind = text_or_empty(&data, "type");
  if (kind == "media") {
    std::string_view const item = text_or_empty(&data, "native_item_id");
    auto found = find_message(db, "SELECT id FROM messages WHERE run_id=? AND role='assistant' AND native_id=?", run.id,
                              item);
    if (!found) return fail(std::move(found.error()));
    std::string id;
    if (*found) {
      id = (*found)->id;
    } else {
      auto made = insert_message(db, run.session_id, run.id, "assistant", "", "completed", item, now);
      if (!made) return fail(std::move(made.error()));
      id = std::move(*made);
    }
    bj::object content;
    content["text"] = "";
    content["blocks"] = copy_or_null(&data, "content");
    return db.run("UPDATE messages SET content_json=? WHERE id=?", write(content), id);
  }
  if (kind == "file_changes") {
    std::string_view const item = text_or_empty(&data, "native_item_id");
    auto found = find_message(db, "SELECT id FROM messages WHERE run_id=? AND role='file_changes' AND native_id=?",
                              run.id, item);
    if (!found) return fail(std::move(found.error()));
    std::string id;
    if (*found) {
      id = (*found)->id;
    } else {
      auto made = insert_message(db, run.session_id, run.id, "file_changes", "", "proposed", item, now);
      if (!made) return fail(std::move(made.error()));
      id = std::move(*made);
    }
    return db.run("UPDATE messages SET content_json=?,status=? WHERE id=?", write(data),
                  optional_text(&data, "status").value_or("unknown"), id);
  }
  if (kind == "reasoning" || kind == "plan_updated" || kind == "usage" || kind == "diagnostic") {
    return project_keyed(db, run, kind, data, now);
  }
  if (kind == "turn_started") {
    if (auto done = db.run(
            "UPDATE sessions SET context_reason=NULL WHERE id=? AND provider_revision=? AND EXISTS(SELECT 1 FROM "
            "recovery_attempts WHERE run_id=?)",
            run.session_id, run.provider_revision, run.id);
        !done) {
      return done;
    }
    if (auto done = db.run(
            "UPDATE recovery_attempts SET status='accepted',delivery_state='acknowledged',updated_at=? WHERE run_id=?",
            now, run.id);
        !done) {
      return done;
    }
    if (auto done = db.run(
            "UPDATE provider_bindings SET status='active',updated_at=? WHERE id=(SELECT new_binding_id FROM "
            "recovery_attempts WHERE run_id=?) AND EXISTS(SELECT 1 FROM sessions WHERE id=? AND provider_revision=?)",
            now, run.id, run.session_id, run.provider_revision);
        !done) {
      return done;
    }
    if (auto done = db.run(
            "UPDATE run_inputs SET delivery_state='acknowledged' WHERE run_id=? AND NOT EXISTS(SELECT 1 FROM "
            "recovery_attempts WHERE run_id=run_inputs.run_id)",
            run.id);
        !done) {
      return done;
    }
    return db.run("UPDATE runs SET status='running' WHERE id=?", run.id);
  }
  if (kind == "approval_requested") return db.run("UPDATE runs SET status='awaiting_approval' WHERE id=?", run.id);
  if (kind == "approval_resolved" || kind == "approval_expired") {
    return db.run("UPDATE runs SET status='running' WHERE id=? AND status='awaiting_approval'", run.id);
  }
  if (kind == "text_delta" || kind == "message_snapshot") return project_assistant_text(db, run, kind, data, now);
  if (kind == "tool_started") {
    auto command = optional_text(&data, "command");
    auto made = insert_message(db, run.session_id, run.id, "tool", command.value_or("tool"), "running",
                               text_or_empty(&data, "native_item_id"), now);
    if (!made) return fail(std::move(made.error()));
    return {};
  }
  if (kind == "tool_output_delta" || kind == "tool_completed") return project_tool_update(db, run, kind, data);
  return {};
}

}  // namespace

Result<std::string> insert_message(sql::Database& db, std::string_view session_id, std::string_view run_id,
                                   std::string_view role, std::string_view text, std::string_view status,
                                   std::optional<std::string_view> native_id, std::int64_t now_ms) {
  std::string id = platform::crypto::uuid_v4();
  bj::object content;
  content["schema_version"] = 1;
  content["text"] = text;
  if (auto done = db.run(
          "INSERT INTO messages(id,session_id,run_id,ordinal,role,native_id,content_json,status,created_at) "
          "VALUES(?,?,?,(SELECT COALESCE(MAX(ordinal),0)+1 FROM messages WHERE session_id=?),?,?,?,?,?)",
          id, session_id, run_id, session_id, role, native_id, write(content), status, now_ms);
      !done) {
    return fail(std::move(done.error()));
  }
  return id;
}

Result<void> check_async_question_revision(sql::Database& db, RunRecord const& run, bj::value const* previous,
                                           bj::object& next) {
  if (next.contains("_async_question_revision")) return {};
  if (previous != nullptr && holds_async_question(previous)) return {};
  if (!holds_async_question(next)) return {};
  auto revision = db.query_value<std::int64_t>(
      "SELECT CASE WHEN provider_revision=? OR (?='unbound' AND scope='workspace' AND provider_revision=?+1 AND "
      "provider=? AND COALESCE(model,'')=? AND permission_mode=?) THEN provider_revision ELSE ? END FROM sessions "
      "WHERE id=?",
      run.provider_revision, run.scope, run.provider_revision, run.provider, run.model, run.permission_mode,
      run.provider_revision, run.session_id);
  if (!revision) return fail(std::move(revision.error()));
  next["_async_question_revision"] = *revision;
  return {};
}

AssistantTextCache::AssistantTextCache() : anchor(std::make_shared<CacheAnchor>()) { anchor->cache = this; }

AssistantTextCache::~AssistantTextCache() {
  std::lock_guard hold(anchor->mutex);
  anchor->cache = nullptr;
}

namespace {

//! Writes one held message's row. Errors: SQLite's.
Result<void> write_row(sql::Database& db, AssistantTextCache::Message& message, std::string& written) {
  written.clear();
  bj::string* set_aside = nullptr;
  if (message.text_in_parts) {
    // One part's text is the message's text as it is; several are joined
    // for the write only.
    auto& parts = message.content.get_object()["parts"].get_array();
    auto* only = parts.size() == 1 ? parts.front().if_object() : nullptr;
    auto* text = only != nullptr ? only->if_contains("text") : nullptr;
    if (text != nullptr && text->is_string()) {
      platform::json::append_sorted_with_member(written, message.content, {}, "text", *text);
      if (text_comes_back_from_written(message.content, text->get_string())) set_aside = &text->get_string();
    } else {
      bj::value const whole(joined_cached_text(message));
      platform::json::append_sorted_with_member(written, message.content, {}, "text", whole);
    }
  } else {
    platform::json::append_sorted(written, message.content);
  }
  // A large text goes while SQLite builds the row from the written form, so
  // that the text, its written form and the row are not held at once; it
  // comes back from the written form, where it stands last and unescaped.
  std::size_t const length = set_aside != nullptr ? set_aside->size() : 0;
  if (set_aside != nullptr) bj::string().swap(*set_aside);
  auto updated = db.run("UPDATE messages SET content_json=?,status=?,native_id=? WHERE id=?",
                        sql::BorrowedText{written}, message.status, message.native_id, message.id);
  if (set_aside != nullptr) {
    // Room to grow, so the next deltas do not move it again (untouched
    // pages cost nothing).
    set_aside->reserve(2 * length);
    set_aside->assign(std::string_view(written).substr(written.size() - 2 - length, length));
  }
  if (!updated) return updated;
  message.dirty = false;
  message.reshaped = false;
  // What the batch added so far is in the row now; the committed lag stays
  // noted until the commit, for a rollback.
  message.written_in_batch = true;
  message.batch_tail.clear();
  message.row_bytes = written.size();
  return {};
}

Result<void> write_if_dirty(sql::Database& db, std::optional<AssistantTextCache::Message>& message,
                            std::string& written) {
  if (!message || !message->dirty) return {};
  return write_row(db, *message, written);
}

//! The committed text a message's row lacks, as a repair.
std::optional<AssistantTextCache::Repair> repair_of(AssistantTextCache::Message const& message) {
  if (message.unwritten.empty()) return std::nullopt;
  return AssistantTextCache::Repair{message.id, message.tool, message.unwritten_in_parts, message.unwritten};
}

//! Lets a message go during a batch, its row written: its committed lag is
//! kept for a rollback of the batch.
void let_go(AssistantTextCache& cache, std::optional<AssistantTextCache::Message>& message) {
  if (!message) return;
  if (auto repair = repair_of(*message)) cache.batch_orphans.push_back(std::move(*repair));
  message.reset();
}

void settle_commit(AssistantTextCache::Message& message, std::int64_t now_ms) {
  if (message.written_in_batch) {
    std::string().swap(message.unwritten);
    message.lagging_since = 0;
  }
  if (!message.batch_tail.empty()) {
    if (message.unwritten.empty()) {
      message.lagging_since = now_ms;
      message.unwritten_in_parts = message.text_in_parts;
    }
    message.unwritten.append(message.batch_tail);
  }
  message.batch_tail.clear();
  message.written_in_batch = false;
}

}  // namespace

Result<void> AssistantTextCache::park(sql::Database& db) {
  if (!message) return {};
  // The table answers the look-ups for every message but the held one:
  // a parked row holds its status and native id.
  if (message->reshaped) {
    if (auto wrote = write_row(db, *message, written); !wrote) return wrote;
  }
  // A message still streaming keeps the slot against one that is not: the
  // streamed message is taken up again however many snapshots of others
  // come between its deltas, instead of being read and parsed again (for a
  // message of many megabytes, three copies of it at once).
  if (!parked || parked->status != "streaming" || message->status == "streaming") {
    if (auto wrote = write_if_dirty(db, parked, written); !wrote) return wrote;
    let_go(*this, parked);
    parked = std::move(message);
  } else {
    if (auto wrote = write_if_dirty(db, message, written); !wrote) return wrote;
    let_go(*this, message);
  }
  message.reset();
  return {};
}

Result<void> AssistantTextCache::let_go_tool(sql::Database& db) {
  if (auto wrote = write_if_dirty(db, tool, written); !wrote) return wrote;
  let_go(*this, tool);
  return {};
}

Result<void> AssistantTextCache::let_go_all(sql::Database& db) {
  if (auto flushed = flush(db); !flushed) return flushed;
  let_go(*this, message);
  let_go(*this, parked);
  let_go(*this, tool);
  std::string().swap(written);
  return {};
}

Result<void> AssistantTextCache::write_repairs(sql::Database& db) {
  // They stay listed until the batch commits: a second call of the batch
  // (the append's, then a flush before media or the run's end) would add
  // the same text to the rows again.
  if (repairs_written) return {};
  for (auto const& repair : repairs) {
    auto row = db.query_optional("SELECT content_json FROM messages WHERE id=?", repair.id);
    if (!row) return fail(std::move(row.error()));
    if (!*row) continue;  // the message went with its session
    auto* text = std::get_if<std::string>(&(**row)[0]);
    auto stored = parse_content(text != nullptr ? *text : std::string());
    if (!stored) return fail(std::move(stored.error()));
    auto* object = stored->if_object();
    if (object == nullptr) continue;
    auto grow = [&](bj::object& into, std::string_view name) {
      if (auto* member = into.if_contains(name); member != nullptr && member->is_string()) {
        member->get_string().append(repair.tail);
      }
    };
    if (repair.tool) {
      grow(*object, "output");
    } else {
      grow(*object, "text");
      if (auto* parts = object->if_contains("parts"); repair.in_parts && parts != nullptr && parts->is_array() &&
                                                      !parts->get_array().empty() &&
                                                      parts->get_array().back().is_object()) {
        grow(parts->get_array().back().get_object(), "text");
      }
    }
    if (auto updated = db.run("UPDATE messages SET content_json=? WHERE id=?", write(*stored), repair.id); !updated) {
      return updated;
    }
  }
  repairs_written = !repairs.empty();
  return {};
}

Result<void> AssistantTextCache::flush(sql::Database& db) {
  if (auto wrote = write_repairs(db); !wrote) return wrote;
  for (auto* held : {&message, &parked, &tool}) {
    if (auto wrote = write_if_dirty(db, *held, written); !wrote) return wrote;
  }
  return {};
}

Result<void> AssistantTextCache::settle(sql::Database& db, std::int64_t now_ms) {
  for (auto* held : {&message, &parked, &tool}) {
    if (!*held || !(*held)->dirty) continue;
    auto& m = **held;
    std::size_t const lag = m.unwritten.size() + m.batch_tail.size();
    bool const due = m.reshaped || lag * kLagShareDivisor >= m.row_bytes ||
                     (m.lagging_since != 0 && now_ms - m.lagging_since >= kLagMillis);
    if (!due) continue;
    if (auto wrote = write_row(db, m, written); !wrote) return wrote;
  }
  return {};
}

void AssistantTextCache::commit_batch(std::int64_t now_ms) {
  for (auto* held : {&message, &parked, &tool}) {
    if (*held) settle_commit(**held, now_ms);
  }
  batch_orphans.clear();
  if (repairs_written) repairs.clear();
  repairs_written = false;
  touched = false;
}

void AssistantTextCache::rollback_batch() {
  repairs_written = false;
  // The run may have changed under another writer: the next batch is
  // checked on the committed run first.
  committed_run.reset();
  if (!touched) return;
  touched = false;
  for (auto* held : {&message, &parked, &tool}) {
    if (!*held) continue;
    if (auto repair = repair_of(**held)) repairs.push_back(std::move(*repair));
  }
  for (auto& orphan : batch_orphans) repairs.push_back(std::move(orphan));
  batch_orphans.clear();
  message.reset();
  parked.reset();
  tool.reset();
  std::string().swap(written);
}

bool AssistantTextCache::lagging() const {
  if (!repairs.empty()) return true;
  for (auto const* held : {&message, &parked, &tool}) {
    if (*held && !(*held)->unwritten.empty()) return true;
  }
  return false;
}

Result<WriteTransaction> begin_write_transaction(PointStore& store) {
  std::unique_lock gate(store.write_gate);
  auto connection = store.pool->acquire(ConnectionUse::write);
  if (!connection) return fail(std::move(connection.error()));
  auto tx = sql::Transaction::begin(**connection, sql::TransactionKind::immediate);
  if (!tx) return fail(std::move(tx.error()));
  return WriteTransaction{std::move(gate), std::move(*connection), std::move(*tx)};
}

namespace {

Result<void> write_cache_rows(PointStore& store, AssistantTextCache& cache) {
  if (!cache.lagging()) return {};
  auto writing = begin_write_transaction(store);
  if (!writing) return fail(std::move(writing.error()));
  cache.touched = true;
  auto flushed = cache.flush(writing->db());
  if (flushed) flushed = writing->tx.commit();
  if (!flushed) {
    cache.rollback_batch();
    return flushed;
  }
  cache.commit_batch(store.env.now_millis());
  store.lagging_rows.note(cache.session_id, cache.anchor, cache.lagging());
  return {};
}

}  // namespace

Result<void> write_lagging_rows(PointStore& store, std::string_view session_id) {
  for (auto const& anchor : store.lagging_rows.of_session(session_id)) {
    std::lock_guard hold(anchor->mutex);
    if (anchor->cache == nullptr) continue;
    if (auto wrote = write_cache_rows(store, *anchor->cache); !wrote) return wrote;
  }
  return {};
}

Result<void> write_lagging_rows(PointStore& store, AssistantTextCache& cache) {
  std::lock_guard hold(cache.anchor->mutex);
  return write_cache_rows(store, cache);
}

void close_text_cache(PointStore* store, AssistantTextCache& cache) {
  std::lock_guard hold(cache.anchor->mutex);
  if (store != nullptr) {
    (void)write_cache_rows(*store, cache);
    store->lagging_rows.note(cache.session_id, cache.anchor, false);
  }
  cache.drop();
}

Result<void> project_adapter_event(sql::Database& db, RunRecord const& run, bj::value const& event,
                                   std::int64_t now_ms, AssistantTextCache* text) {
  std::string_view const type = text_or_empty(&event, "type");
  if (text != nullptr) {
    auto const* data = type == "adapter" ? member_of(member_of(&event, "event"), "data") : nullptr;
    std::string_view const kind = data != nullptr && data->is_object() ? text_or_empty(data, "type") : std::string_view();
    if (kind == "text_delta" || kind == "message_snapshot") {
      text->touched = true;
      return project_assistant_text_cached(db, run, kind, *data, now_ms, *text);
    }
    if (kind == "tool_output_delta" || kind == "tool_completed") {
      text->touched = true;
      return project_tool_update_cached(db, run, kind, *data, *text);
    }
    // Media and the run's end write assistant and tool rows themselves: the
    // held ones are written first and read again after them. Nothing else
    // reads or writes those rows.
    if (kind == "media" || type == "finished") {
      text->touched = true;
      if (auto let_go = text->let_go_all(db); !let_go) return let_go;
    }
  }
  if (type == "steering" && text_or_empty(&event, "status") == "accepted") {
    auto id = insert_message(db, run.session_id, run.id, "user", text_or_empty(&event, "prompt"), "completed",
                             text_or_empty(&event, "request_id"), now_ms);
    if (!id) return fail(std::move(id.error()));
    if (auto done = db.run("UPDATE messages SET content_json=json_set(content_json,'$.guidance',json('true')) WHERE id=?",
                           *id);
        !done) {
      return done;
    }
  }
  if (type == "stopping") return db.run("UPDATE runs SET status='stopping' WHERE id=?", run.id);
  if (type == "finished") return project_finished(db, run, event, now_ms);
  if (type != "adapter") return {};
  auto const* data = member_of(member_of(&event, "event"), "data");
  if (data == nullptr || !data->is_object()) return {};
  return project_adapter(db, run, *data, now_ms);
}

}  // namespace agent::point
