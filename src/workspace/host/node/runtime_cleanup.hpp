// The runtime cleanup: when a runtime generation ends (a compiler stop or
// failure, a lost event stream, the Node child's loss, a remote close, a
// plugin operation, the daemon's shutdown), what other subsystems bound to
// that exact `RuntimeIdentity` is released once, however many callers ask at
// the same time.
//
// `run_runtime_cleanup` starts the cleanup (or joins the one running for the
// identity, through the fence table of the project's workspace state) and
// returns as soon as the generation's remote-debug session is revoked; a
// worker task then releases the toolbar state, the DevTools leases, the data
// channels and waits for the remote-debug session to confirm its end, and a
// supervisor task writes the outcome into the runtime record ("remoteCleanup")
// and hands it to every reader (`wait_runtime_cleanup_result`). Both tasks run
// on when a caller stops waiting.
//
// The remote-debug release is `revoke_runtime` / `confirm_runtime_closed` of
// remote_debug_shutdown.hpp, the same teardown project retirement uses.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/core/cleanup_fences.hpp"
#include "workspace/host/common/tasks.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct HostState;

inline constexpr std::string_view kRuntimeCleanupWorkerFailed = "runtime_cleanup_worker_failed";
//! The result of a cleanup whose result writer went away without a value.
inline constexpr std::string_view kRuntimeCleanupResultLost = "runtime_cleanup_result_lost";
//! Longest error text kept in the record's "remoteCleanup".
inline constexpr std::size_t kRemoteCleanupErrorChars = 256;

//! A reader of one cleanup's result.
using RuntimeCleanupReceiver = std::shared_ptr<core::CleanupResultCell>;

//! The cleanup key: the identity's compact JSON text, members in declared order.
std::string runtime_cleanup_key(protocol::RuntimeIdentity const& identity);

//! Starts the cleanup of `identity`, or joins the one running for it, and
//! returns once its fence is raised (the remote-debug session revoked). Run
//! it to its end; the releasing goes on in tasks of its own.
boost::asio::awaitable<RuntimeCleanupReceiver> run_runtime_cleanup(std::shared_ptr<HostState> host,
                                                                  protocol::RuntimeIdentity identity);

//! Waits until the result is there: none when everything was released, the
//! error code otherwise, "runtime_cleanup_result_lost" when the result's
//! writer went away without one.
boost::asio::awaitable<std::optional<std::string>> wait_runtime_cleanup_result(RuntimeCleanupReceiver receiver);

//! The releasing task: revokes the remote-debug session of `identity`, raises
//! the fence, then releases the toolbar state, the DevTools leases and the
//! data channels of the identity and waits for the remote-debug session's
//! confirmation, whose error code (if any) is the result.
boost::asio::awaitable<std::optional<std::string>> runtime_cleanup_worker(std::shared_ptr<HostState> host,
                                                                         protocol::RuntimeIdentity identity,
                                                                         core::CleanupFenceWriter fence);

//! The recording task: waits for the worker ("runtime_cleanup_worker_failed"
//! when it was lost), writes "remoteCleanup" into the runtime record of
//! exactly `identity` and publishes "runtime.changed" when the owner check
//! passes, removes the fence under `key` from `fences` (the table the cleanup
//! was registered in) when it is still this cleanup's, and writes the result.
boost::asio::awaitable<void> runtime_cleanup_supervisor(TaskHandle<std::optional<std::string>> worker,
                                                        protocol::RuntimeIdentity identity,
                                                        std::shared_ptr<HostState> host, std::string key,
                                                        std::shared_ptr<core::CleanupFences> fences,
                                                        core::CleanupResultWriter result);

//! The "remoteCleanup" record of an outcome: {"status":"closed"}, or
//! {"error": <first 256 characters>, "status":"unknown"}.
boost::json::object remote_cleanup_record(std::optional<std::string> const& outcome);

//! The readers of every cleanup still running in a registered workspace
//! state, by project in ascending order.
std::vector<RuntimeCleanupReceiver> running_cleanups(HostState const& host);

}  // namespace workspace::host
