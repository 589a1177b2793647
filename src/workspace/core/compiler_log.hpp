// The compiler log of a project: where the runtime writes the compiler's
// output (<data root>/<project>/compiler/compile.txt), the generation that
// numbers each compile run, and the small state record that snapshots report
// and the page route reads. The daemon never writes the log's text; the
// runtime truncates it at the start of a run and appends up to the limit.
//
// Like the rest of the registry, the record lives on the daemon's one state
// thread; the page route copies what it needs, reads the file on the
// blocking pool and applies its status changes afterwards, with the record's
// page lock held so that two page reads of one project never interleave.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async_lock.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "workspace/core/compiler_log_settings.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::core {

class WorkspaceRegistry;

inline constexpr std::string_view kInvalidProjectIdCode = "invalid_project_id";
inline constexpr std::string_view kDataRootUnavailableCode = "workspace_data_root_unavailable";
inline constexpr std::string_view kCompilerLogWriteFailedCode = "compiler_log_write_failed";
inline constexpr std::string_view kCompilerLogReadFailedCode = "compiler_log_read_failed";
inline constexpr std::string_view kCompilerLogOutsideRootCode = "compiler_log_outside_root";
inline constexpr std::string_view kCompilerLogUnavailableCode = "compiler_log_unavailable";
inline constexpr std::string_view kCompilerLogGenerationExhaustedCode = "compiler_log_generation_exhausted";


//! The open read handle the page route keeps between pages, with the
//! identity of the file it was opened on.
struct CompilerLogReader {
  platform::fs::UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
};

//! One per workspace state.
struct CompilerLog {
  //! The execution scope key of the run that owns the current generation;
  //! absent until a run is prepared.
  std::optional<std::string> scope_key;
  std::uint64_t generation = 0;
  //! Shared so that a page read on the blocking pool can use it while the
  //! record stays on the state thread.
  std::shared_ptr<CompilerLogReader> reader;
  //! Set when a run was prepared while an earlier run's file existed: until
  //! the runtime reports the run, readers treat the file as empty.
  bool stale = false;
  protocol::CompilerLogStatus status = protocol::CompilerLogStatus::unavailable;
  //! Held across one page read.
  platform::AsyncMutex page_lock;
};

//! A project id that may name a folder: 1 to 128 bytes of [A-Za-z0-9_-].
bool is_valid_log_project_id(std::string_view project_id);

//! The checked path of the project's log file. Blocking (metadata reads, and
//! with `create` the two folders, mode 0700). Codes: "invalid_project_id",
//! "workspace_data_root_unavailable", "compiler_log_write_failed",
//! "compiler_log_read_failed", "compiler_log_outside_root" (a link or
//! anything but a folder on the way, anything but a regular file at the end,
//! or a canonical form outside the data root). An absent file is no error.
platform::Result<std::filesystem::path> compiler_log_path(std::filesystem::path const& data_root,
                                                          std::string_view project_id, bool create);

//! What a prepared run hands the runtime.
struct PreparedRun {
  std::string log_path;
  std::uint64_t generation = 0;
  std::uint64_t limit_bytes = 0;
};

//! Waits for the project's compile-log lock (creating its workspace state
//! when there is none); nothing without compiler logs. Held around
//! `prepare_compiler_run` so two runs of a project are prepared in turn.
boost::asio::awaitable<std::optional<platform::AsyncMutex::Guard>> lock_compiler_log_for_run(
    std::optional<CompilerLogSettings> settings, std::shared_ptr<WorkspaceRegistry> registry, std::string project_id);

//! Prepares a new run of the compiler identified by `identity`: a new
//! generation, status "resetting", and "logPath", "logLimitBytes" and
//! "resetLog" set in `payload` when it is an object. Nothing without
//! compiler logs, or when the path cannot be prepared; that failure is
//! written to standard error and leaves `payload` as it was.
std::optional<PreparedRun> prepare_compiler_run(std::optional<CompilerLogSettings> const& settings,
                                                WorkspaceRegistry& registry,
                                                protocol::RuntimeIdentity const& identity,
                                                boost::json::value& payload);

//! The snapshot view: absent without compiler logs, without a registered
//! state (nothing is created), before the first prepared run, or when the
//! path gives a code. The size is 0 when the file cannot be examined.
std::optional<protocol::CompilerLogState> compiler_log_state(std::optional<CompilerLogSettings> const& settings,
                                                             WorkspaceRegistry const& registry,
                                                             std::string const& project_id);

//! The events of the compiler runtime that move the log's state.
enum class CompilerLogEvent {
  //! The compiler runtime reported "started", "failed" or "exited".
  runtime_reported,
  //! "compiler.log.truncated" for the run's key.
  truncated,
  //! "compiler.log.error" for the run's key.
  error,
};

//! Applies one event to `log`; for `truncated` and `error` only when
//! `scope_key` is the run's key. `data` is the event's data ("stage" "open"
//! makes an error "unavailable", anything else "incomplete"). True when the
//! log changed (the caller then wakes the change notifier).
bool apply_compiler_log_event(CompilerLog& log, CompilerLogEvent event, std::string_view scope_key,
                              boost::json::value const& data);

//! `apply_compiler_log_event` on the project's registered state, waking the
//! registry's change notifier after a change; false without such a state.
bool note_compiler_log_event(WorkspaceRegistry& registry, std::string const& project_id, CompilerLogEvent event,
                             std::string_view scope_key, boost::json::value const& data);

}  // namespace workspace::core
