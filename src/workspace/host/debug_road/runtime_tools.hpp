// The IDE tools that act on a phone's live remote-debug session directly
// rather than through a debug command: the runtime tools of the kinds
// "usb", "lan" and "mqtt" ("ide.runtime.select" and "ide.runtime.run"),
// and the session methods a USB tool runs (the readiness wait, diagnostics,
// home devices).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <string>

#include "workspace/core/cancellation.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct DebugHost;

//! A runtime tool whose runtime is no "ide" one: "ide.runtime.select"
//! answers the readiness wait of the project's live session of that kind
//! ({"capabilities","runtime"}), "ide.runtime.run" runs the operation
//! there. "INVALID_RUNTIME_REFERENCE" for a kind that names no transport,
//! "REMOTE_DEBUG_CLOSED" without a live session of the kind.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> run_phone_runtime_tool(
    std::shared_ptr<DebugHost> host, protocol::RuntimeIdentity identity, std::string tool,
    boost::json::object arguments, core::CancellationToken token);

//! One runtime method of the live session serving `identity`, outside any
//! write; "REMOTE_DEBUG_CLOSED" without one.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> run_session_tool_method(
    std::shared_ptr<DebugHost> host, protocol::RuntimeIdentity identity, std::string method,
    boost::json::array params);

}  // namespace workspace::host
