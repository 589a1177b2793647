// Test automation of a phone's runtime: the tool "ide.runtime.run" on a
// remote runtime ("usb", "lan" or "mqtt").
//
// `run_ide_runtime_tool` is the tool's handler: it finds the runtime of the
// calling identity, checks the reference, the input and the time-out,
// refuses what the target cannot take, waits for the runtime to be ready,
// and admits the operation under the runtime's test lease, busy flag and
// write fence before `run_runtime_operation` (the engine) runs it. Reads
// ("events.read", "events.enable", "status", "test.heartbeat") run beside a
// mutation; two mutations of one runtime never overlap.
//
// The engine reaches the phone only through a `RuntimeHandle`; the session
// side fills in the seams (`RuntimeRunSeams`) at the composition root, so
// this file depends on the session's types alone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/runtime/runtime_handle.hpp"
#include "workspace/host/remote_debug/session/write_fence.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host::remote_debug {

inline constexpr std::chrono::milliseconds kDefaultRuntimeRunTimeout{30000};
inline constexpr std::chrono::milliseconds kLongestRuntimeRunTimeout{60000};

//! One operation for the engine.
struct RuntimeOperationRequest {
  std::string operation;
  //! The target as the caller named it.
  boost::json::object reference;
  boost::json::object input;
  //! 1 ms .. 60 s; each DevTools call gets it.
  std::chrono::milliseconds timeout = kDefaultRuntimeRunTimeout;
  std::optional<std::string> lease_id;
  std::shared_ptr<RuntimeHandle> handle;
  //! Fires when the runtime closes.
  std::stop_token closing;
  //! The runtime's slot: its lane (test lease, busy flag) and write fence.
  std::shared_ptr<RuntimeRecord> slot;
  //! What leases, deadlines, delays and polls run on.
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  //! The write the operation runs in; none for the reads and "test.end".
  std::optional<WriteContext> context;
};

//! The checks of one input operation's params ("input.pointer",
//! "input.touch", "input.key", "input.text"): none when they pass, else the
//! code; "INVALID_GESTURE" for any other name.
std::optional<std::string_view> check_runtime_input(std::string_view operation, boost::json::object const& params);

//! The phone's answer to "DOM.getDocument" checked against the snapshot's
//! bounds (4096 nodes, depth 50, 512 attributes, 1 MiB of text, 2 MiB in
//! all): {"root": the root as given}, or the code.
std::expected<boost::json::value, std::string> checked_dom_snapshot(boost::json::value const& answer);

//! Runs one operation: its JSON result, or an error code text.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> run_runtime_operation(
    RuntimeOperationRequest request);

//! What the handler needs of the session side, filled in where the tool
//! groups are made.
struct RuntimeRunSeams {
  //! The automation handle of a live session.
  std::function<std::shared_ptr<RuntimeHandle>(std::shared_ptr<DebugSession> const& session)> handle_of;
  //! The session's readiness wait with {"target", "timeoutMs"}:
  //! {"capabilities", "runtime"} or an error text.
  std::function<boost::asio::awaitable<std::expected<boost::json::object, std::string>>(
      std::shared_ptr<DebugSession> session, boost::json::object params)>
      wait_ready;
  //! Whether the tool call was cancelled; never, when empty.
  std::function<bool()> cancelled;
};

//! The live runtime of a request: its record (the slot) and session.
struct LiveRuntime {
  std::shared_ptr<RuntimeRecord> record;
  std::shared_ptr<DebugSession> session;
};

//! The record and live session of `identity`, without the refusals of
//! `acquire_runtime` (a live lease must not lock a test out of its own
//! heartbeat): "REMOTE_DEBUG_HOST_STOPPING", "REMOTE_DEBUG_CLOSED" (no
//! record or no live session), "REMOTE_DEBUG_STALE_RUNTIME" (the record was
//! retired), "RUNTIME_CLOSED" (revoked or a closed lane). Creates nothing.
std::expected<LiveRuntime, std::string> find_request_runtime(RemoteDebugControl const& control,
                                                             protocol::RuntimeIdentity const& identity);

//! The handler of "ide.runtime.run" for the runtime of `identity` (the
//! calling runtime): the operation's result or an error code text.
//! `control` must outlive the returned awaitable.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> run_ide_runtime_tool(
    RemoteDebugControl& control, protocol::RuntimeIdentity identity, boost::json::object arguments,
    RuntimeRunSeams seams);

}  // namespace workspace::host::remote_debug
