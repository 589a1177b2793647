#include "module_transport/transport_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <deque>
#include <list>
#include <span>
#include <string_view>
#include <variant>

#include "module_transport/open_stream_command.hpp"
#include "module_transport/signal.hpp"
#include "platform/net/http_connection.hpp"
#include "platform/net/router.hpp"
#include "platform/net/websocket.hpp"

namespace module_transport {

namespace net = platform::net;

namespace {

//! What the session's loop shares with the tasks it spawns.
struct LoopState {
  explicit LoopState(asio::any_io_executor executor) : wake(executor), idle(executor) {}

  struct Task {
    asio::cancellation_signal cancel;
    bool ended = false;
  };

  //! Wakes the loop: a stream, a command, an ended task or pump, the cancel.
  Signal wake;
  //! Wakes the tear-down while it waits for tasks and pumps.
  Signal idle;
  bool reader_done = false;
  bool writer_done = false;
  std::list<Task> tasks;
  std::deque<std::list<Task>::iterator> ended;
  std::size_t running = 0;

  void notify() {
    wake.notify();
    idle.notify();
  }
};

asio::awaitable<void> pump_websocket_to_mux(net::WebSocket& ws, std::shared_ptr<yamux::Session> mux) {
  for (;;) {
    // Beast answers pings by itself while a read is pending.
    auto message = co_await ws.read();
    if (!message) co_return;                                  // closed, broken, over 2 MiB
    if (message->kind != net::MessageKind::binary) co_return;  // text ends the session
    // Message boundaries carry no meaning: the payloads form one stream.
    if (!message->data.empty()) mux->receive(message->data);
  }
}

//! Output handed to one socket write at most: the multiplexer's output
//! limit and the frame heads its writers may add past it, so that a full
//! queue goes out in one batch.
constexpr std::size_t kSendBatchBytes = 131'072 + 16'384;

asio::awaitable<void> pump_mux_to_websocket(net::WebSocket& ws, std::shared_ptr<yamux::Session> mux) {
  // Each message holds at most 16 KiB, as the peer expects. What is queued
  // when the pump looks goes out at once, several messages in one socket
  // write, straight from the multiplexer's output (consumed once sent, so it
  // counts against the output limit until then); nothing waits for more.
  std::array<std::string_view, kSendBatchBytes / kMaxSendMessage + 1> pieces{};
  for (;;) {
    bool const queued = co_await mux->wait_output();
    if (!queued) co_return;
    auto const count = mux->peek_output(pieces, kMaxSendMessage, kSendBatchBytes);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) bytes += pieces[i].size();
    std::span<std::string_view const> const batch(pieces.data(), count);
    auto written = co_await ws.write_many(batch, net::MessageKind::binary);
    if (!written) co_return;
    mux->consume_output(bytes);
  }
}

asio::awaitable<void> serve_inbound_stream(yamux::Stream stream, std::shared_ptr<net::Router const> service,
                                           net::PeerInfo peer) {
  net::ConnectionContext context;
  context.peer = std::move(peer);
  // No time-outs on a stream: an idle stream stays until the peer closes it.
  context.options.header_timeout = std::nullopt;
  context.options.write_timeout = std::chrono::hours(24 * 365);
  co_await net::serve_http_connection(stream, std::move(service), std::move(context));
}

asio::awaitable<void> refuse_inbound_stream(yamux::Stream stream) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kCapacityHead), asio::as_tuple(asio::use_awaitable));
  if (!ec) co_await asio::async_write(stream, asio::buffer(kCapacityBody), asio::as_tuple(asio::use_awaitable));
  stream.shutdown_send();
}

//! Waits until `done()` holds, ignoring a cancellation of the caller: the
//! tasks waited for hold references into the caller's frame.
template <class Done>
asio::awaitable<void> wait_until(Signal& signal, Done done) {
  while (!done()) co_await signal.wait();
}

}  // namespace

net::WebSocketSettings main_connection_settings() {
  net::WebSocketSettings settings;
  settings.subprotocol = std::string(kSubprotocol);
  settings.max_message_bytes = kMaxMessageBytes;
  settings.write_buffer_bytes = 131'072;
  settings.idle_timeout = std::nullopt;
  settings.close_frames = false;
  // Multiplexed request/response traffic: no Nagle delay on small messages.
  settings.no_delay = true;
  return settings;
}

bool offers_transport_subprotocol(net::Request const& request) {
  auto const lines = request.headers().find_all("sec-websocket-protocol");
  if (lines.empty()) return false;
  auto const line = lines.front();
  for (char c : line) {
    auto const u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return line == kSubprotocol;
}

asio::awaitable<void> run_transport_session(net::WebSocket& ws, std::shared_ptr<net::Router const> service,
                                            std::stop_token cancel, OpenQueueReceiver queue, SessionLimits limits) {
  // The tear-down must wait for the pumps and tasks even when the caller is
  // cancelled, so cancellation is checked by hand.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto const executor = co_await asio::this_coro::executor;
  auto loop = std::make_shared<LoopState>(executor);

  // Start-up: the multiplexer, then the two pumps (outside the task set).
  auto mux = yamux::Session::create(executor, yamux::Role::server, limits.mux);
  mux->set_on_event([weak = std::weak_ptr<LoopState>(loop)] {
    if (auto l = weak.lock()) l->notify();
  });
  queue.set_on_command([weak = std::weak_ptr<LoopState>(loop)] {
    if (auto l = weak.lock()) l->notify();
  });
  asio::cancellation_signal reader_cancel;
  asio::cancellation_signal writer_cancel;
  asio::co_spawn(executor, pump_websocket_to_mux(ws, mux),
                 asio::bind_cancellation_slot(reader_cancel.slot(), [loop](std::exception_ptr) {
                   loop->reader_done = true;
                   loop->notify();
                 }));
  asio::co_spawn(executor, pump_mux_to_websocket(ws, mux),
                 asio::bind_cancellation_slot(writer_cancel.slot(), [loop](std::exception_ptr) {
                   loop->writer_done = true;
                   loop->notify();
                 }));
  std::stop_callback on_cancel(cancel, [executor, loop] { asio::post(executor, [loop] { loop->notify(); }); });

  std::shared_ptr<OpenStreamCommand> pending;
  bool queue_open = true;
  for (;;) {
    // Fixed priority, checked in this order every turn.
    if (cancel.stop_requested()) break;
    if (loop->reader_done) break;
    if (loop->writer_done) break;
    bool progressed = false;

    // The multiplexer step: at most one stream-open request per turn.
    if (!pending && queue_open) {
      pending = queue.try_take();
      if (!pending && queue.finished()) queue_open = false;
    }
    if (pending) {
      auto opened = mux->open();
      if (!pending->abandoned) {
        pending->reply = std::move(opened);
        pending->answered.notify();
      }  // else the requester left: the new stream is dropped (reset) here
      pending.reset();
      progressed = true;
    }
    auto inbound = mux->poll_accept();
    if (std::holds_alternative<yamux::SessionEnded>(inbound)) break;
    if (auto* stream = std::get_if<yamux::Stream>(&inbound)) {
      progressed = true;
      if (loop->tasks.size() >= limits.task_cap) {
        asio::co_spawn(executor, refuse_inbound_stream(std::move(*stream)), asio::detached);
      } else {
        auto& task = loop->tasks.emplace_back();
        auto it = std::prev(loop->tasks.end());
        ++loop->running;
        asio::co_spawn(executor, serve_inbound_stream(std::move(*stream), service, ws.peer()),
                       asio::bind_cancellation_slot(task.cancel.slot(), [loop, it](std::exception_ptr) {
                         it->ended = true;
                         loop->ended.push_back(it);
                         --loop->running;
                         loop->notify();
                       }));
      }
    }

    // Collect one ended task; uncollected ones still count above.
    if (!loop->ended.empty()) {
      loop->tasks.erase(loop->ended.front());
      loop->ended.pop_front();
      progressed = true;
    }

    if (!progressed) {
      // Kept out of the condition: g++ 12 miscompiles a co_await there.
      bool const woken = co_await loop->wake.wait();
      if (!woken) break;
    }
  }

  // Tear-down. 1. Abort the stream tasks and wait for them; closing the
  //    multiplexer first makes every stream operation they wait on fail.
  for (auto& task : loop->tasks) {
    if (!task.ended) task.cancel.emit(asio::cancellation_type::terminal);
  }
  mux->close();
  co_await wait_until(loop->idle, [&] { return loop->running == 0; });
  // 2. and 3. The pumps that are still running.
  if (!loop->reader_done) reader_cancel.emit(asio::cancellation_type::terminal);
  co_await wait_until(loop->idle, [&] { return loop->reader_done; });
  if (!loop->writer_done) writer_cancel.emit(asio::cancellation_type::terminal);
  co_await wait_until(loop->idle, [&] { return loop->writer_done; });
  // 4. Drop the pending request, the tasks, the multiplexer and the queue
  //    (requests still queued are dropped unanswered).
  pending.reset();
  loop->tasks.clear();
  loop->ended.clear();
  mux->set_on_event(nullptr);
  mux.reset();
  { auto dropped = std::move(queue); }
}

asio::awaitable<void> run_main_connection(net::WebSocket& ws, std::shared_ptr<MainBridge> bridge,
                                          std::shared_ptr<net::Router const> service, std::stop_token cancel,
                                          SessionLimits limits) {
  auto [client, receiver] = MainClient::create(co_await asio::this_coro::executor);
  auto generation = bridge->install(std::move(client));
  // Refused: the caller drops the WebSocket; the bridge logged the refusal.
  if (!generation) co_return;
  co_await run_transport_session(ws, std::move(service), std::move(cancel), std::move(receiver), limits);
  bridge->remove(*generation);
}

}  // namespace module_transport
