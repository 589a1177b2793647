#include "agent/point/records/run_events.hpp"

#include <boost/json/object.hpp>

#include <charconv>
#include <mutex>
#include <utility>

#include "agent/point/content/content_store.hpp"
#include "agent/point/content/history.hpp"
#include "agent/point/records/projection.hpp"
#include "agent/point/store/column_cell.hpp"
#include "agent/protocol/json_members.hpp"
#include "agent/protocol/stored_event.hpp"
#include "platform/json.hpp"
#include "platform/sqlite/transaction.hpp"

namespace agent::point {

namespace bj = boost::json;
namespace sql = platform::sqlite;
using platform::fail;
using platform::Result;

namespace {

std::unexpected<platform::Error> internal_error(std::string_view code, std::string details = {}) {
  return fail(std::string(code), 500, std::move(details));
}

std::unexpected<platform::Error> run_column_error(std::string_view column) {
  return fail("sqlite_decode", 500, "runs." + std::string(column) + " does not decode");
}

// Reads a run row by column name, so the row layout of "r.*" may grow.
Result<RunRecord> decode_run(sql::Statement const& row) {
  RunRecord run;
  bool have_id = false;
  for (int i = 0; i < row.column_count(); ++i) {
    std::string_view const name = row.column_name(i);
    ColumnCell const cell{row, i};
    bool const null = cell.null();
    bool ok = true;
    if (name == "turn_id") ok = cell.optional_text(run.turn_id);
    else if (name == "provider") ok = cell.text(run.provider);
    else if (name == "model") ok = null || cell.text(run.model);
    else if (name == "reasoning_effort") ok = cell.text(run.reasoning_effort);
    else if (name == "permission_mode") ok = cell.text(run.permission_mode);
    else if (name == "permission_requested") ok = cell.text(run.permission_requested);
    else if (name == "permission_effective") ok = cell.text(run.permission_effective);
    else if (name == "permission_revision") ok = cell.integer(run.permission_revision);
    else if (name == "provider_revision") ok = cell.integer(run.provider_revision);
    else if (name == "id") ok = have_id = cell.text(run.id);
    else if (name == "session_id") ok = cell.text(run.session_id);
    else if (name == "client_request_id") ok = cell.text(run.request_id);
    else if (name == "status") ok = cell.text(run.status);
    else if (name == "error_json") {
      if (!null) {
        std::string raw;
        ok = cell.text(raw);
        if (ok) {
          auto parsed = platform::json::parse(raw);
          if (!parsed) return fail(platform::json::to_error(parsed.error()));
          run.error = std::move(*parsed);
        }
      }
    } else if (name == "cleanup_status") ok = cell.text(run.cleanup_status);
    else if (name == "last_seq") ok = cell.integer(run.last_sequence);
    else if (name == "last_event_id") ok = cell.optional_integer(run.last_event_id);
    else if (name == "native") ok = cell.optional_text(run.native_thread_id);
    else if (name == "workspace_id") ok = cell.optional_text(run.projectId);
    else if (name == "scope") ok = cell.text(run.scope);
    else if (name == "cwd") ok = cell.text(run.cwd);
    if (!ok) return run_column_error(name);
  }
  if (!have_id) return run_column_error("id");
  return run;
}

using agent::protocol::detail::member_of;
using agent::protocol::detail::text_or_empty;

bool is_terminal_event(bj::value const& event) { return text_or_empty(&event, "type") == "finished"; }

// "event"."data"."request_id" when it is text, else the event's own.
std::optional<std::string> request_id_of(bj::value const& event) {
  auto const* nested = member_of(member_of(member_of(&event, "event"), "data"), "request_id");
  if (nested != nullptr && nested->is_string()) return std::string(nested->get_string());
  auto const* own = member_of(&event, "request_id");
  if (own != nullptr && own->is_string()) return std::string(own->get_string());
  return std::nullopt;
}

struct Payload {
  std::string text;
  // Set for a payload that goes to an artifact file.
  bool artifact = false;
  std::string payload_json;
  std::optional<std::string> artifact_id;
};

//! `sql` (a run id, then the store's project scope) stepped to the run's row,
//! or a no-row error when the run is missing or out of scope.
Result<sql::Statement> step_to_scoped_run(PointStore const& store, sql::Database& db, std::string_view sql,
                                          std::string_view run_id) {
  auto statement = db.prepare_cached(sql);
  if (!statement) return fail(std::move(statement.error()));
  // The store has no unbound filter of its own: it binds NULL.
  if (auto bound = statement->bind_all(run_id, store.project_id, nullptr, store.all_projects); !bound) {
    return fail(std::move(bound.error()));
  }
  auto stepped = statement->step();
  if (!stepped) return fail(std::move(stepped.error()));
  if (*stepped == sql::Step::done) {
    return fail(sql::layer_error(sql::codes::kNoRow, "run " + std::string(run_id) + " not found"));
  }
  return statement;
}

}  // namespace

Result<RunRecord> read_run_record(PointStore const& store, sql::Database& db, std::string_view run_id) {
  auto statement = step_to_scoped_run(
      store, db,
      "SELECT r.*,b.native_session_id AS native,(SELECT event_id FROM events WHERE run_id=r.id ORDER BY seq DESC "
      "LIMIT 1) AS last_event_id FROM runs r LEFT JOIN provider_bindings b ON r.binding_id=b.id WHERE r.id=? AND "
      "(r.project_id=? OR (r.scope='unbound' AND ? IS NULL) OR ?)",
      run_id);
  if (!statement) return fail(std::move(statement.error()));
  return decode_run(*statement);
}

Result<RunState> read_run_state(PointStore const& store, sql::Database& db, std::string_view run_id) {
  auto statement = step_to_scoped_run(
      store, db,
      "SELECT status,last_seq,session_id FROM runs WHERE id=? AND (project_id=? OR (scope='unbound' AND ? IS NULL) "
      "OR ?)",
      run_id);
  if (!statement) return fail(std::move(statement.error()));
  RunState run;
  if (!ColumnCell{*statement, 0}.text(run.status)) return run_column_error("status");
  if (!ColumnCell{*statement, 1}.integer(run.last_sequence)) return run_column_error("last_seq");
  if (!ColumnCell{*statement, 2}.text(run.session_id)) return run_column_error("session_id");
  return run;
}

Result<RunRecord> read_run_record(PointStore& store, std::string_view run_id) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  return read_run_record(store, **connection, run_id);
}

namespace {

// The checks of a batch against the run as stored: the run still open, the
// sequences following its last one without a gap, "finished" only last.
Result<void> check_batch(std::string_view run_id, std::string_view status, std::int64_t last_seq,
                         std::vector<BatchEvent> const& batch) {
  if (protocol::is_terminal_run_status(status)) {
    return internal_error(codes::kRunAlreadyTerminal, "run " + std::string(run_id) + " is " + std::string(status));
  }
  std::size_t const n = batch.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (batch[k].sequence != last_seq + static_cast<std::int64_t>(k) + 1) {
      return internal_error(codes::kNonContiguousEventSequence,
                        "expected " + std::to_string(last_seq + static_cast<std::int64_t>(k) + 1) + ", got " +
                            std::to_string(batch[k].sequence));
    }
    if (is_terminal_event(batch[k].event) && k + 1 != n) {
      return internal_error(codes::kEventAfterTerminal, "\"finished\" is not the last event of its batch");
    }
  }
  return {};
}

}  // namespace

Result<std::vector<RecordedEvent>> append_run_event(PointStore& store, std::string_view run_id,
                                                    std::vector<BatchEvent> batch, AssistantTextCache* text) {
  std::vector<RecordedEvent> recorded;
  if (batch.empty()) return recorded;
  // Readers that bring the run's rows up to date wait for the append.
  std::unique_lock<std::mutex> held_text;
  if (text != nullptr) held_text = std::unique_lock(text->anchor->mutex);
  // What the cache holds past a batch that does not commit is not in the
  // table: it goes, and the next delta reads the row again; the committed
  // text its rows lack stays with it, to be written.
  struct RollBackUnlessCommitted {
    PointStore& store;
    AssistantTextCache* text;
    bool committed = false;
    ~RollBackUnlessCommitted() {
      if (text == nullptr || committed) return;
      text->rollback_batch();
      store.lagging_rows.note(text->session_id, text->anchor, text->lagging());
    }
  } text_guard{store, text};
  for (auto& entry : batch) protocol::strip_credential_members(entry.event);
  std::size_t const n = batch.size();

  // Every check first, on the run as committed, so a refused batch writes
  // nothing; they are made again under the gate below. A live run's own
  // appends know the run from their last commit and go straight on: only a
  // run ended meanwhile by another writer then leaves lines unreferenced, as
  // a batch refused under the gate does.
  std::string session_id;
  if (text != nullptr && text->committed_run && batch.front().sequence == text->committed_run->last_sequence + 1) {
    session_id = text->committed_run->session_id;
  } else {
    // The writers' connection: the transaction below then finds the run's
    // pages in its cache (see connection_pool.hpp).
    auto connection = store.pool->acquire(ConnectionUse::write);
    if (!connection) return fail(std::move(connection.error()));
    auto run = read_run_state(store, **connection, run_id);
    if (!run) return fail(std::move(run.error()));
    if (auto checked = check_batch(run_id, run->status, run->last_sequence, batch); !checked) {
      return fail(std::move(checked.error()));
    }
    session_id = std::move(run->session_id);
  }

  // Payloads: journal lines of the batch in one write and one sync, each
  // large payload in its own artifact file; all synced before any row names
  // them. The files are the run's own, so this happens before the store's
  // write gate is taken: the syncs of many runs overlap instead of queueing
  // behind one another. A batch refused by the checks under the gate (the
  // run ended meanwhile) leaves its lines unreferenced, as a rollback does.
  bool const sync = store.env.sync_files;
  std::vector<Payload> payloads(n);
  std::vector<std::string> lines;
  std::vector<std::size_t> line_owner;
  for (std::size_t k = 0; k < n; ++k) {
    payloads[k].text = platform::json::write_sorted(batch[k].event);
    if (payloads[k].text.size() > kJournalPayloadMax) {
      payloads[k].artifact = true;
    } else {
      line_owner.push_back(k);
      lines.push_back(payloads[k].text);
    }
  }
  if (!lines.empty()) {
    auto refs = append_journal_lines(store.journal_folder, store.paths.agent_dir, run_id, lines, sync);
    if (!refs) return fail(std::move(refs.error()));
    for (std::size_t i = 0; i < line_owner.size(); ++i) payloads[line_owner[i]].payload_json = std::move((*refs)[i]);
  }
  std::vector<std::optional<PayloadArtifact>> artifacts(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (!payloads[k].artifact) continue;
    auto artifact = write_payload_artifact(store.paths.agent_dir, session_id, run_id, payloads[k].text, sync);
    if (!artifact) return fail(std::move(artifact.error()));
    artifacts[k] = std::move(*artifact);
  }

  // The run is read inside the transaction: under the gate nothing else of
  // this store writes, so its row is the one the checks and the projection
  // see, last_seq included, and the reads share the transaction's snapshot.
  auto writing = begin_write_transaction(store);
  if (!writing) return fail(std::move(writing.error()));
  sql::Database& db = writing->db();
  auto run = read_run_record(store, db, run_id);
  if (!run) return fail(std::move(run.error()));
  if (auto checked = check_batch(run_id, run->status, run->last_sequence, batch); !checked) {
    return fail(std::move(checked.error()));
  }
  if (text != nullptr) {
    text->session_id = run->session_id;
    // Rows a rolled-back batch left short get their committed text first.
    if (auto repaired = text->write_repairs(db); !repaired) return fail(std::move(repaired.error()));
  }

  bool terminal = false;
  bool non_delta = false;
  std::int64_t last_timestamp = 0;
  for (std::size_t k = 0; k < n; ++k) {
    bj::value const& event = batch[k].event;
    std::int64_t const timestamp = store.env.now_millis();
    last_timestamp = timestamp;
    std::string const type(protocol::recorded_event_type(event));
    terminal = terminal || is_terminal_event(event);
    non_delta = non_delta || !protocol::is_streaming_delta(event);

    Payload& payload = payloads[k];
    if (payload.artifact) {
      auto const& artifact = artifacts[k];
      if (auto row = db.run("INSERT INTO artifacts VALUES(?,?,?,'event_payload',?,'application/json',?,?,'ready',?)",
                            artifact->id, run->session_id, run_id, artifact->relative_path, artifact->size_bytes,
                            artifact->sha256, timestamp);
          !row) {
        return fail(std::move(row.error()));
      }
      payload.payload_json = "null";
      payload.artifact_id = artifact->id;
    }

    auto event_id = db.query_value<std::int64_t>(
        "INSERT INTO events(session_id,run_id,seq,type,request_id,timestamp,payload_json,raw_payload_json,"
        "raw_artifact_id) VALUES(?,?,?,?,?,?,?,?,?) RETURNING event_id",
        run->session_id, run_id, batch[k].sequence, type, request_id_of(event), timestamp, payload.payload_json,
        nullptr, payload.artifact_id);
    if (!event_id) return fail(std::move(event_id.error()));

    if (auto projected = project_adapter_event(db, *run, event, timestamp, text); !projected) {
      return fail(std::move(projected.error()));
    }

    RecordedEvent out;
    out.event_id = std::to_string(*event_id);
    out.session_id = run->session_id;
    out.run_id = std::string(run_id);
    out.sequence = batch[k].sequence;
    out.point_type = type;
    out.timestamp = timestamp;
    out.data = std::move(batch[k].event);
    recorded.push_back(std::move(out));
  }

  if (text != nullptr) {
    if (auto settled = text->settle(db, last_timestamp); !settled) return fail(std::move(settled.error()));
  }
  if (terminal) {
    if (auto finished = finalize_run_history(db, store.paths.agent_dir, run_id, true, last_timestamp); !finished) {
      return fail(std::move(finished.error()));
    }
  } else if (non_delta) {
    if (auto stamped = db.run(
            "UPDATE messages SET turn_id=(SELECT turn_id FROM runs WHERE id=?) WHERE run_id=? AND turn_id IS NULL",
            run_id, run_id);
        !stamped) {
      return fail(std::move(stamped.error()));
    }
  }
  if (auto advanced = db.run("UPDATE runs SET last_seq=? WHERE id=?", batch.back().sequence, run_id); !advanced) {
    return fail(std::move(advanced.error()));
  }
  auto touched = terminal || non_delta
                     ? db.run("UPDATE sessions SET updated_at=? WHERE id=?", last_timestamp, run->session_id)
                     : db.run("UPDATE sessions SET updated_at=? WHERE id=? AND updated_at<?", last_timestamp,
                              run->session_id, last_timestamp - 1000);
  if (!touched) return fail(std::move(touched.error()));

  if (auto committed = writing->tx.commit(); !committed) return fail(std::move(committed.error()));
  text_guard.committed = true;
  if (text != nullptr) {
    text->commit_batch(last_timestamp);
    // The run's end wrote and let go every row it held.
    if (terminal) {
      text->drop();
    } else {
      text->committed_run = AssistantTextCache::CommittedRun{batch.back().sequence, run->session_id};
    }
    store.lagging_rows.note(run->session_id, text->anchor, text->lagging());
  }

  std::int64_t newest = 0;
  std::string const& last_id = recorded.back().event_id;
  if (auto [end, ec] = std::from_chars(last_id.data(), last_id.data() + last_id.size(), newest);
      ec == std::errc() && end == last_id.data() + last_id.size()) {
    store.change_channel.publish(newest);
  }
  return recorded;
}

}  // namespace agent::point
