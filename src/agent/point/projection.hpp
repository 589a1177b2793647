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
#include <optional>
#include <string>
#include <string_view>

#include "agent/point/run_events.hpp"
#include "platform/error.hpp"
#include "platform/sqlite/database.hpp"

namespace agent::point {

//! The assistant message a run streams into, kept assembled between the
//! run's appends so that a delta costs what it adds, not what the message
//! already holds: no parse and no re-assembly of the stored text per delta,
//! and one write of the row per batch. Owned by the run and used by its
//! appends only, one at a time (the run's recordings are serialised).
//! While it holds a message, only the run's appends write that row.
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
    //! Changed since the row was last written.
    bool dirty = false;
  };
  //! A message's text of at least this many bytes is let go while its row
  //! is written (see `flush`).
  static constexpr std::size_t kSetAsideTextBytes = std::size_t{1} << 20;

  std::optional<Message> message;
  //! The message held before `message`, as its row was last written: when
  //! the run goes back to it (a streamed message with snapshots of others
  //! in between), it is taken up again without reading and parsing its row.
  //! A message still streaming is not displaced by one that is not.
  std::optional<Message> parked;
  //! The written form of the message, kept between writes so that a
  //! growing message is not allocated again for every batch; SQLite reads it
  //! in place (no copy of it beside the row it builds).
  std::string written;

  //! The run as the last committed append through this cache left it: still
  //! open, with this last sequence, in this session. An append that
  //! continues it skips its check on the committed run before the payload
  //! write; the checks in its transaction still decide. Unset by `drop`.
  struct CommittedRun {
    std::int64_t last_sequence = 0;
    std::string session_id;
  };
  std::optional<CommittedRun> committed_run;

  //! Writes the row when it changed (content, status, native id). Errors:
  //! SQLite's.
  platform::Result<void> flush(platform::sqlite::Database& db);
  //! Writes the message when it changed and keeps it as `parked`, unless
  //! `parked` holds a streaming message and this one is not streaming (it
  //! is then forgotten).
  platform::Result<void> park(platform::sqlite::Database& db);
  //! Forgets both messages: their append rolled back, the run ended, or
  //! another writer changed assistant rows.
  void drop() {
    message.reset();
    parked.reset();
    std::string().swap(written);
    committed_run.reset();
  }
};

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
