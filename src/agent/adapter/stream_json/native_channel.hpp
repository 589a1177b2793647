// What the drivers that own a JSON-RPC child in one task share: the line
// pump that reads the child's output in a task of its own into a bounded
// queue (so that no line is lost to a wait that loses a race), and the
// event channel with its bounded delivery wait.
//
// A driver's shared state (touched on the daemon's one state thread only)
// provides `version`, `changed` and `bump()` for its wake-ups, and for the
// event channel `run_id`, `events`, `event_capacity`, `events_reader_gone`,
// `sequence`, `clock` and `delivery_timeout`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/adapter/common/line_reader.hpp"
#include "agent/adapter/stream_json/stream_session.hpp"
#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/event.hpp"
#include "agent/protocol/provider.hpp"
#include "platform/clock.hpp"
#include "platform/race.hpp"
#include "platform/task.hpp"

namespace agent::adapter {

//! Lines the pump may hold ahead of the driver, and their bytes (one frame
//! may pass the byte bound; the pump then waits until it is taken).
inline constexpr std::size_t kNativePumpLines = 64;
inline constexpr std::size_t kNativePumpBytes = 1'048'576;

//! The child's two pipes and the reader's hand-over queue.
struct NativeLink {
  NativeLink(asio::posix::stream_descriptor input, asio::posix::stream_descriptor output)
      : writer(std::move(input)), reader(std::move(output)) {}
  ~NativeLink() { pump.abort(); }
  asio::posix::stream_descriptor writer;
  NativeLineReader reader;
  std::deque<protocol::AdapterResult<std::optional<std::string>>> pending_lines;
  std::size_t pending_bytes = 0;
  //! The pump waits for room: taking a line must wake it.
  bool pump_waiting = false;
  platform::TaskHandle<void> pump;
  bool pumping = false;
};

//! `now + span`, or none when that cannot be represented.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::time_point now,
                                                                    std::chrono::nanoseconds span);

template <class Shared>
boost::asio::awaitable<void> pump_native_lines(std::shared_ptr<Shared> shared, std::shared_ptr<NativeLink> link) {
  for (;;) {
    auto line = co_await link->reader.read_line();
    bool const last = !line || !*line;
    if (!last) link->pending_bytes += (*line)->size();
    link->pending_lines.push_back(std::move(line));
    shared->bump();
    if (last) co_return;
    while (link->pending_lines.size() >= kNativePumpLines || link->pending_bytes >= kNativePumpBytes) {
      link->pump_waiting = true;
      auto const seen = shared->version;
      co_await wait_for_change(shared, seen);
    }
    link->pump_waiting = false;
  }
}

//! Starts the pump once; later calls do nothing.
template <class Shared>
void start_line_pump(std::shared_ptr<Shared> shared, std::shared_ptr<NativeLink> link,
                     boost::asio::any_io_executor executor) {
  if (link->pumping) return;
  link->pumping = true;
  link->pump = platform::TaskHandle<void>::spawn(executor, pump_native_lines(std::move(shared), link));
}

//! Takes the oldest line the pump holds (there must be one): a frame,
//! nothing at the end of the stream, or the reader's error.
template <class Shared>
protocol::AdapterResult<std::optional<std::string>> take_native_line(Shared& shared, NativeLink& link) {
  auto line = std::move(link.pending_lines.front());
  link.pending_lines.pop_front();
  if (line && *line) link.pending_bytes -= (*line)->size();
  if (link.pump_waiting) shared.bump();
  return line;
}

// ---- the event channel ---------------------------------------------------------------------

//! How a driver names the failures of a delivery.
struct EmitRules {
  protocol::Provider provider = protocol::Provider::codex;
  std::string_view phase;
  //! The receiver is gone.
  std::string_view closed_code;
  //! The stop signal ends a wait for room with "cancelled" (it is looked at
  //! only while waiting).
  std::function<bool()> stopped;
};

template <class Shared>
void push_channel_event(Shared& shared, protocol::Provider provider, std::uint64_t sequence, protocol::EventData data,
                        std::optional<boost::json::value> payload) {
  protocol::AdapterEvent event;
  event.provider = provider;
  event.run_id = shared.run_id;
  event.sequence = sequence;
  event.data = std::move(data);
  event.native_payload = std::move(payload);
  shared.events.push_back(std::move(event));
  shared.bump();
}

//! Queues the event at once when the channel has room and a reader; leaves
//! `data` and `payload` untouched otherwise.
template <class Shared>
bool try_push_channel_event(Shared& shared, protocol::Provider provider, protocol::EventData& data,
                            std::optional<boost::json::value>& payload) {
  if (shared.events_reader_gone || shared.events.size() >= shared.event_capacity) return false;
  push_channel_event(shared, provider, ++shared.sequence, std::move(data), std::move(payload));
  return true;
}

//! Increments the sequence and puts the event into the channel, waiting at
//! most the delivery timeout (on the shared clock) for room. The sequence is
//! used up even when the event is not delivered.
template <class Shared>
boost::asio::awaitable<protocol::AdapterResult<void>> emit_channel_event(std::shared_ptr<Shared> shared,
                                                                        protocol::EventData data,
                                                                        std::optional<boost::json::value> payload,
                                                                        EmitRules const& rules) {
  if (try_push_channel_event(*shared, rules.provider, data, payload)) co_return protocol::AdapterResult<void>{};
  auto const sequence = ++shared->sequence;
  auto const until = deadline_after(shared->clock->now(), shared->delivery_timeout);
  while (shared->events.size() >= shared->event_capacity || shared->events_reader_gone) {
    if (shared->events_reader_gone) {
      co_return protocol::adapter_failure(std::string(rules.closed_code), std::string(rules.phase));
    }
    if (rules.stopped && rules.stopped()) co_return protocol::adapter_failure("cancelled", std::string(rules.phase));
    if (until && shared->clock->now() >= *until) {
      co_return protocol::adapter_failure("consumer_stalled", std::string(rules.phase));
    }
    auto const seen = shared->version;
    auto changing = wait_for_change(shared, seen);
    auto timing = sleep_until(shared->clock, until);
    (void)co_await platform::race(std::move(changing), std::move(timing));
  }
  push_channel_event(*shared, rules.provider, sequence, std::move(data), std::move(payload));
  co_return protocol::AdapterResult<void>{};
}

}  // namespace agent::adapter
