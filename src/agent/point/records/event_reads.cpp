#include "agent/point/records/event_reads.hpp"

#include <mutex>
#include <utility>

#include "agent/point/store/artifact_file.hpp"
#include "agent/point/store/column_cell.hpp"
#include "agent/point/content/content_store.hpp"
#include "agent/point/records/sessions.hpp"
#include "platform/json.hpp"

namespace agent::point {

namespace bj = boost::json;
namespace sql = platform::sqlite;
using platform::fail;
using platform::Result;

namespace {

std::unexpected<platform::Error> column_error(std::string_view column) {
  return fail("sqlite_decode", 500, "events." + std::string(column) + " does not decode");
}

template <class... Args>
Result<sql::Statement> prepare_bound(sql::Database& db, std::string_view text, Args const&... args) {
  auto statement = db.prepare_cached(text);
  if (!statement) return statement;
  if (auto bound = statement->bind_all(args...); !bound) return fail(std::move(bound.error()));
  return statement;
}

bj::value missing_artifact(std::string const& id) {
  bj::object placeholder;
  placeholder["_artifact_missing"] = true;
  placeholder["artifactId"] = id;
  return placeholder;
}

Result<bj::value> resolve_artifact(PointStore& store, sql::Database& db, std::string const& id, std::size_t* bytes) {
  auto statement = prepare_bound(db, "SELECT relative_path,sha256,size_bytes,status FROM artifacts WHERE id=?", id);
  if (!statement) return fail(std::move(statement.error()));
  auto stepped = statement->step();
  if (!stepped) return fail(std::move(stepped.error()));
  if (*stepped == sql::Step::done) return missing_artifact(id);
  std::string path;
  std::string sha;
  std::int64_t size = 0;
  std::string status;
  if (!ColumnCell{*statement, 0}.text(path) || !ColumnCell{*statement, 1}.text(sha) ||
      !ColumnCell{*statement, 2}.integer(size) || !ColumnCell{*statement, 3}.text(status)) {
    return fail("sqlite_decode", 500, "artifacts row does not decode");
  }
  if (status != "ready") return missing_artifact(id);
  auto loaded = load_artifact_file(store.paths.agent_dir, path, sha, size);
  if (!loaded) {
    // The row records why; later reads give the placeholder without the
    // file. A store write like any other, under the write gate; but this
    // reader already holds a connection, and writers take the gate before
    // theirs, so it only tries the gate: when a writer has it, a later read
    // records the mark instead (the answer is the same either way).
    auto const mark = loaded.error().code == codes::kArtifactMissing ? "missing" : "corrupt";
    if (std::unique_lock gate(store.write_gate, std::try_to_lock); gate.owns_lock()) {
      (void)db.run("UPDATE artifacts SET status=? WHERE id=?", mark, id);
    }
    return missing_artifact(id);
  }
  if (bytes) *bytes = static_cast<std::size_t>(size);
  return std::move(*loaded);
}

//! Reads one page of `sql` (bound with `key` and `after`); stops at the
//! byte budget, keeping at least one row.
Result<std::vector<StoredEvent>> read_page(PointStore& store, sql::Database& db, std::string_view sql_text,
                                           std::string_view key, std::int64_t after, std::size_t byte_budget) {
  auto statement = prepare_bound(db, sql_text, key, after);
  if (!statement) return fail(std::move(statement.error()));
  // The page's rows name slices of one journal (a run's) or a few (a
  // session's): each is opened once for the page.
  JournalSliceReader journals(store.journal_folder, store.paths.agent_dir);
  std::vector<StoredEvent> page;
  std::size_t total = 0;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return fail(std::move(stepped.error()));
    if (*stepped == sql::Step::done) break;
    auto event = recorded_event_from_row(store, db, *statement, &journals);
    if (!event) return fail(std::move(event.error()));
    total += event->payload_bytes;
    page.push_back(std::move(*event));
    if (total > byte_budget) break;
  }
  return page;
}

}  // namespace

Result<bj::value> resolve_event_payload(PointStore& store, sql::Database& db,
                                        std::optional<std::string> const& raw_artifact_id,
                                        std::string_view payload_json, std::size_t* bytes,
                                        JournalSliceReader* journals) {
  if (bytes) *bytes = payload_json.size();
  if (raw_artifact_id) return resolve_artifact(store, db, *raw_artifact_id, bytes);
  auto parsed = platform::json::parse(payload_json);
  if (!parsed) return fail(platform::json::to_error(parsed.error()));
  auto const* object = parsed->if_object();
  if (object != nullptr && object->contains("_journal")) {
    if (bytes) {
      auto const* length = object->if_contains("length");
      if (length != nullptr && length->is_uint64()) *bytes = static_cast<std::size_t>(length->get_uint64());
      else if (length != nullptr && length->is_int64() && length->get_int64() >= 0) {
        *bytes = static_cast<std::size_t>(length->get_int64());
      }
    }
    if (journals != nullptr) return journals->read(*parsed);
    return read_journal_ref(store.paths.agent_dir, *parsed);
  }
  return std::move(*parsed);
}

Result<StoredEvent> recorded_event_from_row(PointStore& store, sql::Database& db, sql::Statement const& row,
                                            JournalSliceReader* journals) {
  StoredEvent out;
  auto& event = out.event;
  std::string payload_json;
  std::optional<std::string> artifact_id;
  bool have_id = false;
  bool have_payload = false;
  for (int i = 0; i < row.column_count(); ++i) {
    std::string_view const name = row.column_name(i);
    ColumnCell const cell{row, i};
    bool ok = true;
    if (name == "event_id") {
      std::int64_t id = 0;
      ok = have_id = cell.integer(id);
      event.event_id = std::to_string(id);
    } else if (name == "session_id") ok = cell.text(event.session_id);
    else if (name == "run_id") ok = cell.text(event.run_id);
    else if (name == "seq") ok = cell.integer(event.sequence);
    else if (name == "type") ok = cell.text(event.point_type);
    else if (name == "timestamp") ok = cell.integer(event.timestamp);
    else if (name == "payload_json") ok = have_payload = cell.text(payload_json);
    else if (name == "raw_artifact_id") ok = cell.optional_text(artifact_id);
    if (!ok) return column_error(name);
  }
  if (!have_id) return column_error("event_id");
  if (!have_payload && !artifact_id) return column_error("payload_json");
  event.schema_version = 1;
  auto payload = resolve_event_payload(store, db, artifact_id, payload_json, &out.payload_bytes, journals);
  if (!payload) return fail(std::move(payload.error()));
  event.data = std::move(*payload);
  return out;
}

Result<std::int64_t> session_max_event_id(PointStore& store, std::string_view session_id) {
  if (auto session = load_session_record(store, session_id); !session) return fail(std::move(session.error()));
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  return (*connection)->query_value<std::int64_t>("SELECT COALESCE(MAX(event_id),0) FROM events WHERE session_id=?",
                                                  session_id);
}

Result<std::vector<StoredEvent>> read_session_events_after(PointStore& store, std::string_view session_id,
                                                           std::int64_t after, std::size_t byte_budget) {
  if (auto session = load_session_record(store, session_id); !session) return fail(std::move(session.error()));
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  return read_page(store, **connection,
                   "SELECT * FROM events WHERE session_id=? AND event_id>? ORDER BY event_id LIMIT 64", session_id,
                   after, byte_budget);
}

Result<std::vector<StoredEvent>> read_run_events_after(PointStore& store, std::string_view run_id, std::int64_t after,
                                                       std::size_t byte_budget) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  return read_run_events_after(store, **connection, run_id, after, byte_budget);
}

Result<std::vector<StoredEvent>> read_run_events_after(PointStore& store, sql::Database& db, std::string_view run_id,
                                                       std::int64_t after, std::size_t byte_budget) {
  return read_page(store, db, "SELECT * FROM events WHERE run_id=? AND seq>? ORDER BY seq LIMIT 64", run_id, after,
                   byte_budget);
}

Result<std::optional<bj::object>> load_run_question_response(PointStore& store, std::string_view run_id) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto& db = **connection;
  if (auto run = read_run_record(store, db, run_id); !run) return fail(std::move(run.error()));
  auto statement = prepare_bound(db, 
      "SELECT m.content_json FROM run_inputs i JOIN messages m ON m.id=i.user_message_id WHERE i.run_id=? AND "
      "m.role='user' LIMIT 1",
      run_id);
  if (!statement) return fail(std::move(statement.error()));
  auto stepped = statement->step();
  if (!stepped) return fail(std::move(stepped.error()));
  if (*stepped == sql::Step::done) return std::optional<bj::object>{};
  std::string content;
  if (!ColumnCell{*statement, 0}.text(content)) return column_error("content_json");
  auto parsed = platform::json::parse(content);
  if (!parsed) return fail(platform::json::to_error(parsed.error()));
  auto resolved = resolve_content_ref(store.paths.agent_dir, std::move(*parsed));
  if (!resolved) return fail(std::move(resolved.error()));
  auto const* object = resolved->if_object();
  auto const* answer = object == nullptr ? nullptr : object->if_contains("question_response");
  if (answer == nullptr || !answer->is_object()) return std::optional<bj::object>{};
  return std::optional<bj::object>(answer->get_object());
}

}  // namespace agent::point
