// Helpers for the transport tests: run a coroutine to its end on a private
// io_context, and read and write raw yamux frames.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module_transport/yamux.hpp"

namespace transport_test {

namespace asio = boost::asio;
namespace yamux = module_transport::yamux;

//! Runs `make()`'s awaitable on `context` until nothing is left to do and
//! returns its result (rethrowing what it threw).
template <class T, class Make>
T run(asio::io_context& context, Make make) {
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(context, make(), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result = std::move(value);
  });
  // Runs until the result is in, so that long-lived tasks may stay behind.
  context.restart();
  while (!result && !error) {
    if (context.run_one_for(std::chrono::seconds(30)) == 0) throw std::runtime_error("nothing completes");
  }
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline std::string frame(yamux::FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                         std::string_view payload = {}) {
  auto const head = yamux::encode_header(yamux::FrameHeader{type, flags, id, length});
  return std::string(head.data(), head.size()) + std::string(payload);
}

inline std::string data_frame(std::uint32_t id, std::string_view payload, std::uint16_t flags = 0) {
  return frame(yamux::FrameType::data, flags, id, static_cast<std::uint32_t>(payload.size()), payload);
}

struct ParsedFrame {
  yamux::FrameHeader header;
  std::string payload;
};

//! Splits bytes into whole frames (Data frames carry their payload).
inline std::vector<ParsedFrame> parse_frames(std::string_view bytes) {
  std::vector<ParsedFrame> out;
  while (bytes.size() >= yamux::kHeaderSize) {
    auto header = yamux::decode_header(std::span<char const, yamux::kHeaderSize>(bytes.data(), yamux::kHeaderSize));
    if (!header) break;
    std::size_t payload = header->type == yamux::FrameType::data ? header->length : 0;
    if (bytes.size() < yamux::kHeaderSize + payload) break;
    out.push_back({*header, std::string(bytes.substr(yamux::kHeaderSize, payload))});
    bytes.remove_prefix(yamux::kHeaderSize + payload);
  }
  return out;
}

}  // namespace transport_test

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include "module_transport/signal.hpp"
#include "platform/net/websocket.hpp"

namespace transport_test {

//! A WebSocket in memory. The test pushes what the peer sends; what the
//! session writes is recorded and handed to `on_write`.
class MemoryWebSocket final : public platform::net::WebSocket {
 public:
  explicit MemoryWebSocket(asio::any_io_executor executor) : arrived_(executor) {}

  void push(platform::net::WebSocketMessage message) {
    inbound_.push_back(std::move(message));
    arrived_.notify();
  }
  void push_binary(std::string bytes) { push({std::move(bytes), platform::net::MessageKind::binary}); }
  //! The peer closes (a close frame, or a broken socket).
  void push_end() {
    ended_ = true;
    arrived_.notify();
  }

  asio::awaitable<platform::Result<platform::net::WebSocketMessage>> read() override {
    for (;;) {
      if (!inbound_.empty()) {
        auto message = std::move(inbound_.front());
        inbound_.pop_front();
        co_return message;
      }
      if (ended_) co_return platform::fail(std::string(platform::net::kWebSocketClosedCode), 0, "closed");
      if (!co_await arrived_.wait()) co_return platform::fail(std::string(platform::net::kWebSocketFailedCode), 0, "cancelled");
    }
  }

  asio::awaitable<platform::Result<void>> write(std::string_view data, platform::net::MessageKind kind) override {
    written_sizes.push_back(data.size());
    if (kind != platform::net::MessageKind::binary) wrote_text = true;
    if (on_write) on_write(data);
    co_return platform::Result<void>{};
  }

  asio::awaitable<platform::Result<void>> close(std::uint16_t, std::string_view) override {
    sent_close = true;
    co_return platform::Result<void>{};
  }
  asio::awaitable<platform::Result<void>> close_without_status() override {
    sent_close = true;
    co_return platform::Result<void>{};
  }

  std::optional<std::string> const& subprotocol() const override { return subprotocol_; }
  std::optional<std::uint16_t> peer_close_code() const override { return std::nullopt; }
  platform::net::PeerInfo const& peer() const override { return peer_; }

  std::function<void(std::string_view)> on_write;
  std::vector<std::size_t> written_sizes;
  bool wrote_text = false;
  bool sent_close = false;

 private:
  std::deque<platform::net::WebSocketMessage> inbound_;
  bool ended_ = false;
  module_transport::Signal arrived_;
  std::optional<std::string> subprotocol_ = std::string("ide-http-yamux-v1");
  platform::net::PeerInfo peer_;
};

//! The peer side of a main connection in memory: a client yamux session
//! whose bytes travel through `ws` as binary messages of `chunk` bytes.
struct MemoryPeer {
  MemoryPeer(asio::io_context& context, MemoryWebSocket& socket, std::size_t chunk_size = 5000)
      : ws(socket), mux(yamux::Session::create(context.get_executor(), yamux::Role::client)), chunk(chunk_size) {
    ws.on_write = [this](std::string_view data) { mux->receive(data); };
    asio::co_spawn(context, forward(mux, &ws, chunk), [](std::exception_ptr) {});
  }

  static asio::awaitable<void> forward(std::shared_ptr<yamux::Session> mux, MemoryWebSocket* ws, std::size_t chunk) {
    std::string buf(chunk, '\0');
    for (;;) {
      auto n = co_await mux->read_output(std::span<char>(buf.data(), buf.size()));
      if (n == 0) co_return;
      ws->push_binary(buf.substr(0, n));
    }
  }

  MemoryWebSocket& ws;
  std::shared_ptr<yamux::Session> mux;
  std::size_t chunk;
};

}  // namespace transport_test
