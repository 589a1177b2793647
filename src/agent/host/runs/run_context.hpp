// A run's preparation: from the stored session and run to a running native
// session and the exact prompt to submit.
//
// - `prepare_run_context`: the start options and the context preamble; a
//   plain start or resume, or, when the conversation needs it (another
//   provider, an earlier branch, a bound or relinked project, a lost native
//   session), the rebuild: a recovery attempt, the recorded transcript of
//   the run's branch, and a fresh native session that gets the transcript as
//   reference data in one message or, when too large, in read-only
//   fragments first.
// - `run_context_job`: the transcript load, and the summary worker's
//   background job that does nothing.
// - The prompt texts of a rebuild, kept as pure functions.
//
// Runs inside the run's task on the daemon's state thread; store work goes
// to the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/runs/run_engine.hpp"
#include "agent/point/records/run_context.hpp"
#include "agent/protocol/adapter_error.hpp"
#include "platform/task.hpp"

namespace agent::host {

using PreparedRun = PreparedRunSession;

//! A rebuilt prompt goes as one message while it has at most this many
//! bytes and its JSON string encoding at most `kSingleMessageJsonLimit`.
inline constexpr std::size_t kSingleMessageLimit = 262144;
inline constexpr std::size_t kSingleMessageJsonLimit = 524288;
//! Bytes of the records' JSON text one fragment carries at most.
inline constexpr std::size_t kFragmentLimit = 98304;

// ---- prompt texts ----------------------------------------------------------------------

//! The note that opens a rebuilt prompt for `reason`; none for an unknown one.
std::optional<std::string_view> recovery_note(std::string_view reason);

//! {"current_request": prompt} as compact JSON.
std::string current_request_json(std::string_view prompt);

//! The single-message prompt: the note, the reference-data rules, the
//! records' JSON array and the current request.
std::string single_message_prompt(std::string_view note, std::string_view records_json, std::string_view prompt);

//! Cuts `text` into consecutive slices of at most `limit` bytes, each cut
//! moved back before a UTF-8 continuation byte so no character is split.
std::vector<std::string_view> cut_history_fragments(std::string_view text, std::size_t limit = kFragmentLimit);

//! The read-only fragment prompt `index` (from 1) of `total`.
std::string fragment_prompt(std::size_t index, std::size_t total, std::string_view fragment);

//! The prompt after the last fragment.
std::string completion_prompt(std::string_view prompt);

//! "\n\nAttached images in order (...): " and the ids as a JSON array; empty
//! without ids.
std::string images_line(std::span<std::string const> ids);

//! The records as one compact JSON array; `records` is emptied.
std::string take_transcript_json(std::vector<point::TranscriptRecord>& records);

//! Whether a rebuilt prompt may go as one message.
bool fits_single_message(std::string_view prompt);

//! "<phase>: <code>", then " [native_method]", " (native_code)",
//! ": native_message" and a line break with startup_stderr, where present.
std::string adapter_error_text(protocol::AdapterError const& error);

// ---- the context job -------------------------------------------------------------------

enum class ContextJobMode : std::uint8_t { background = 0, recovery = 1 };

//! "cancelled"/"summary" when the host shuts down already; background mode:
//! an empty list at once; recovery mode: the run's recovery transcript, or
//! "context_source_unavailable"/"summary" on any failure (never a part).
boost::asio::awaitable<protocol::AdapterResult<std::vector<point::TranscriptRecord>>> run_context_job(
    std::shared_ptr<point::PointStore> store, platform::BlockingPool& pool, std::string run_id, ContextJobMode mode,
    platform::StopReceiver shutdown);

// ---- the preparation -------------------------------------------------------------------

//! Prepares the run's native session (see the top of this file). Errors:
//! "point_storage_error"/"point" for every store failure; refusals before
//! any start ("unsupported_provider", "provider_not_configured" in phase
//! "prepare", "recovery_delivery_uncertain"/"context", "cancelled"/"host");
//! the rebuild's and the start's own.
boost::asio::awaitable<protocol::AdapterResult<PreparedRun>> prepare_run_context(
    RunServices services, std::shared_ptr<LiveRunState> live, std::optional<std::string> resume_id,
    std::optional<adapter::McpServerRef> mcp_server);

}  // namespace agent::host
