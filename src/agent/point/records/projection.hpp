// The projection of one stored run event into the conversation: the
// session's `messages` rows (assistant text, reasoning, plans, usage,
// diagnostics, tools, file changes, media, steering guidance, the failure
// diagnostic) and the run's status with the recovery bookkeeping of a turn
// start. Runs on the append's transaction only; never reads `events`.
// Lookups are keyed by the provider's native ids within the run, so a
// replayed event updates what it made before (except the kinds that are
// always new: tool starts, diagnostics, steering, the failure diagnostic).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/point/store/lagging_rows.hpp"
#include "agent/point/store/point_store.hpp"
#include "agent/point/records/run_events.hpp"
#include "platform/error.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/sqlite/transaction.hpp"

namespace agent::point {

//! A write of the run's rows: the store's `write_gate` held, the writers'
//! connection, and an immediate transaction on it. The members end in the
//! reverse order: rolled back unless committed, connection given back, gate
//! let go.
struct WriteTransaction {
  std::unique_lock<std::mutex> gate;
  PooledConnection connection;
  platform::sqlite::Transaction tx;

  platform::sqlite::Database& db() { return *connection; }
};

//! Takes the write gate, then the writers' connection, then begins the
//! transaction. Errors: the pool's, SQLite's.
platform::Result<WriteTransaction> begin_write_transaction(PointStore& store);

//! The messages a run streams into (its assistant text and its tools'
//! output), kept assembled between the run's appends so that a delta costs
//! what it adds, not what the message already holds: no parse and no
//! re-assembly of the stored content per delta. Owned by the run and used by
//! its appends, one at a time (the run's recordings are serialised), and by
//! the readers that bring its rows up to date, all under `anchor->mutex`.
//! While it holds a message, only it writes that row.
//!
//! A row may lag behind the run's events while its message streams: text
//! added at the end of a message is written with the row when the text not
//! yet in the row reaches half of what the row holds, or a second after the
//! row began to lag, and always when the message changes otherwise (its end
//! included), when the run ends, and when a reader asks (`write_lagging_rows`).
//! So the bytes written for a message stay within a few times its size, and
//! what is stored in the end is what a write per batch would have stored.
struct AssistantTextCache {
  struct Message {
    std::string id;
    std::int64_t ordinal = 0;
    std::optional<std::string> native_id;
    std::string status;
    boost::json::value content;
    //! Set while `content` leaves out its "text", which is then its parts'
    //! texts joined: a streamed message is held once, not twice, and its
    //! "text" is put back as the row is written.
    bool text_in_parts = false;
    //! A tool's message ("output" grows), not an assistant's ("text" grows).
    bool tool = false;
    //! Changed since the row was last written.
    bool dirty = false;
    //! Changed since the row was last written otherwise than by text added
    //! at its end (status, native id, parts, blocks...): written at the end
    //! of the batch.
    bool reshaped = false;
    //! Text that committed batches added at the end of the message and the
    //! row does not hold yet.
    std::string unwritten;
    //! `text_in_parts` when the row began to lag.
    bool unwritten_in_parts = false;
    //! Text the batch in progress added at the end of the message so far.
    std::string batch_tail;
    //! The row was written during the batch in progress.
    bool written_in_batch = false;
    //! The length of the content as last written.
    std::size_t row_bytes = 0;
    //! When the row began to lag (Unix milliseconds of that commit).
    std::int64_t lagging_since = 0;
  };
  //! Text the row of a message the cache let go lacks: it is added to the
  //! row as stored ("text", and the last part's text when `in_parts`; a
  //! tool's "output").
  struct Repair {
    std::string id;
    bool tool = false;
    bool in_parts = false;
    std::string tail;
  };
  //! A message's text of at least this many bytes is let go while its row
  //! is written (see `flush`).
  static constexpr std::size_t kSetAsideTextBytes = std::size_t{1} << 20;
  //! The row is written once the text it lacks reaches 1/kLagShareDivisor of
  //! what it holds.
  static constexpr std::size_t kLagShareDivisor = 2;
  //! ... or once it has lagged this long.
  static constexpr std::int64_t kLagMillis = 1000;

  AssistantTextCache();
  ~AssistantTextCache();
  AssistantTextCache(AssistantTextCache const&) = delete;
  AssistantTextCache& operator=(AssistantTextCache const&) = delete;

  std::optional<Message> message;
  //! The message held before `message`, its status and native id as its row
  //! holds them: when the run goes back to it (a streamed message with
  //! snapshots of others in between), it is taken up again without reading
  //! and parsing its row. A message still streaming is not displaced by one
  //! that is not.
  std::optional<Message> parked;
  //! The tool whose output the run streams last.
  std::optional<Message> tool;
  //! Rows of messages let go (a batch rolled back) that lack committed text.
  std::vector<Repair> repairs;
  //! The committed lag of messages let go during the batch in progress
  //! (written before they went): repairs again if the batch rolls back.
  std::vector<Repair> batch_orphans;
  //! The batch in progress changed what the cache holds.
  bool touched = false;
  //! The batch in progress wrote the repairs.
  bool repairs_written = false;
  //! The session of the run, as its last append found it.
  std::string session_id;
  //! The written form of the message, kept between writes so that a
  //! growing message is not allocated again for every batch; SQLite reads it
  //! in place (no copy of it beside the row it builds).
  std::string written;
  //! How readers reach the cache (lagging_rows.hpp).
  std::shared_ptr<CacheAnchor> anchor;

  //! The run as the last committed append through this cache left it: still
  //! open, with this last sequence, in this session. An append that
  //! continues it skips its check on the committed run before the payload
  //! write; the checks in its transaction still decide. Unset by `drop`.
  struct CommittedRun {
    std::int64_t last_sequence = 0;
    std::string session_id;
  };
  std::optional<CommittedRun> committed_run;

  //! Writes every held row that changed and the repairs. Errors: SQLite's,
  //! a repaired row that is not JSON.
  platform::Result<void> flush(platform::sqlite::Database& db);
  //! The end of a batch's projection: writes the rows that changed
  //! otherwise than at their end, that lag by half of what they hold, or
  //! that have lagged `kLagMillis` at `now_ms`. Errors: SQLite's.
  platform::Result<void> settle(platform::sqlite::Database& db, std::int64_t now_ms);
  //! Moves the held message to `parked` (writing it first when it changed
  //! otherwise than at its end), unless `parked` holds a streaming message
  //! and this one is not streaming: it is then written and let go.
  platform::Result<void> park(platform::sqlite::Database& db);
  //! Writes the held tool's row when it changed and lets it go.
  platform::Result<void> let_go_tool(platform::sqlite::Database& db);
  //! Writes every held row that changed and lets all go (another writer
  //! of the batch changes them next).
  platform::Result<void> let_go_all(platform::sqlite::Database& db);
  //! Adds to their rows the text that `repairs` name, once per batch.
  //! Errors: SQLite's, a row that is not JSON.
  platform::Result<void> write_repairs(platform::sqlite::Database& db);
  //! The batch's changes are committed, at `now_ms`.
  void commit_batch(std::int64_t now_ms);
  //! The batch's transaction did not commit: what the batch changed goes,
  //! with every held message (the next delta reads its row again); rows that
  //! lack committed text get it from `repairs`.
  void rollback_batch();
  //! Whether some row of the cache lacks committed text.
  bool lagging() const;
  //! Forgets both messages: the run ended, or another writer changed
  //! assistant rows. Rows that lack committed text must be written first.
  void drop() {
    message.reset();
    parked.reset();
    tool.reset();
    repairs.clear();
    batch_orphans.clear();
    std::string().swap(written);
    committed_run.reset();
  }
};

//! Brings every row of `session_id` (of every session when empty) that lags
//! behind its run's events up to date, each cache in a transaction of its
//! own under `write_gate`. Readers of messages call it before they read, with
//! neither `write_gate` nor `lifecycle_lock` held. Errors: SQLite's.
platform::Result<void> write_lagging_rows(PointStore& store, std::string_view session_id);
//! The same for one cache.
platform::Result<void> write_lagging_rows(PointStore& store, AssistantTextCache& cache);
//! The end of the cache's run: what its rows lack is written (best effort:
//! a store that fails keeps the events, not the rows' last text), then the
//! cache forgets everything.
void close_text_cache(PointStore* store, AssistantTextCache& cache);

//! Applies `event` to the conversation of `run`; `now_ms` stamps every row it
//! writes. With `text`, assistant text goes through it and its row is written
//! by `text->flush`, which the caller runs before anything reads the
//! messages of the run and before the commit. Errors: SQLite's, a stored
//! content_json that is not JSON.
platform::Result<void> project_adapter_event(platform::sqlite::Database& db, RunRecord const& run,
                                             boost::json::value const& event, std::int64_t now_ms,
                                             AssistantTextCache* text = nullptr);

//! Inserts a message with content {"schema_version":1,"text":text} and the
//! session's next ordinal; gives its new id.
platform::Result<std::string> insert_message(platform::sqlite::Database& db, std::string_view session_id,
                                             std::string_view run_id, std::string_view role, std::string_view text,
                                             std::string_view status, std::optional<std::string_view> native_id,
                                             std::int64_t now_ms);

//! Stamps `next` with "_async_question_revision" when it gains its first
//! async question block (a "blocks" element whose "type" is
//! "async_question"). Errors: SQLite's.
platform::Result<void> check_async_question_revision(platform::sqlite::Database& db, RunRecord const& run,
                                                     boost::json::value const* previous, boost::json::object& next);

}  // namespace agent::point
