// The two bridges behind the DevTools protocol socket. Both carry DevTools
// texts byte for byte (no parse, no re-encoding) and both hold the lease's
// peer claim until they end, then give it back.
//
// - Remote: joins the socket to the project's remote-debug session runtime
//   as one of its front ends (attach, relay through the front end's
//   `TransportQueue` and the session's inbox, detach with a reason).
// - Local: asks the simulator runtime for a DevTools data channel
//   ("channel.open"), claims the channel's desktop side and runs the
//   channel relay on the socket; whatever ends it, the channel is closed at
//   the runtime exactly once ("channel.close").
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "platform/net/websocket.hpp"
#include "workspace/core/devtools_leases.hpp"
#include "workspace/host/operations/operation_records.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"

namespace workspace::host {

struct HostState;

// ---- remote ----------------------------------------------------------------------

//! Bytes of a front end's texts the session may hold undealt with.
inline constexpr std::uint64_t kFrontendInboundBudget = 67'108'864;
//! The largest text a front end may send.
inline constexpr std::size_t kFrontendTextMax = 2'097'152;
//! Each socket write (a packet) must finish within this.
inline constexpr std::chrono::seconds kFrontendWriteLimit{5};

//! The next front-end id from `counter` (first 1, never reused); none once
//! the counter holds the largest value.
std::optional<std::uint64_t> take_frontend_id(std::atomic<std::uint64_t>& counter);
//! The daemon's one counter of front-end ids.
std::atomic<std::uint64_t>& frontend_id_counter();

struct RemoteBridgeOptions {
  //! What the write limit is measured on.
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  std::atomic<std::uint64_t>* ids = &frontend_id_counter();
};

//! The remote bridge on an upgraded socket, for a claimed lease. Ends when
//! the socket, the session, the front end's signal or the lease ends it;
//! then detaches (once attached) and gives the claim back.
boost::asio::awaitable<void> run_remote_devtools_bridge(platform::net::WebSocket& ws, core::DevToolsLeasePtr lease,
                                                        remote_debug::SessionRuntimeEntry entry,
                                                        RemoteBridgeOptions options = {});

// ---- local -----------------------------------------------------------------------

inline constexpr std::chrono::seconds kChannelOpenLimit{10};
//! The longest channel id the bridge accepts from an open's answer.
inline constexpr std::size_t kMaxDevToolsChannelId = 128;

//! The channel id of an open's answer: the text at "result"."channelId",
//! 1 to 128 bytes; none otherwise.
std::optional<std::string> devtools_channel_id(boost::json::value const& answer);

//! With the lease still claimed: "channel.close" {"channelId"} (its outcome
//! is not examined), the channel's removal, then the claim given back.
//! Does nothing once the claim is gone, so it runs at most once per claim.
boost::asio::awaitable<void> close_local_devtools_channel(std::shared_ptr<HostState> host,
                                                          core::DevToolsLeasePtr lease, std::string scope_key,
                                                          std::string channel_id);

//! The local bridge on an upgraded socket, for a claimed lease.
boost::asio::awaitable<void> run_local_devtools_bridge(platform::net::WebSocket& ws, core::DevToolsLeasePtr lease,
                                                       std::string scope_key, std::shared_ptr<HostState> host);

}  // namespace workspace::host
