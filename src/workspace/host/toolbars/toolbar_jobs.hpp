// The toolbar's long jobs (a preview, a release): the runner that admits a
// job as a "production.preview" / "production.release" operation and
// supervises it, the events a job sends to its toolbar window, the upload
// through Main's "tool.upload", and the toolbar's own production build with
// the checks of its output on disk.
//
// A job's build never admits itself: it runs "production.start" in the job
// operation's context, which already holds the compiler claim.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/core/operation_model.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/core/toolbars.hpp"
#include "workspace/host/clients/views.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct HostState;
class DesktopClients;

inline constexpr std::string_view kToolbarEventName = "WorkspaceToolbarEvent";
inline constexpr std::string_view kPlatformUploadRequired = "IDE_UPLOAD_CAN_NOT_UPLOAD_ERROR";
inline constexpr std::string_view kInvalidUploadReceipt = "invalid_production_upload_receipt";

//! The toolbar build's times.
struct ToolbarBuildTimings {
  std::chrono::seconds start_limit{600};
  std::chrono::seconds status_limit{20};
  std::chrono::milliseconds poll_period{400};
  std::chrono::seconds deadline{600};
};

//! One job as the release commands hand it to the runner.
struct ToolbarJobRequest {
  std::shared_ptr<HostState> host;
  //! The toolbar call's owner; the operation's caller.
  core::OperationCaller owner;
  //! {"force"} for a preview, {"version","description"} for a release.
  boost::json::object payload;
  std::string client_token;
  std::string view_id;
  protocol::RuntimeIdentity identity;
  //! "preview" or "release".
  std::string name;
  //! The toolbar call scope the runner runs in: its token, when it has one,
  //! is the parent of the job's.
  std::optional<core::OperationContext> scope;
};

//! What a job body gets.
struct ToolbarJobRun {
  std::shared_ptr<HostState> host;
  std::string client_token;
  std::string view_id;
  protocol::RuntimeIdentity identity;
  std::string name;
  boost::json::object payload;
  std::shared_ptr<core::ToolbarJob> job;
  //! The job operation's context (it holds the compiler claim).
  core::OperationContext context;
  ToolbarBuildTimings timings;
};

//! Admits the job's operation and answers the admission with "workspaces"
//! (the project's snapshots), accepted or not; the job runs in the
//! operation.
boost::asio::awaitable<ApiResult<boost::json::value>> run_toolbar_job_operation(ToolbarJobRequest request);

//! The operation outcome of a finished job: `result` is the job body's,
//! `cleanup` the note of its build's cancel (an error code).
core::OperationOutcome toolbar_job_outcome(ApiResult<boost::json::value> const& result,
                                           core::ToolbarJob const& job, std::optional<std::string> const& cleanup);

//! The job body: the preview for "preview", the release otherwise.
boost::asio::awaitable<ApiResult<boost::json::value>> toolbar_production(ToolbarJobRun run);

// ---- events and upload ----

//! "WorkspaceToolbarEvent" {"args":[payload],"method"} to the view, target
//! "view" then "toolbar"; a refused first delivery is the answer and the
//! second is not made.
ApiResult<void> emit_toolbar_event(DesktopClients& clients, std::string const& client_token,
                                   std::string const& view_id, std::string_view method, boost::json::value payload);

//! {"percent","message"}.
boost::json::value progress_payload(int percent, std::string_view message);

//! Main's answer to "tool.upload" read as a receipt; sets and clears the
//! job's upload flags as the rejection says.
ApiResult<boost::json::value> read_upload_receipt(boost::json::value const& answer, core::ToolbarJob& job);

//! "tool.upload" [identity, details, viewId] at Main, unless the job is
//! cancelled ("request_cancelled", Main not asked).
boost::asio::awaitable<ApiResult<boost::json::value>> upload_production(ToolbarJobRun const& run,
                                                                       boost::json::object details);

// ---- the toolbar build ----

//! `<data root>/<project>/toolbar/<sha256 hex of the scope key>`: the
//! build's output folder, as the runtime writes it.
std::filesystem::path toolbar_output_folder(std::filesystem::path const& project_data, std::string_view scope_key);

//! A build's start, in milliseconds since the epoch, read from the clock the
//! file system stamps changes with (the system clock at the kernel's tick):
//! a file written after this reading never carries an earlier stamp.
std::uint64_t build_start_milliseconds();

//! One tick of that clock (a few milliseconds; 10 ms when the system does
//! not say).
std::chrono::nanoseconds file_clock_tick();

//! Whether a manifest the file system stamped at `modified_ms` was written
//! by the build started at `started_at_ms` (both milliseconds since the
//! epoch). A stamp up to one `tick` before the start counts as fresh: the
//! start and the stamp may come from clocks a tick apart, and a manifest
//! written right after the start must never be taken for an old one. One
//! older than that was left by an earlier build.
bool manifest_is_fresh(std::uint64_t modified_ms, std::uint64_t started_at_ms, std::chrono::nanoseconds tick);

//! The checks of a finished build's output: none when the output is usable,
//! else the code. `started_at_ms` is the build's `build_start_milliseconds`.
//! Blocking.
std::optional<std::string> check_build_output(std::optional<std::filesystem::path> const& data_root,
                                              std::string const& project_id, std::string const& scope_key,
                                              std::uint64_t started_at_ms);

//! Starts the build in the job's runtime, follows it, cancels it when the
//! job gives up, and checks its output; answers startedAt (milliseconds
//! since the epoch).
boost::asio::awaitable<ApiResult<std::uint64_t>> run_toolbar_build(ToolbarJobRun const& run, bool minify);

}  // namespace workspace::host
