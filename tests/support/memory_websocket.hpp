// An in-memory stand-in of the WebSocket layer for unit tests: the test
// feeds the messages a peer sends and reads what was written; writes can be
// made to fail or to hang.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/net/websocket.hpp"

namespace test_support {

class MemoryWebSocket final : public platform::net::WebSocket {
 public:
  enum class WriteMode { accept, fail, hang };

  void feed(std::string text, platform::net::MessageKind kind = platform::net::MessageKind::text) {
    incoming.push_back(platform::net::WebSocketMessage{std::move(text), kind});
    arrived.notify_all();
  }
  //! The peer goes away: the next read without a message fails.
  void hang_up() {
    ended = true;
    arrived.notify_all();
  }

  boost::asio::awaitable<platform::Result<platform::net::WebSocketMessage>> read() override {
    while (incoming.empty() && !ended) co_await arrived.wait();
    if (incoming.empty()) co_return platform::fail(std::string(platform::net::kWebSocketClosedCode), 400);
    auto message = std::move(incoming.front());
    incoming.pop_front();
    co_return message;
  }
  boost::asio::awaitable<platform::Result<void>> write(std::string_view data, platform::net::MessageKind) override {
    if (mode == WriteMode::fail) co_return platform::fail(std::string(platform::net::kWebSocketFailedCode), 500);
    if (mode == WriteMode::hang) {
      platform::Latch never;
      co_await never.wait();
    }
    written.emplace_back(data);
    co_return platform::Result<void>{};
  }
  boost::asio::awaitable<platform::Result<void>> close(std::uint16_t, std::string_view) override {
    closed = true;
    co_return platform::Result<void>{};
  }
  boost::asio::awaitable<platform::Result<void>> close_without_status() override {
    closed = true;
    co_return platform::Result<void>{};
  }
  boost::asio::awaitable<platform::Result<void>> close_now(std::optional<std::uint16_t>, std::string_view) override {
    closed = true;
    co_return platform::Result<void>{};
  }
  std::optional<std::string> const& subprotocol() const override { return none_; }
  std::optional<std::uint16_t> peer_close_code() const override { return std::nullopt; }
  platform::net::PeerInfo const& peer() const override { return peer_; }

  std::deque<platform::net::WebSocketMessage> incoming;
  platform::WakeAllNotifier arrived;
  bool ended = false;
  std::vector<std::string> written;
  WriteMode mode = WriteMode::accept;
  bool closed = false;

 private:
  std::optional<std::string> none_;
  platform::net::PeerInfo peer_;
};

}  // namespace test_support
