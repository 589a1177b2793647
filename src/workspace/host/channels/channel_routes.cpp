// One relay per attached socket, on the connection's coroutine: a reader
// task takes messages from the socket and puts text into the peer side's
// queue without waiting; the relay itself writes what arrives in its own
// queue to the socket, each 64 KiB of a write bounded by one second.
// Whichever ends the channel (a close, a binary message, a full queue, a
// failed or slow write, the other side's end, a removal) closes it and takes
// it out of the registry; the other relay then sees the close and ends too.
#include "workspace/host/channels/channel_routes.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "platform/net/extract.hpp"
#include "platform/net/websocket.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/channels/channels_host.hpp"
#include "workspace/host/common/route_answers.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;
using protocol::ResourcePhase;

namespace {

//! What one relay works on.
struct RelayContext {
  std::weak_ptr<ChannelTable> table;
  std::shared_ptr<Channel> channel;
  std::string channel_id;
  std::string scope_key;
  ChannelSide side = ChannelSide::desktop;
};

//! Closes and removes the channel; removal always names this relay's id.
void end_channel(RelayContext const& relay, std::optional<CloseFrame> frame) {
  relay.channel->close(std::move(frame));
  (void)remove_channel_from(relay.table, relay.channel_id);
}

//! Counts a running relay, so that a runtime cleanup can wait for its end.
struct RelayPass {
  std::shared_ptr<Channel> channel;
  explicit RelayPass(std::shared_ptr<Channel> c) : channel(std::move(c)) { ++channel->relays; }
  ~RelayPass() {
    --channel->relays;
    channel->relays_changed.notify_all();
  }
  RelayPass(RelayPass const&) = delete;
  RelayPass& operator=(RelayPass const&) = delete;
};

//! The socket's side: each text goes to the peer queue as it comes; every
//! other event ends the channel.
asio::awaitable<void> read_socket(net::WebSocket* ws, RelayContext relay, std::shared_ptr<platform::Latch> done) {
  // The writer of this side waits on its queue alone: wake it there.
  struct Done {
    std::shared_ptr<platform::Latch> latch;
    std::shared_ptr<ChannelQueue> queue;
    ~Done() {
      latch->set();
      queue->wake();
    }
  } const finished{done, relay.channel->own_queue(relay.side)};
  for (;;) {
    auto message = co_await ws->read();
    if (!message) {
      std::optional<CloseFrame> frame;
      if (net::is_websocket_closed(message.error()) && ws->peer_close_code()) {
        frame = CloseFrame{*ws->peer_close_code(), ws->peer_close_reason().value_or(std::string())};
      }
      end_channel(relay, std::move(frame));
      co_return;
    }
    if (message->kind != net::MessageKind::text) {
      end_channel(relay, std::nullopt);
      co_return;
    }
    if (!Channels::queue_text(*relay.channel, relay.side, std::move(message->data))) {
      end_channel(relay, std::nullopt);
      co_return;
    }
  }
}

//! The queue's side: writes what arrives for this socket until the channel
//! ends. `reader_done` is set once the reader has ended the channel.
asio::awaitable<void> write_queue(net::WebSocket& ws, RelayContext const& relay, ChannelReceiver& receiver,
                                  std::shared_ptr<platform::Latch> reader_done) {
  auto& queue = receiver.queue();
  auto& channel = *relay.channel;
  for (;;) {
    // Queued messages first: text sent before a close still arrives.
    if (auto message = queue.pop()) {
      if (message->close) {
        std::optional<std::uint16_t> code;
        std::string reason;
        if (message->frame) {
          code = message->frame->code;
          reason = std::move(message->frame->reason);
        }
        (void)co_await ws.close_now(code, reason);
        co_return;
      }
      auto const written = co_await ws.write(message->text, net::MessageKind::text);
      if (!written) co_return;
      continue;
    }
    if (channel.closed) {
      (void)co_await ws.close_now(std::nullopt);
      co_return;
    }
    if (reader_done->is_set()) co_return;
    // One wait, not a race of three: a message, the channel's close and the
    // reader's end all wake this queue (a race cancels its losers with an
    // exception each, on every message).
    co_await queue.wait();
  }
}

asio::awaitable<void> relay_channel_stream(net::WebSocket& ws, RelayContext relay) {
  // The channel as the attach saw it; gone or closed: the socket is dropped.
  auto table = relay.table.lock();
  if (!table) co_return;
  if (resolve_channel_in(*table, relay.channel_id, relay.scope_key) != relay.channel) co_return;
  table.reset();
  RelayPass const pass(relay.channel);
  auto receiver = relay.channel->take_receiver(relay.side);
  if (!receiver) {
    relay.channel->close(std::nullopt);
    co_return;
  }
  // (Nothing can close it between the checks above and here on one thread;
  // kept for the case a later change adds a suspension.)
  if (relay.channel->closed) {
    (void)co_await ws.close_now(std::nullopt);
    end_channel(relay, std::nullopt);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto reader_done = std::make_shared<platform::Latch>();
  asio::cancellation_signal stop_reader;
  asio::co_spawn(executor, read_socket(&ws, relay, reader_done),
                 asio::bind_cancellation_slot(stop_reader.slot(), asio::detached));
  try {
    co_await write_queue(ws, relay, *receiver, reader_done);
  } catch (std::exception const&) {
    // The connection was cancelled (the server stops).
  }
  end_channel(relay, std::nullopt);
  // The reader borrows the socket and `stop_reader` from this frame: it
  // ends first, also when this session was cancelled (the server
  // stops), whose cancellation would otherwise cut the wait short.
  // Later waits of a cancelled session still throw, as before.
  if (!reader_done->is_set()) {
    stop_reader.emit(asio::cancellation_type::terminal);
    auto const throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await reader_done->wait();
    co_await asio::this_coro::throw_if_cancelled(throwing);
  }
}

//! Watches that the relay started: a 101 that was never written (the
//! upgrade failed) leaves the side attached with no relay, so the channel
//! is closed and removed instead of waiting for its expiry.
struct UpgradeWatch {
  RelayContext relay;
  asio::any_io_executor executor;
  bool started = false;
  ~UpgradeWatch() {
    if (started) return;
    relay.channel->close(std::nullopt);
    asio::post(executor, [table = relay.table, id = relay.channel_id] { (void)remove_channel_from(table, id); });
  }
};

}  // namespace

net::WebSocketSettings channel_socket_settings() {
  net::WebSocketSettings settings;
  settings.max_message_bytes = kChannelMessageMax;
  // Our own close messages only; a relay that drops its socket sends none.
  settings.close_frames = false;
  settings.write_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kChannelWriteLimit);
  // One message goes out in 64 KiB frames rather than 4 KiB ones, and the
  // one-second limit bounds each 64 KiB of it, not all of it: a peer that
  // stops reading still ends the channel within the second, but a 32 MiB
  // text needs no reader that takes 32 MiB a second. With the CPU busy, a
  // reader that kept reading was cut off after 8 to 25 MB.
  settings.write_buffer_bytes = 65'536;
  settings.no_delay = true;
  return settings;
}

asio::awaitable<void> relay_channel_socket(net::WebSocket& ws, std::weak_ptr<ChannelTable> table,
                                           std::shared_ptr<Channel> channel, std::string channel_id,
                                           std::string scope_key, ChannelSide side) {
  // Named: no temporary inside the co_await expression (g++ 12).
  RelayContext relay{std::move(table), std::move(channel), std::move(channel_id), std::move(scope_key), side};
  co_await relay_channel_stream(ws, std::move(relay));
}

asio::awaitable<net::Response> open_channel_stream(std::shared_ptr<ChannelsHost> host, std::string channel_id,
                                                   net::Request& request, ChannelSide side) {
  if (auto refusal = net::check_websocket_upgrade(request)) co_return std::move(*refusal);
  auto channel = host->channels.find(channel_id);
  if (!channel || channel->closed) co_return error_answer("channel_not_found");
  auto const key = protocol::execution_scope_key(channel->identity);
  {
    auto access = co_await host->workspaces->workspace_for_project(channel->identity.project_id);
    auto const& engine = access.engine();
    auto found = engine.runtimes.find(key);
    if (found == engine.runtimes.end()) co_return error_answer("runtime_not_found");
    bool const usable = found->second.identity == channel->identity && !engine.stopping && engine.node_available &&
                        found->second.phase == ResourcePhase::ready;
    if (!usable) co_return error_answer("runtime_busy");
  }
  // The lookup suspended: a channel removed meanwhile is gone.
  if (channel->closed) co_return error_answer("channel_not_found");
  if (!channel->attach(side)) co_return error_answer("channel_peer_exists", 409);
  if (channel->both_attached()) channel->cancel->set();
  auto settings = channel_socket_settings();
  auto watch = std::make_shared<UpgradeWatch>();
  watch->relay = RelayContext{host->channels.weak_table(), channel, std::move(channel_id), key, side};
  watch->executor = co_await asio::this_coro::executor;
  co_return net::websocket_response(std::move(settings), [watch](net::WebSocket& ws) {
    watch->started = true;
    return relay_channel_stream(ws, watch->relay);
  });
}

namespace {

asio::awaitable<net::Response> handle_desktop_stream(std::shared_ptr<ChannelsHost> host, net::Request& request) {
  auto id = std::string(request.path_param("channel_id").value_or(""));
  auto response = co_await open_channel_stream(host, id, request, ChannelSide::desktop);
  co_return response;
}

asio::awaitable<net::Response> handle_runtime_stream(std::shared_ptr<ChannelsHost> host, net::Request& request) {
  auto id = std::string(request.path_param("channel_id").value_or(""));
  auto response = co_await open_channel_stream(host, id, request, ChannelSide::runtime);
  co_return response;
}

}  // namespace

std::vector<RouteHandler> channel_route_handlers(std::shared_ptr<ChannelsHost> const& host) {
  std::weak_ptr<ChannelsHost> weak = host;
  return {
      {"GET", "/api/v1/channels/{channel_id}/stream", with_host(weak, handle_desktop_stream)},
      {"GET", "/api/v1/node/channels/{channel_id}/stream", with_host(weak, handle_runtime_stream)},
  };
}

}  // namespace workspace::host
