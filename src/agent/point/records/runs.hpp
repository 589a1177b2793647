// The rows of a run outside its event log: the run as created (run row, user
// message, attachment links, prepared input, title, turn and branch), the
// delivery state of its input, the outstanding process it owns while it
// lives, the pause of queued inputs after a run that did not complete, the
// run input view, and the attachment loader that checks a stored file
// against its row before anyone uses it.
//
// Blocking: SQLite and file work; callers on the state thread await these on
// the blocking pool. Every multi-statement writer holds `write_gate`.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/point/store/point_store.hpp"
#include "platform/error.hpp"

namespace agent::point {

namespace run_codes {
inline constexpr std::string_view kAttachmentNotFound = "attachment_not_found";
inline constexpr std::string_view kAttachmentPathEscape = "attachment_path_escape";
inline constexpr std::string_view kAttachmentIntegrityFailed = "attachment_integrity_failed";
inline constexpr std::string_view kImageContextLimitExceeded = "image_context_limit_exceeded";
inline constexpr std::string_view kRunInputMissing = "run_input_missing";
inline constexpr std::string_view kRunInProgress = "project_busy";
inline constexpr std::string_view kCleanupUnconfirmed = "cleanup_unconfirmed";
inline constexpr std::string_view kContinuationSourceMissing = "continuation_source_missing";
inline constexpr std::string_view kContinuationSourceNotCancelled = "continuation_source_not_cancelled";
inline constexpr std::string_view kContinuationTurnMissing = "continuation_turn_missing";
}  // namespace run_codes

//! The default title of a new session; the first run renames it.
inline constexpr std::string_view kDefaultSessionTitle = "新会话";
//! Characters of the prompt a session is named after.
inline constexpr std::size_t kTitleCharacters = 48;
//! Largest attachment file.
inline constexpr std::uint64_t kAttachmentByteLimit = 8388608;
//! Most image attachments a run's context may carry.
inline constexpr std::size_t kImageContextLimit = 16;

//! What `create_run` writes (the caller checked the input already).
struct NewRun {
  std::string run_id;
  std::string session_id;
  std::string request_id;
  std::string prompt;
  std::vector<std::string> attachment_ids;
  //! The run's command as JSON; role "command" when its kind is "compact"
  //! or "continue". A "continue" command takes the turn of the session's
  //! latest run on its active branch, which must be cancelled.
  std::optional<boost::json::value> command;
  //! A retry: the run it repeats and that run's user message, which the
  //! retry reuses instead of writing a new one.
  std::optional<std::string> retry_of;
  std::string retry_message_id;
};

//! Writes the run (status 'starting', cleanup 'cleaned'), its user message
//! (content {"schema_version":1,"text":prompt}, or {"attachments":[…],
//! "text":prompt} with attachments), the attachment links, the prepared
//! input ('passthrough-v1', delivery 'prepared'), the default title renamed
//! to the first 48 characters of the prompt, the turn and its link to the
//! active branch, in one transaction. Errors: the session loader's, the
//! attachment loader's, "retry_outside_branch", the continuation's
//! "continuation_source_missing", "continuation_source_not_cancelled" and
//! "continuation_turn_missing", SQLite's; refusals (409)
//! when the store's one-run indexes would be broken: "project_busy" while a
//! run of the session or its project is live, else "cleanup_unconfirmed"
//! while one's process was not confirmed gone.
platform::Result<void> create_run(PointStore& store, NewRun const& run);

namespace run_codes {
inline constexpr std::string_view kNotARecovery = "not_a_recovery";
inline constexpr std::string_view kRecoveryRetryNotSafe = "recovery_retry_not_safe";
inline constexpr std::string_view kMissingPrompt = "missing_prompt";
}  // namespace run_codes

//! What a retry of a failed recovery reuses.
struct RetryInput {
  std::string session_id;
  std::string user_message_id;
  std::string prompt;
  //! The command of the prepared input, when it names one (not null).
  std::optional<boost::json::value> command;
};

//! Whether run `source_run_id` may be retried: it has a recovery attempt
//! ("not_a_recovery"); its session is active and in scope (the session
//! loader's error); the run carries the session's provider and
//! provider_revision, has ended, its cleanup is 'cleaned', the attempt
//! failed with its input still 'prepared', and it is the session's latest
//! run ("recovery_retry_not_safe"); its prepared input has a text prompt
//! ("missing_prompt"). Gives the input with its command. Writes nothing.
platform::Result<RetryInput> check_retry_eligibility(PointStore& store, std::string_view source_run_id);

//! The description {"id","filename","mime"} and canonical path of an
//! attachment of the session, after checking the file against its row.
struct LoadedAttachment {
  boost::json::object description;
  std::filesystem::path path;
  //! The bytes that were checked against the row.
  std::string bytes;
};

//! Loads attachment `id` of the session: the id must be a UUID
//! ("attachment_not_found"); the row must exist ("sqlite_no_row"); the file
//! is opened beneath the attachments folder, so no link leads out of it
//! ("attachment_path_escape"); its size is checked on the open descriptor
//! before anything is read and must not pass 8388608 bytes, then size and
//! SHA-256 must equal the row's ("attachment_integrity_failed").
platform::Result<LoadedAttachment> load_attachment(PointStore& store, std::string_view session_id,
                                                   std::string_view id);

//! An attachment as just stored.
struct StoredAttachment {
  std::string id;
  //! As stored: the given name cut to its first 200 characters.
  std::string filename;
  std::string mime;
  std::uint64_t size_bytes = 0;
};

//! Characters of an attachment's filename that are kept.
inline constexpr std::size_t kAttachmentFilenameCharacters = 200;

//! Stores `bytes` as a new attachment of the session. The store's write gate
//! is held from the session load to the row insert, across the file work, so
//! no removal of the session runs in between. The file is written as
//! attachments/<id>.tmp (created exclusively, mode 0600: the user's images
//! and reference documents), synced, renamed to the bare id and the folder
//! synced; then the row. A failed store leaves no file behind. Errors: the
//! session load's ("session_not_found" ...), "image_too_large" for 0 bytes or
//! more than 8388608, "content_path_escape" when the attachments folder
//! resolves outside the data folder, the file layer's, SQLite's.
platform::Result<StoredAttachment> store_attachment(PointStore& store, std::string_view session_id,
                                                    std::string_view bytes, std::string_view filename,
                                                    std::string_view mime);

//! The canonical paths of the run's image attachments in position order;
//! more than 16 fail "image_context_limit_exceeded". `whole_branch` takes
//! every attachment of the session's active branch instead of the run's own.
platform::Result<std::vector<std::string>> run_image_attachment_paths(PointStore& store, std::string_view run_id,
                                                                      bool whole_branch);

//! Records the input's delivery `state` ("unknown" before the submit,
//! "sent" after it) with what was handed over: {"attachment_refs",
//! "command" (the prepared input's, or null), "method", "prompt",
//! "schema_version":1, "transport"} by the run's provider. A rebuilt run
//! (one with a recovery attempt) writes into its attempt, with the whole
//! branch's attachments; any other into its run input. Errors: the run
//! read's, "run_input_missing", "unsupported_provider", JSON and SQLite's.
platform::Result<void> record_input_delivery(PointStore& store, std::string_view run_id, std::string_view state,
                                             std::string_view prompt);

//! Marks the run's process outstanding: cleanup 'pending' with the ownership
//! record {"guardian":false,"identity_verified":false,"pid":pid,
//! "schema_version":1}, so a daemon killed now leaves a run whose process
//! the next start-up checks.
platform::Result<void> set_run_cleanup_pending(PointStore& store, std::string_view run_id, std::int64_t pid);

//! Cleanup 'pending' before a native start, the ownership left as it is (the
//! process is recorded once the start reports it).
platform::Result<void> set_run_cleanup_pending(PointStore& store, std::string_view run_id);

//! Records the native session the run's program reported: a run whose
//! conversation moved on (another provider revision, save a codex run whose
//! unbound conversation was bound to a project meanwhile) gets a
//! 'superseded' binding of its own; a current run reuses the active binding
//! of the same native id and provider, or supersedes it by a new active one,
//! which a rebuilt run turns into its attempt's 'candidate'. The run points
//! at the binding and carries the process ownership. A terminal run:
//! "run_already_terminal". One transaction.
platform::Result<void> record_provider_binding(PointStore& store, std::string_view run_id,
                                               std::string_view native_session_id, std::int64_t pid);

//! Pauses the queued inputs of the session (every active session in scope
//! when none is given): queued, dispatching and steering items and items
//! held for editing become 'paused' with `error_code` ("steer_outcome_unknown"
//! for steering ones), each revision + 1.
platform::Result<void> pause_queue_after_failure(PointStore& store, std::string_view error_code,
                                                 std::optional<std::string_view> session_id);

//! GET /api/runs/{id}/input's answer: the run input {delivery_state,
//! input_digest, policy_version, prepared_input, submitted_input}, content
//! references resolved; with a recovery attempt, the attempt's object plus
//! "original_input" and "recovery". Errors: the run read's, a missing input
//! row ("run_input_missing"), stored JSON that does not parse, the content
//! store's.
platform::Result<boost::json::value> run_input_view(PointStore& store, std::string_view run_id);

//! The recovery object of the run, or none without a recovery attempt.
platform::Result<std::optional<boost::json::object>> recovery_input_view(PointStore& store, std::string_view run_id);

}  // namespace agent::point
