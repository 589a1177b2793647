// The view event pump: one task per attached view that follows the view's
// workspace event log from the sequence its bootstrap reflected and hands
// every later event to the view's delivery. It ends when the view goes or
// moves to another client or runtime, when delivery drops the view, at
// shutdown, and when the log can no longer serve the view (the window is
// told the view was disconnected and the view is released, so that a view
// never stays attached while nothing reaches it). The task holds the host
// weakly: it never keeps the daemon's state alive.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace workspace::host {

struct HostState;

//! The longest a pump sleeps without a new event; an append to the log
//! wakes it earlier.
inline constexpr std::chrono::seconds kViewPumpPoll{2};

//! Marks the view's pump running and spawns it on `executor`; false (and no
//! task) when the view is gone or its pump already runs.
bool start_view_event_pump(std::shared_ptr<HostState> const& host, boost::asio::any_io_executor executor,
                           std::string view_id, std::uint64_t after_seq);

//! The pump itself; clears the view's running mark when it ends.
boost::asio::awaitable<void> run_view_event_pump(std::weak_ptr<HostState> host, std::string view_id,
                                                 std::uint64_t after_seq);

}  // namespace workspace::host
