#include "workspace/host/remote_debug/transports/ios_transport.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <random>
#include <utility>

#include "platform/race.hpp"
#include "remote_debug_core/cdp_build.hpp"
#include "remote_debug_core/usb_frame.hpp"
#include "usb_core/usbmux_deadline.hpp"
#include "workspace/host/remote_debug/transports/ios_http_checks.hpp"
#include "workspace/host/remote_debug/transports/ios_http_forward.hpp"
#include "workspace/host/remote_debug/transports/ios_pairing.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;
namespace rdc = remote_debug_core;
using usb_core::MuxResult;
using usb_core::UsbmuxSocket;

namespace {

constexpr std::string_view kPhase = "ios";

template <class T>
asio::awaitable<std::optional<T>> unless_stopped(asio::awaitable<T> work, std::stop_token token) {
  std::optional<T> out;
  auto running = platform::result_into(std::move(work), out);
  auto stopped = wait_stopped(std::move(token));
  auto const won = co_await platform::race(std::move(running), std::move(stopped));
  if (won != 0) co_return std::nullopt;
  co_return out;
}

//! Waits for room and puts the event in; once the link token fired, one
//! try without waiting. A closed channel drops the event.
asio::awaitable<bool> emit_event(IosLinkRecord& record, IosLinkEvent event) {
  auto& channel = record.events;
  while (!channel.sendable() && !record.link_token.stop_requested()) {
    auto waiting = channel.changed.wait();
    auto stopped = wait_stopped(record.link_token.get_token());
    (void)co_await platform::race(std::move(waiting), std::move(stopped));
  }
  co_return channel.try_push(event);
}

IosLinkEvent closed_event(std::string reason) {
  IosLinkEvent event;
  event.kind = IosLinkEvent::Kind::closed;
  event.reason = std::move(reason);
  return event;
}

IosLinkEvent plain_event(IosLinkEvent::Kind kind) {
  IosLinkEvent event;
  event.kind = kind;
  return event;
}

asio::awaitable<void> read_frames(IosLinkRecord& record, UsbmuxSocket& socket, std::string& reason) {
  std::vector<char> buffer(kIosReadBuffer);
  rdc::UsbFrameDecoder decoder;
  for (;;) {
    boost::system::error_code error;
    auto const n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof) {
      reason = "peer_closed";
      co_return;
    }
    if (error) {
      reason = "io_error";
      co_return;
    }
    auto const started = record.timing.start();
    auto batch = decoder.push(std::string_view(buffer.data(), n));
    if (record.timing.enabled()) {
      auto fields = rdc::cdp_object({{"bytes", rdc::cdp_number(n)},
                                     {"frameCount", rdc::cdp_number(batch.texts.size())},
                                     {"packetId", rdc::cdp_number(record.timing.new_outbound_packet())},
                                     {"pending", rdc::CdpJson(batch.texts.empty() && !batch.error)},
                                     {"success", rdc::CdpJson(!batch.error)},
                                     {"phase", rdc::cdp_text(kPhase)}});
      record.timing.record_with_duration("ios.frame.decode", {}, std::move(fields), started);
    }
    // Texts completed before a decoder error in the same chunk go first.
    for (auto& text : batch.texts) {
      auto const count = static_cast<std::uint32_t>(std::max<std::size_t>(text.size(), 1));
      auto taking = record.event_budget.acquire(count);
      auto permit = co_await std::move(taking);
      if (!permit) {
        reason = "budget_closed";
        co_return;
      }
      IosLinkEvent event;
      event.kind = IosLinkEvent::Kind::message;
      event.text = std::move(text);
      event.permit = std::move(*permit);
      auto& channel = record.events;
      while (!channel.sendable()) co_await channel.changed.wait();
      if (!channel.try_push(event)) {
        reason = "delivery_closed";
        co_return;
      }
    }
    if (batch.error) {
      reason = "frame_error";
      co_return;
    }
  }
}

asio::awaitable<void> write_frames(IosLinkRecord& record, UsbmuxSocket& socket, std::string& reason) {
  auto& queue = record.outbound;
  for (;;) {
    while (!queue.receivable()) co_await queue.changed.wait();
    auto entry = queue.try_pop();
    if (!entry) {
      reason = "send_closed";
      co_return;
    }
    if (record.timing.enabled()) {
      auto const waited = std::chrono::steady_clock::now() - entry->queued_at;
      auto const wait_us = std::chrono::duration_cast<std::chrono::microseconds>(waited).count();
      record.timing.record("ios.queue.dequeue", {},
                           rdc::cdp_object({{"bytes", rdc::cdp_number(entry->framed.size())},
                                            {"packetId", rdc::cdp_number(entry->packet_id)},
                                            {"queueWaitUs", rdc::cdp_number(static_cast<std::uint64_t>(std::max<std::int64_t>(wait_us, 0)))},
                                            {"phase", rdc::cdp_text(kPhase)}}));
    }
    if (entry->trace) (void)record_transport_write_begin(*entry->trace, "app", kPhase);
    boost::system::error_code error;
    co_await asio::async_write(socket, asio::buffer(entry->framed), asio::redirect_error(asio::use_awaitable, error));
    if (entry->trace) record_transport_write_complete(*entry->trace, "app", kPhase, !error);
    if (error) {
      reason = "write_error";
      co_return;
    }
    entry->ack.send(std::nullopt);
  }
}

//! Reader and writer raced against the link token; the first to end gives
//! the reason.
asio::awaitable<std::string> pump(IosLinkRecord& record, UsbmuxSocket& socket) {
  std::string read_reason;
  std::string write_reason;
  auto reading = read_frames(record, socket, read_reason);
  auto writing = write_frames(record, socket, write_reason);
  auto stopped = wait_stopped(record.link_token.get_token());
  auto const won = co_await platform::race(std::move(reading), std::move(writing), std::move(stopped));
  if (won == 2 || record.link_token.stop_requested()) co_return std::string("cancelled");
  co_return won == 0 ? read_reason : write_reason;
}

}  // namespace

usb_core::IosUsbDevice const* find_link_device(std::vector<usb_core::IosUsbDevice> const& devices,
                                               std::string_view serial) {
  auto const found = std::find_if(devices.begin(), devices.end(), [&](usb_core::IosUsbDevice const& device) {
    return device.serial == serial && device.state == "device";
  });
  return found == devices.end() ? nullptr : &*found;
}

asio::awaitable<bool> pause_link(IosLinkRecord& record, std::chrono::milliseconds length, std::stop_token token) {
  auto clock = record.clock;
  auto sleeping = clock->wait_for(length);
  auto stopped = wait_stopped(std::move(token));
  auto const won = co_await platform::race(std::move(sleeping), std::move(stopped));
  co_return won == 0;
}

asio::awaitable<MuxResult<UsbmuxSocket>> connect_device_port(std::string socket_path, std::uint64_t mux_id,
                                                             std::uint16_t port, std::stop_token cancel) {
  if (cancel.stop_requested()) co_return std::unexpected(std::string(kUsbWaitCancelled));
  auto connecting = usb_core::usbmux_connect(std::move(socket_path), mux_id, port);
  auto raced = unless_stopped(std::move(connecting), std::move(cancel));
  auto outcome = co_await std::move(raced);
  if (!outcome) co_return std::unexpected(std::string(kUsbWaitCancelled));
  co_return std::move(*outcome);
}

asio::awaitable<MuxResult<UsbmuxSocket>> connect_rpc_port(IosLinkRecord& record, std::uint16_t port,
                                                          std::stop_token cancel) {
  auto const deadline = record.clock->now() + record.times.device_wait;
  for (;;) {
    if (cancel.stop_requested()) co_return std::unexpected(std::string(kUsbWaitCancelled));
    auto listing = usb_core::with_usbmux_timeout(usb_core::list_ios_devices(record.usbmux_socket));
    auto raced = unless_stopped(std::move(listing), cancel);
    auto listed = co_await std::move(raced);
    if (!listed) co_return std::unexpected(std::string(kUsbWaitCancelled));
    if (!*listed) co_return std::unexpected(std::string(kUsbmuxTimeout));
    auto& devices = **listed;
    if (!devices) co_return std::unexpected(std::move(devices.error()));
    auto const* found = find_link_device(*devices, record.device_serial);
    if (!found) {
      if (record.clock->now() >= deadline) co_return std::unexpected(std::string(kUsbDeviceGone));
      auto pausing = pause_link(record, record.times.poll, cancel);
      if (!co_await std::move(pausing)) co_return std::unexpected(std::string(kUsbWaitCancelled));
      continue;
    }
    if (!found->mux_id) co_return std::unexpected(std::string(kUsbmuxInvalidDevice));
    auto connecting = connect_device_port(record.usbmux_socket, *found->mux_id, port, cancel);
    auto connected = co_await std::move(connecting);
    if (connected) co_return connected;
    if (connected.error() != kUsbPortNotReady || record.clock->now() >= deadline) co_return connected;
    auto pausing = pause_link(record, record.times.poll, cancel);
    if (!co_await std::move(pausing)) co_return std::unexpected(std::string(kUsbWaitCancelled));
    if (record.clock->now() >= deadline) co_return std::unexpected(std::string(kUsbListenerWaitEnded));
  }
}

asio::awaitable<void> run_ios_link(std::shared_ptr<IosLinkRecord> record, std::uint16_t rpc_port) {
  auto const token = record->link_token.get_token();
  auto connecting = connect_rpc_port(*record, rpc_port, token);
  auto first = co_await std::move(connecting);
  if (!first) {
    auto emitting = emit_event(*record, closed_event(token.stop_requested() ? "cancelled" : "connect_failed"));
    co_await std::move(emitting);
    co_return;
  }
  auto socket = std::make_unique<UsbmuxSocket>(std::move(*first));
  for (;;) {
    record->connected = true;
    auto told = emit_event(*record, plain_event(IosLinkEvent::Kind::connected));
    co_await std::move(told);
    auto pumping = pump(*record, *socket);
    auto reason = co_await std::move(pumping);
    boost::system::error_code ignored;
    socket->close(ignored);
    record->connected = false;
    auto lost = emit_event(*record, closed_event(reason));
    co_await std::move(lost);
    // A lost link is reconnected within the window; a cancelled one is not.
    if (reason == "cancelled" || token.stop_requested()) co_return;
    auto reconnecting = emit_event(*record, plain_event(IosLinkEvent::Kind::reconnecting));
    co_await std::move(reconnecting);
    auto const window_end = record->clock->now() + record->times.reconnect_window;
    for (;;) {
      if (token.stop_requested()) co_return;
      if (record->clock->now() >= window_end) {
        // Reported, so that the session does not show a reconnect for good.
        auto ended = emit_event(*record, closed_event("connect_failed"));
        co_await std::move(ended);
        co_return;
      }
      auto pausing = pause_link(*record, record->times.poll, token);
      if (!co_await std::move(pausing)) co_return;
      auto retrying = connect_rpc_port(*record, rpc_port, token);
      auto again = co_await std::move(retrying);
      if (again) {
        socket = std::make_unique<UsbmuxSocket>(std::move(*again));
        break;
      }
    }
  }
}

namespace {

//! The transport task's own state.
struct Transport {
  std::shared_ptr<IosLinkRecord> record;
  IosTransportInputs inputs;
  bool connected = false;
  FrontendBudget inbound{kIosLinkBudget};
  //! Forward start tasks; finished ones are dropped each round.
  std::vector<platform::TaskHandle<void>> starts;
  std::minstd_rand random{std::random_device{}()};
};

//! Sends a command, waiting for room; false when the session stopped
//! receiving.
asio::awaitable<bool> tell_session(Transport& t, SessionCommand command) {
  auto sending = t.inputs.inbox.send(std::move(command));
  co_return co_await std::move(sending);
}

//! An outbound packet: false when the transport must shut down.
bool handle_packet(Transport& t, TransportPacket packet) {
  auto& record = *t.record;
  if (packet.trace) record_transport_queue_dequeue(*packet.trace);
  // Every refusal below drops the packet, which closes its reply.
  if (record.link_token.stop_requested()) return false;
  if (!record.connected || !t.connected) {
    // Not connected: dropped, and the loop goes on.
    return true;
  }
  if (packet.bytes.empty() || packet.bytes.size() + 4 > kIosFrameLimit) return false;
  auto framed = rdc::encode_usb_frame(packet.bytes);
  if (!framed) return false;
  auto permit = record.outbound_budget.try_acquire(static_cast<std::uint32_t>(framed->size()));
  if (!permit) return false;
  IosSendEntry entry;
  entry.framed = std::move(*framed);
  entry.trace = packet.trace;
  entry.ack = std::move(packet.ack);
  entry.packet_id = packet.trace ? packet.trace->packet_id : record.timing.new_outbound_packet();
  entry.queued_at = std::chrono::steady_clock::now();
  entry.permit = std::move(*permit);
  auto const bytes = entry.framed.size();
  auto const id = entry.packet_id;
  // A refused entry closes its acknowledgement as it goes.
  if (!record.outbound.try_push(entry)) return false;
  if (record.timing.enabled()) {
    record.timing.record("ios.queue.enter", {},
                         rdc::cdp_object({{"bytes", rdc::cdp_number(bytes)},
                                          {"packetId", rdc::cdp_number(id)},
                                          {"phase", rdc::cdp_text(kPhase)}}));
  }
  return true;
}

//! A link event: false when the transport must shut down.
asio::awaitable<bool> handle_event(Transport& t, IosLinkEvent event) {
  auto const generation = t.inputs.generation;
  SessionCommand command;
  switch (event.kind) {
    case IosLinkEvent::Kind::connected:
      t.connected = true;
      command = TransportConnected{generation};
      break;
    case IosLinkEvent::Kind::reconnecting:
      command = TransportReconnecting{generation};
      break;
    case IosLinkEvent::Kind::closed:
      t.connected = false;
      command = TransportDisconnected{generation, std::move(event.reason)};
      break;
    case IosLinkEvent::Kind::message: {
      // The event budget counts only what waits in the channel.
      event.permit.release();
      auto permits = t.inbound.try_take(event.text.size());
      if (!permits) co_return false;
      command = AppFrame{generation, std::move(event.text), std::move(*permits), std::chrono::steady_clock::now()};
      break;
    }
  }
  auto telling = tell_session(t, std::move(command));
  co_return co_await std::move(telling);
}

//! A forward start: its outcome goes to the session as the forward-result
//! command.
asio::awaitable<void> start_forward(std::shared_ptr<IosLinkRecord> record, SessionInboxSender inbox,
                                    std::uint64_t generation, DeviceInformation request, std::string route_base) {
  auto text = boost::json::serialize(request.info);
  auto parsed = rdc::CdpJson::parse(text);
  std::expected<rdc::CdpJson, std::string> outcome = std::unexpected(std::string(kIosHttpMetadataInvalid));
  if (parsed) {
    auto starting = start_ios_http_forward(record, std::move(*parsed), std::move(route_base),
                                           record->link_token.get_token());
    outcome = co_await std::move(starting);
  }
  SessionCommand ready = UsbHttpForwardReady{generation, request.engine_session, std::move(outcome)};
  auto sending = inbox.send(std::move(ready));
  (void)co_await std::move(sending);
}

//! A forward request of the app: a start task of its own.
asio::awaitable<bool> handle_forward_request(Transport& t, DeviceInformation request) {
  auto executor = co_await asio::this_coro::executor;
  std::string route_base = "/" + t.inputs.project_id + "/remote-debug/resources/" + t.inputs.lease_id;
  t.starts.push_back(platform::TaskHandle<void>::spawn(
      executor, start_forward(t.record, t.inputs.inbox, t.inputs.generation, std::move(request), std::move(route_base))));
  co_return true;
}

//! Waits until any source may have work.
asio::awaitable<void> wait_for_work(Transport& t) {
  auto& record = *t.record;
  // One wait on every source: the task runs out of work after nearly every
  // packet, and a race would cancel (and unwind) a wait per loser each time.
  std::vector<platform::WakeAllNotifier*> sources{&t.inputs.outbound.arrival(), &record.events.changed};
  if (t.inputs.forward_requests) sources.push_back(&t.inputs.forward_requests->arrived);
  (void)co_await platform::WakeAllNotifier::wait_any(std::move(sources), record.link_token.get_token());
}

//! One round over the sources from a random start: true when it did work
//! or must shut down (`stop` set).
asio::awaitable<bool> one_round(Transport& t, bool& stop) {
  auto& record = *t.record;
  std::erase_if(t.starts, [](platform::TaskHandle<void> const& start) { return start.finished(); });
  auto const first = t.random() % 3;
  for (std::size_t i = 0; i < 3; ++i) {
    switch ((first + i) % 3) {
      case 0: {
        if (!t.inputs.forward_requests) break;
        if (auto request = t.inputs.forward_requests->try_pop()) {
          auto handling = handle_forward_request(t, std::move(*request));
          stop = !co_await std::move(handling);
          co_return true;
        }
        if (t.inputs.forward_requests->closed) {
          stop = true;
          co_return true;
        }
        break;
      }
      case 1: {
        if (!t.inputs.outbound.ready()) break;
        auto packet = t.inputs.outbound.try_receive();
        if (!packet) {
          stop = true;  // no sender left
          co_return true;
        }
        stop = !handle_packet(t, std::move(*packet));
        co_return true;
      }
      default: {
        if (auto event = record.events.try_pop()) {
          auto handling = handle_event(t, std::move(*event));
          stop = !co_await std::move(handling);
          co_return true;
        }
        break;
      }
    }
  }
  co_return false;
}

asio::awaitable<void> shut_down(Transport& t) {
  auto& record = *t.record;
  // Forward starts still report to the session before it hears of the end.
  for (auto& start : t.starts) {
    auto joining = start.join();
    (void)co_await std::move(joining);
  }
  if (t.connected) {
    std::string reason = record.link_token.stop_requested() ? "cancelled" : "stream_closed";
    SessionCommand gone = TransportDisconnected{t.inputs.generation, std::move(reason)};
    auto telling = tell_session(t, std::move(gone));
    (void)co_await std::move(telling);
    t.connected = false;
  }
  // Ends the link task and every forward on the link, then waits for them.
  record.link_token.request_stop();
  if (record.forward) record.forward->token.request_stop();
  auto tasks = std::exchange(record.forward_tasks, {});
  for (auto& task : tasks) {
    auto joining = task.join();
    (void)co_await std::move(joining);
  }
  // What still waits is dropped; unwritten packets settle false.
  record.events.close();
  record.outbound.close();
}

}  // namespace

asio::awaitable<void> run_ios_transport(std::shared_ptr<IosLinkRecord> record, IosTransportInputs inputs) {
  Transport t;
  t.record = std::move(record);
  t.inputs = std::move(inputs);
  for (;;) {
    if (t.record->link_token.stop_requested()) break;
    bool stop = false;
    auto round = one_round(t, stop);
    bool const worked = co_await std::move(round);
    if (stop) break;
    if (!worked) {
      auto waiting = wait_for_work(t);
      co_await std::move(waiting);
    }
  }
  auto ending = shut_down(t);
  co_await std::move(ending);
}

namespace {

asio::awaitable<void> run_both(std::shared_ptr<IosLinkRecord> record, IosTransportInputs inputs,
                               platform::TaskHandle<void> link) {
  auto transport = run_ios_transport(record, std::move(inputs));
  co_await std::move(transport);
  auto joining = link.join();
  (void)co_await std::move(joining);
}

}  // namespace

platform::TaskHandle<void> spawn_iphone_link_task(asio::any_io_executor executor, IphoneLinkStart start) {
  auto record = std::make_shared<IosLinkRecord>();
  auto parents = std::make_shared<std::vector<std::shared_ptr<void>>>();
  for (auto const& token : start.cancel) {
    auto stop = [source = record->link_token]() mutable { source.request_stop(); };
    parents->push_back(std::make_shared<std::stop_callback<decltype(stop)>>(token, std::move(stop)));
  }
  record->link_parents = parents;
  record->device_serial = std::move(start.device_id);
  record->resource_port = start.resource_port;
  record->forward = std::move(start.forward);
  record->usbmux_socket = std::move(start.usbmux_socket);
  record->clock = std::move(start.clock);
  record->times = start.times;
  record->forward_times = start.forward_times;
  record->timing = std::move(start.timing);
  IosTransportInputs inputs{std::move(start.project_id), std::move(start.lease_id), std::move(start.link.outbound),
                            std::move(start.forward_requests.forward_requests), std::move(start.link.inbox),
                            start.generation};
  auto link = platform::TaskHandle<void>::spawn(executor, run_ios_link(record, start.rpc_port));
  return platform::TaskHandle<void>::spawn(executor, run_both(record, std::move(inputs), std::move(link)));
}

}  // namespace workspace::host::remote_debug
