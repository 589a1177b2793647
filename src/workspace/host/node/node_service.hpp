// The life of the Node.js runtime child after its start (node_child.hpp):
// `supervise_node_service` owns the child, waits for its exit or for the
// host's stop request, stops it (end of input, 8 s, then SIGKILL to its
// group), and then tears down what depended on it: the runtime token is
// retired, DevTools leases and data channels are closed, and the engine's
// compiler and plugin runtimes are marked lost. The node loss procedure
// (run when the runtime's http connection ends) marks the same runtimes lost
// and starts their runtime cleanups (runtime_cleanup.hpp), which join a
// cleanup still running for the same identity.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/asio_fwd.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/host/daemon/registries.hpp"
#include "workspace/host/common/tasks.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct HostState;

//! Result codes of the supervision task.
inline constexpr std::string_view kNodeServiceExited = "node_service_exited";
inline constexpr std::string_view kNodeCleanupUnconfirmed = "node_cleanup_unconfirmed";
inline constexpr std::string_view kNodeCleanupTimeout = "node_cleanup_timeout";
//! Status that marks an error of kind "timed out".
inline constexpr unsigned kTimedOutStatus = 504;

struct NodeServiceTimings {
  //! Time the child gets to exit after its input was closed on a stop request.
  std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(8);
};

//! What the host keeps of the supervision: its stop signal (sending or
//! dropping it asks for the stop) and the task.
struct NodeOwner {
  StopSender stop;
  TaskHandle<platform::Result<void>> task;
};

//! The task body. Ends with success only when the child exited with code 0
//! after a stop request; "node_service_exited" when it exited first (any
//! status); "node_cleanup_unconfirmed" for another status after a stop;
//! "node_cleanup_timeout" (timed out) when it had to be killed; or the error
//! of waiting for it. Teardown runs in every case.
boost::asio::awaitable<platform::Result<void>> supervise_node_service(
    boost::asio::posix::stream_descriptor input, platform::process::Child child, std::optional<std::uint32_t> pgid,
    std::shared_ptr<HostState> host, StopReceiver stop, NodeServiceTimings timings);

//! Makes the stop signal and spawns `supervise_node_service`.
NodeOwner spawn_node_service(boost::asio::any_io_executor executor, boost::asio::posix::stream_descriptor input,
                             platform::process::Child child, std::optional<std::uint32_t> pgid,
                             std::shared_ptr<HostState> host, NodeServiceTimings timings = {});

//! Under one `exclusive_scope`: the engine's step of the node loss
//! (`core::on_node_service_exited`), then the identities of the runtimes whose
//! phase is now unknown (`core::unknown_runtimes`).
boost::asio::awaitable<std::vector<protocol::RuntimeIdentity>> declare_node_runtimes_lost(
    std::shared_ptr<HostState> host, bool compiler_only);

//! The node loss procedure, after the Node runtime's http connection ended:
//! runtimes marked lost, `runtime_notify` raised, and one clean-up begun (or
//! joined) per lost runtime, one after another; their results are not awaited.
boost::asio::awaitable<void> run_node_loss(std::shared_ptr<HostState> host);

}  // namespace workspace::host
