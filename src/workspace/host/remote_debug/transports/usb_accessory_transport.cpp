#include "workspace/host/remote_debug/transports/usb_accessory_transport.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <random>
#include <stdexcept>
#include <utility>

#include "platform/async_lock.hpp"
#include "platform/race.hpp"
#include "remote_debug_core/cdp_build.hpp"
#include "remote_debug_core/usb_frame.hpp"
#include "workspace/host/remote_debug/transports/session_helpers.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;
namespace rdc = remote_debug_core;
using platform::Result;

// ---- the link ----------------------------------------------------------------------------

UsbAccessoryLink::UsbAccessoryLink(OpenedAccessory opened)
    : guard_(std::move(opened.guard)), events_(std::move(opened.events)), diagnostic_(std::move(opened.diagnostic)) {}

std::shared_ptr<HelperConnection> UsbAccessoryLink::connection() const {
  auto const& helper = guard_.helper();
  return helper ? helper->connection : nullptr;
}

asio::awaitable<Result<void>> UsbAccessoryLink::stop() {
  // 1. One stop at a time; a confirmed one is final.
  auto held = co_await stop_lock_.lock();
  if (stopped_) co_return Result<void>{};
  auto helper = guard_.helper();
  auto connection = helper ? helper->connection : nullptr;
  if (!connection) co_return Result<void>{};
  // 2-3. The handle's end is on record before its "close" can be written.
  stopping_ = true;
  std::uint64_t const handle = guard_.handle();
  connection->handle_errors_.insert_or_assign(handle, std::string(kAccessoryStopped));
  // 4. A reader waiting on the queue learns of the stop (a full queue loses it).
  if (auto stream = connection->handle_streams_.find(handle); stream != connection->handle_streams_.end()) {
    (void)stream->second.try_push(HelperStreamEvent{HelperStreamEvent::Kind::error, std::string(kAccessoryStopped)});
  }
  // 5.
  auto closing = request(connection, usb_core::HelperOperation::close, handle, std::nullopt, std::nullopt, std::string());
  auto closed = co_await std::move(closing);
  // 6.
  connection->handle_streams_.erase(handle);
  // 7. Unconfirmed: the handle keeps its code and the device stays claimed.
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  // 8.
  connection->handle_errors_.erase(handle);
  helper->open_handles.erase(handle);
  helper->claimed_devices.erase(guard_.device_id());
  stopped_ = true;
  co_return Result<void>{};
}

// ---- the transport task ------------------------------------------------------------------

namespace {

//! What a step of the loop decided: go on, or end with a reason word.
using Step = std::optional<std::string_view>;

struct TransportState {
  std::shared_ptr<UsbAccessoryLink> link;
  AccessoryLinkInputs inputs;
  rdc::UsbFrameDecoder decoder;
  platform::AsyncSemaphore budget{kAccessoryInboundBudget};
};

//! Frames and writes one packet; ends the transport on a failure.
asio::awaitable<Step> write_packet(TransportState& state, TransportPacket packet) {
  auto const& link = *state.link;
  // 1-2.
  if (packet.trace) {
    record_transport_queue_dequeue(*packet.trace);
    (void)record_transport_write_begin(*packet.trace, "app", "usb");
  }
  // 3. An empty or oversized text cannot be framed.
  auto frame = rdc::encode_usb_frame(packet.bytes);
  if (!frame) co_return kLinkFrameError;
  packet.bytes.clear();
  packet.bytes.shrink_to_fit();
  // 4. One piece at a time, each answered before the next.
  bool written = true;
  auto connection = link.connection();
  for (std::size_t at = 0; at < frame->size(); at += kAccessoryWritePiece) {
    std::size_t const length = std::min(kAccessoryWritePiece, frame->size() - at);
    if (link.stopping() || !connection) {
      written = false;
      break;
    }
    auto writing = request(connection, usb_core::HelperOperation::write, link.handle(), std::nullopt, std::nullopt,
                           frame->substr(at, length));
    auto answer = co_await std::move(writing);
    if (!answer) {
      written = false;
      break;
    }
  }
  // 5.
  if (packet.trace) record_transport_write_complete(*packet.trace, "app", "usb", written);
  // 6. Success once the whole frame is written; a failed write leaves the
  // reply to close with the packet, which also gives its bytes back now.
  if (written) packet.ack.send(std::nullopt);
  if (!written) co_return kLinkWriteError;
  co_return std::nullopt;
}

//! Hands one decoded text to the session: its bytes' permits first, then a
//! place in the inbox, each raced against the token.
asio::awaitable<Step> deliver_text(TransportState& state, std::string text, SteadyTime arrived,
                                   std::shared_ptr<AccessoryCreditHolder> const& holder) {
  auto& inputs = state.inputs;
  if (text.size() > kAccessoryInboundBudget) co_return kLinkDeliveryClosed;
  FrontendBudget::Permits permits;
  // Free permits and a free place are taken without a race: the waits
  // below are for a session that is behind.
  if (!text.empty()) {
    if (auto quick = state.budget.try_acquire(static_cast<std::uint32_t>(text.size()))) permits = std::move(*quick);
  }
  if (!text.empty() && permits.count() == 0) {
    std::optional<std::optional<FrontendBudget::Permits>> taken;
    auto acquiring = platform::result_into(state.budget.acquire(static_cast<std::uint32_t>(text.size())), taken);
    auto stopped = wait_stopped(inputs.cancel);
    auto const winner = co_await platform::race(std::move(acquiring), std::move(stopped));
    if (winner != 0 || !taken || !*taken) co_return kLinkDeliveryClosed;
    permits = std::move(**taken);
  }
  AppFrame frame;
  frame.link_id = inputs.generation;
  frame.text = std::move(text);
  frame.permits = std::move(permits);
  frame.enqueued_at = arrived;
  frame.peer = holder;
  if (auto const& core = inputs.inbox.core(); core && !core->closed && core->has_room()) {
    if (inputs.inbox.try_send(std::move(frame)) != InboxSend::sent) co_return kLinkDeliveryClosed;
    co_return std::nullopt;
  }
  std::optional<std::optional<InboxReservation>> place;
  auto reserving = platform::result_into(inputs.inbox.reserve(), place);
  auto stopped = wait_stopped(inputs.cancel);
  auto const winner = co_await platform::race(std::move(reserving), std::move(stopped));
  if (winner != 0 || !place || !*place) co_return kLinkDeliveryClosed;
  if (!(*place)->send(std::move(frame))) co_return kLinkDeliveryClosed;
  co_return std::nullopt;
}

//! One data chunk: decoded, sampled, its texts delivered in order, its
//! credit back at once when it completed none.
asio::awaitable<Step> take_chunk(TransportState& state, std::string bytes) {
  auto const& link = *state.link;
  auto& recorder = state.inputs.recorder;
  // 1.
  auto const arrived = std::chrono::steady_clock::now();
  auto const started = recorder.start();
  auto batch = state.decoder.push(bytes);
  bool const success = !batch.error.has_value();
  // 2.
  if (recorder.has_room()) {
    rdc::TimingIds ids;
    ids.target = "app";
    auto const packet_id = recorder.new_outbound_packet();
    recorder.record_with_duration(
        "usb.frame.decode", ids,
        rdc::cdp_object({{"bytes", rdc::CdpJson(static_cast<double>(bytes.size()))},
                         {"frameCount", rdc::CdpJson(static_cast<double>(batch.texts.size()))},
                         {"packetId", rdc::CdpJson(static_cast<double>(packet_id))},
                         {"pending", rdc::CdpJson(success && batch.texts.empty())},
                         {"success", rdc::CdpJson(success)},
                         {"phase", rdc::cdp_text("usb")}}),
        started);
  } else {
    recorder.count_drop();
  }
  auto token = std::make_shared<CreditToken>();
  token->connection = link.connection();
  token->handle = link.handle();
  // 3. Texts completed before the bad bytes are not delivered.
  if (!success) co_return kLinkFrameError;
  // 4.
  if (batch.texts.empty()) {
    auto returning = send_frame(token);
    (void)co_await std::move(returning);
    co_return std::nullopt;
  }
  // 5. The credit goes back once every text of the chunk was dealt with;
  // a holder dropped unreleased returns it too.
  auto holder = std::make_shared<AccessoryCreditHolder>();
  holder->token = std::move(token);
  holder->holders = batch.texts.size();
  holder->return_when_dropped = true;
  for (auto& text : batch.texts) {
    auto delivering = deliver_text(state, std::move(text), arrived, holder);
    auto step = co_await std::move(delivering);
    if (step) co_return step;
  }
  co_return std::nullopt;
}

//! One inbound event, taken only now that it is there.
asio::awaitable<Step> inbound_step(TransportState& state) {
  auto& link = *state.link;
  // Any failure (a stopped link, an error event, the queue's end, whatever
  // its code) ends the link; the code itself is not passed on.
  auto failed = [&]() -> Step {
    return state.inputs.cancel.stop_requested() ? kLinkCancelled : kLinkAccessoryDisconnected;
  };
  if (link.stopping()) co_return failed();
  auto event = link.events().try_next();
  if (!event) co_return failed();
  if (event->kind == HelperStreamEvent::Kind::error) co_return failed();
  auto taking = take_chunk(state, std::move(event->bytes));
  co_return co_await std::move(taking);
}

//! Opens the read window once, before the first round: a "read" abandoned
//! by a lost race would leave the helper's read slot taken, and a second
//! "read" is refused.
asio::awaitable<Step> open_read_window(TransportState& state) {
  auto& link = *state.link;
  if (link.read_window_open()) co_return std::nullopt;
  auto connection = link.connection();
  if (link.stopping() || !connection) co_return kLinkAccessoryDisconnected;
  std::optional<Result<HelperResponse>> answer;
  auto reading = platform::result_into(
      request(connection, usb_core::HelperOperation::read, link.handle(), std::nullopt, kAccessoryReadCredits,
              std::string()),
      answer);
  auto stopped = wait_stopped(state.inputs.cancel);
  auto const winner = co_await platform::race(std::move(reading), std::move(stopped));
  if (winner != 0 || !answer) co_return kLinkCancelled;
  if (!*answer) co_return state.inputs.cancel.stop_requested() ? kLinkCancelled : kLinkAccessoryDisconnected;
  link.set_read_window_open();
  co_return std::nullopt;
}

//! Which of the three sources (token, queue, inbound) is ready now,
//! looking from `first` on in their cyclic order.
std::optional<std::size_t> ready_source(TransportState& state, std::size_t first) {
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t const source = (first + i) % 3;
    bool ready = false;
    switch (source) {
      case 0: ready = state.inputs.cancel.stop_requested(); break;
      case 1: ready = state.inputs.outbound.ready(); break;
      default: ready = state.link->events().has_next(); break;
    }
    if (ready) return source;
  }
  return std::nullopt;
}

//! The main loop; gives the reason it ended.
asio::awaitable<std::string_view> main_loop(TransportState& state) {
  std::minstd_rand pick(std::random_device{}());
  for (;;) {
    // Each round looks at a random source first, so a busy queue cannot
    // starve the inbound side or the token. Waiting takes nothing: the
    // winner's item is taken below, the losers' stay where they are.
    auto const first = static_cast<std::size_t>(pick() % 3);
    auto source = ready_source(state, first);
    if (!source) {
      // One wait on the three, with no race: a round per packet or chunk
      // pays no task and no exception for the sources that stay quiet.
      auto waking = platform::WakeAllNotifier::wait_any(
          {&state.inputs.outbound.arrival(), &state.link->events().changed()}, state.inputs.cancel);
      (void)co_await std::move(waking);
      source = ready_source(state, first);
      if (!source) continue;
    }
    Step step;
    if (*source == 0) {
      co_return kLinkCancelled;
    } else if (*source == 1) {
      auto packet = state.inputs.outbound.try_receive();
      if (!packet) co_return kLinkSendClosed;
      auto writing = write_packet(state, std::move(*packet));
      step = co_await std::move(writing);
    } else {
      auto reading = inbound_step(state);
      step = co_await std::move(reading);
    }
    if (step) co_return *step;
  }
}

}  // namespace

asio::awaitable<Result<void>> UsbAccessoryTransport::run(std::shared_ptr<UsbAccessoryLink> link,
                                                         AccessoryLinkInputs inputs) {
  auto state = std::make_unique<TransportState>();
  state->link = std::move(link);
  state->inputs = std::move(inputs);
  auto& in = state->inputs;
  // Start 1. A session that no longer receives gets no command at all.
  SessionCommand hello = TransportConnected{in.generation};
  bool const connected = co_await in.inbox.send(std::move(hello));
  if (!connected) {
    auto stopping = state->link->stop();
    co_return co_await std::move(stopping);
  }
  // Start 2 and the read window, then the rounds.
  std::string_view reason;
  {
    auto opening = open_read_window(*state);
    auto opened = co_await std::move(opening);
    if (opened) {
      reason = *opened;
    } else {
      auto looping = main_loop(*state);
      reason = co_await std::move(looping);
    }
  }
  // End 1-2. Nothing more is handed over; the budget's waiters give up.
  state->budget.close();
  TransportDisconnected ended;
  ended.generation = in.generation;
  ended.reason = std::string(reason);
  SessionCommand goodbye = std::move(ended);
  (void)co_await in.inbox.send(std::move(goodbye));
  // End 3.
  auto stopping = state->link->stop();
  co_return co_await std::move(stopping);
}

platform::TaskHandle<Result<void>> spawn_accessory_link_task(asio::any_io_executor executor, OpenedAccessory opened,
                                                             AccessoryLinkInputs inputs) {
  auto link = std::make_shared<UsbAccessoryLink>(std::move(opened));
  return platform::TaskHandle<Result<void>>::spawn(executor, UsbAccessoryTransport::run(std::move(link), std::move(inputs)));
}

namespace {

asio::awaitable<void> follow_link_task(platform::TaskHandle<Result<void>> link) {
  auto outcome = co_await link.join();
  // A link that died, or whose handle the helper never confirmed closed,
  // leaves the session's clean-up unconfirmed.
  if (!outcome || !*outcome) throw std::runtime_error("accessory link not confirmed closed");
}

}  // namespace

platform::TaskHandle<void> accessory_link_slot(asio::any_io_executor executor, platform::TaskHandle<Result<void>> link) {
  return platform::TaskHandle<void>::spawn(executor, follow_link_task(std::move(link)));
}

}  // namespace workspace::host::remote_debug
