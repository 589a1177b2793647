// The command road to the Node child: a `NodeCommand` (a request the caller
// has registered in the engine's in-flight table) is posted to the child
// over the connection the child opened back to the daemon, its one-member
// answer is judged, the follow-ups of its kind run (execution entries
// opened, drained or removed), and the engine records the outcome before
// the caller sees it. Callers go through `spawn_node_command_task`
// (operation_runners.hpp), which runs the road as a task of its own.
//
// The road starts the runtime cleanup (runtime_cleanup.hpp) where a compiler
// stop or failure ends a runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "module_transport/main_client.hpp"
#include "platform/error.hpp"
#include "workspace/core/stop_plans.hpp"
#include "workspace/protocol/errors.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct HostState;

//! The `NodeCommand` record: requestId, kind, identity, payload (and the
//! identity's scope key, which callers fill for the stop plans).
using NodeCommand = core::NodeStopRequest;

//! How long a stop command waits at most for the control connection.
inline constexpr std::chrono::seconds kControlTransportWait{1};
//! Answer caps: stop kinds, and every other kind.
inline constexpr std::size_t kNodeStopAnswerLimit = 65'536;
inline constexpr std::size_t kNodeAnswerLimit = 8'388'608;
//! Time limit of the webshell's "runtime.invoke".
inline constexpr std::chrono::seconds kRuntimeInvokeLimit{20};

//! Sends one request over a connection of the Node child.
using NodeSender = std::function<boost::asio::awaitable<platform::Result<module_transport::MainResponse>>(
    module_transport::MainHttpRequest)>;

//! The http (or control) connection of the child, when one is installed
//! and open.
std::optional<NodeSender> node_transport(HostState& host, bool control);

//! The control connection, waiting on the slot notification until
//! `deadline` or the daemon's shutdown.
boost::asio::awaitable<std::optional<NodeSender>> wait_control_transport(
    std::shared_ptr<HostState> host, std::chrono::steady_clock::time_point deadline);

//! The child's answer object, or the daemon's failure code.
using NodeCommandOutcome = std::expected<boost::json::object, std::string>;

//! The whole road of one command, follow-ups and bookkeeping included.
boost::asio::awaitable<NodeCommandOutcome> send_node_command(std::shared_ptr<HostState> host, NodeCommand command,
                                                             std::chrono::seconds limit);

//! Registers `command` in its project's engine (under the project's
//! workspace access, given back before the command goes out) and sends it
//! through `spawn_node_command_task`: the child's answer object, the
//! registration's refusal ("request_conflict", "resource_limit") or the
//! road's failure.
boost::asio::awaitable<std::expected<boost::json::value, protocol::WorkspaceApiError>> register_and_send_node_command(
    std::shared_ptr<HostState> host, NodeCommand command, std::chrono::seconds limit);

//! The webshell's runtime calls over the road (the daemon's
//! `RuntimeEventServices::runtime_invoke`): registers a "runtime.invoke"
//! {"method","args"} for the runtime and sends it; "host_stopping" once the
//! state is gone.
boost::asio::awaitable<platform::Result<boost::json::value>> invoke_runtime_over_node(
    std::weak_ptr<HostState> host, protocol::RuntimeIdentity identity, std::string request_id, std::string method,
    boost::json::array params, std::chrono::seconds limit);

}  // namespace workspace::host
