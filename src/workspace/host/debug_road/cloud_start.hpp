// The cloud ("mqtt") transport start of "debug.start": token and broker
// endpoint through Main, the session folder, the debug package prepared and
// uploaded, the pairing QR code, the broker connection with its first
// subscription, then the session runtime with its MQTT tasks and log sink.
// The start checks after every wait that it is still the runtime's current
// one; a close cancels its token and so ends even the wait for a broker
// that cannot be reached.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <stop_token>

#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/session/log_sink.hpp"
#include "workspace/host/remote_debug/session/request_table.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct HostState;

//! The start of an admitted cloud session (the router holds the session
//! lock); `start_token` is the start's generation and `cancel` its token.
boost::asio::awaitable<remote_debug::DebugOutcome> start_cloud_debug_session(
    std::shared_ptr<HostState> host, protocol::RuntimeIdentity identity,
    std::shared_ptr<remote_debug::RuntimeRecord> record, std::uint64_t start_token, std::stop_source cancel);

//! The log forwarder's way to Main for a session of `host`.
remote_debug::LogBatchSender log_batch_sender(std::shared_ptr<HostState> const& host);

}  // namespace workspace::host
