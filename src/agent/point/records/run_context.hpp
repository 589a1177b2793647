// What a run's preparation reads and writes of the store besides the run
// rows themselves: whether a conversation's native session must be rebuilt,
// the run's reference context and attachment ids, the recorded transcript
// of the run's branch, and the recovery attempt of a rebuilt run (created,
// switched to fragments, prepared). Also the developer simulation that
// replaces a test conversation's native binding by one no program knows.
//
// Blocking: SQLite and file work; callers on the state thread await these on
// the blocking pool. Every multi-statement writer holds `write_gate`.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/point/store/point_store.hpp"
#include "platform/error.hpp"

namespace agent::point {

namespace recovery_codes {
inline constexpr std::string_view kRunAlreadyTerminal = "run_already_terminal";
inline constexpr std::string_view kDeliveryUncertain = "delivery_uncertain";
inline constexpr std::string_view kMissingRecoveryBinding = "missing_recovery_binding";
inline constexpr std::string_view kRecoveryAlreadyPrepared = "recovery_already_prepared";
inline constexpr std::string_view kRecoveryAttemptMissing = "recovery_attempt_missing";
inline constexpr std::string_view kArtifactNotReady = "artifact_integrity_failed";
inline constexpr std::string_view kReferenceContextLimitExceeded = "reference_context_limit_exceeded";
}  // namespace recovery_codes

//! The reason a rebuild runs when the conversation carries none.
inline constexpr std::string_view kNativeSessionMissing = "native_session_missing";
//! Longest reference-context text.
inline constexpr std::size_t kReferenceContextLimit = 65536;
//! Messages one transcript query reads.
inline constexpr std::int64_t kTranscriptPageRows = 100;

//! "provider_switch", "history_branch", "workspace_bound" or
//! "workspace_relinked": the reasons a conversation itself carries.
bool is_context_reason(std::string_view reason);

//! Whether the session's next run must rebuild its native session: for no
//! reason, "workspace_relinked", or "workspace_bound" on a codex session
//! that still has its active native session, only when its binding was
//! found invalid and none is active (`session_binding_invalid`); for any
//! other reason always.
platform::Result<bool> session_needs_rebuild(PointStore& store, std::string_view session_id);

//! Clears the session's context reason when it is still `reason`.
platform::Result<void> clear_context_reason(PointStore& store, std::string_view session_id, std::string_view reason);

//! The attachment ids of the run's user message by position, or (session
//! wide) every attachment of the session's active branch, distinct, by
//! message ordinal then position. The run must load.
platform::Result<std::vector<std::string>> list_run_attachment_ids(PointStore& store, std::string_view run_id,
                                                                   bool session_wide);

//! The reference documents of the run's input (or of the session's active
//! branch) as the header line and one compact JSON array; empty without
//! any. Over 65536 bytes: "reference_context_limit_exceeded" (400).
platform::Result<std::string> build_reference_context(PointStore& store, std::string_view run_id, bool whole_branch);

//! One message of a recovery transcript.
struct TranscriptRecord {
  std::string message_id;
  std::int64_t ordinal = 0;
  std::string role;
  std::string status;
  //! The stored content with its content references resolved.
  boost::json::value content;
  //! Bytes of the stored content text (not part of the record's JSON): what
  //! the writer of the records' text reserves ahead.
  std::int64_t stored_bytes = 0;
};

//! {"content","message_id","ordinal","role","status"} (the record's parts
//! moved in).
boost::json::value transcript_record_json(TranscriptRecord record);

//! The user, assistant and tool messages of the run's branch below its
//! recovery attempt's boundary, in ordinal order, after checking every
//! artifact of that history. Any failure fails the whole load.
platform::Result<std::vector<TranscriptRecord>> load_recovery_transcript(PointStore& store, std::string_view run_id);

//! Opens the run's recovery attempt ('building') for `reason`: the input
//! must still be 'prepared' ("delivery_uncertain"); the newest 'active' or
//! 'invalid' binding becomes the attempt's old binding and 'invalid' (none:
//! "missing_recovery_binding" unless `reason` is a context reason); the run's
//! clean-up becomes 'cleaned'. A terminal run: "run_already_terminal"; a run
//! with an attempt already fails on the key. One transaction.
platform::Result<void> create_recovery_attempt(PointStore& store, std::string_view run_id, std::string_view reason);

//! The attempt goes in fragments ('transcript-batched-v2'); unless it is
//! still 'building' and undelivered: "recovery_already_prepared".
platform::Result<void> mark_recovery_batched(PointStore& store, std::string_view run_id);

//! The attempt's prepared input {"attachment_refs" (the session's branch),
//! "prompt","schema_version":1}, the prompt's digest and the message count;
//! status 'prepared'. Unless it was 'building' and undelivered:
//! "recovery_already_prepared".
platform::Result<void> record_prepared_recovery_input(PointStore& store, std::string_view run_id,
                                                      std::string_view prompt, std::int64_t message_count);

//! Replaces the active native binding of an eligible recovery-test session
//! (codex, an active binding, no context reason) by a fresh one whose native
//! id no program knows. False when the session is not eligible (also when it
//! does not load); store failures are errors.
platform::Result<bool> simulate_missing_native_session(PointStore& store, std::string_view session_id);

}  // namespace agent::point
