// The runners of "compile.start" and "compile.restart": reuse a running
// compiler runtime of the same configuration, refuse a conflicting one, or
// register a new one in the engine and send its "compile.start" command to
// the Node runtime in the background; then wait, looking at the engine's
// runtime record whenever the engine changes, until the runtime is ready or
// has failed. A restart first stops the runtime it names. The engine is held
// only for short reads and the start transaction, never across a wait or a
// command.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/error.hpp"
#include "workspace/core/cancellation.hpp"
#include "workspace/core/operation_model.hpp"
#include "workspace/core/runtime_start.hpp"
#include "workspace/host/operations/operation_records.hpp"

namespace workspace::host {

struct HostState;

//! The wait for readiness wakes on every engine change; it also looks again
//! this often, so a change that raised no notification is not missed for long.
inline constexpr std::chrono::milliseconds kReadyRecheck{250};
//! The start command's 900 s and 10 s more for its last events.
inline constexpr std::chrono::seconds kReadyWaitLimit{910};
inline constexpr std::chrono::seconds kStartCommandLimit{900};
inline constexpr std::string_view kConfigurationDiffers = "runtime configuration differs from requested start";

//! The engine's record of a start and the operation's start record, each
//! from the other.
core::RuntimeStart runtime_start_of(StartRuntime const& start);
StartRuntime start_record_of(core::RuntimeStart const& start);

//! Follows the record's runtime for 910 s, looking again at every engine
//! change notification (and at least every 250 ms): its `Runtime` once
//! ready and succeeded; operation failed with its error text (or
//! "runtime_start_failed") once stopped, failed or its compile failed;
//! result unknown "runtime_missing" or "runtime_outcome_unknown". A
//! cancellation stops the runtime: {"executed":true,"cancelled":true}.
boost::asio::awaitable<core::OperationOutcome> wait_runtime_ready(std::shared_ptr<HostState> host,
                                                                  core::RuntimeRecord record,
                                                                  core::CancellationToken token);

//! The start transaction: a fresh request id, the catalog refreshed, the
//! compile log prepared, and in one hold of the project either the current
//! runtime reused (same configuration) or a new one registered, whose
//! command is then sent in the background. The runtime record; the first
//! error's code otherwise ("resource_stopping", "watch_failed_stop_required",
//! "cleanup_unconfirmed", "owner_conflict", "state_conflict", and those of
//! the catalog, the workspace and `Engine::start_compiler_runtime`).
boost::asio::awaitable<platform::Result<core::RuntimeRecord>> begin_compiler_start(std::shared_ptr<HostState> host,
                                                                                  core::RuntimeStart start);

boost::asio::awaitable<core::OperationOutcome> run_compile_start(std::shared_ptr<HostState> host,
                                                                 OperationSubmission submission,
                                                                 core::CancellationToken token);
boost::asio::awaitable<core::OperationOutcome> run_compile_restart(std::shared_ptr<HostState> host,
                                                                   OperationSubmission submission,
                                                                   core::CancellationToken token);

}  // namespace workspace::host
