// Fuzz target: the main connection fed arbitrary WebSocket messages. A fake
// WebSocket hands `run_main_connection` the messages cut from the input: each
// is a 2-byte big-endian header (top bit: a text message, else binary; the
// rest: its length) and that many bytes. After the last message the peer
// closes. The yamux session they carry is served into a small router (an echo
// route and a status route) over HTTP, as Main's requests would be.
// Invariants: no crash, no leak, and the session ends once the peer closes.
// Limits: the peer never answers our streams or grants window, so at most
// one window of answers is sent; no timers run.
// fuzz-link: module_transport platform_net
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "module_transport/main_bridge.hpp"
#include "module_transport/transport_session.hpp"
#include "platform/net/router.hpp"
#include "platform/net/websocket.hpp"

namespace asio = boost::asio;
namespace net = platform::net;
namespace mt = module_transport;

namespace {

class FakeWebSocket final : public net::WebSocket {
 public:
  explicit FakeWebSocket(std::string_view input) : input_(input) {}

  asio::awaitable<platform::Result<net::WebSocketMessage>> read() override {
    // Let the session's stream tasks run between messages, as a socket would.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (input_.size() < 2) {
      closed_ = 1000;
      co_return platform::fail(std::string(net::kWebSocketClosedCode), 400);
    }
    auto const head = static_cast<std::size_t>(static_cast<unsigned char>(input_[0]) << 8 |
                                               static_cast<unsigned char>(input_[1]));
    input_.remove_prefix(2);
    std::size_t const length = std::min(head & 0x7FFF, input_.size());
    net::WebSocketMessage message{std::string(input_.substr(0, length)),
                                  head & 0x8000 ? net::MessageKind::text : net::MessageKind::binary};
    input_.remove_prefix(length);
    co_return message;
  }

  asio::awaitable<platform::Result<void>> write(std::string_view data, net::MessageKind) override {
    written_ += data.size();
    co_return platform::Result<void>{};
  }

  asio::awaitable<platform::Result<void>> close(std::uint16_t, std::string_view) override {
    co_return platform::Result<void>{};
  }
  asio::awaitable<platform::Result<void>> close_without_status() override { co_return platform::Result<void>{}; }

  std::optional<std::string> const& subprotocol() const override { return subprotocol_; }
  std::optional<std::uint16_t> peer_close_code() const override { return closed_; }
  net::PeerInfo const& peer() const override { return peer_; }

 private:
  std::string_view input_;
  std::size_t written_ = 0;
  std::optional<std::string> subprotocol_ = std::string(mt::kSubprotocol);
  std::optional<std::uint16_t> closed_;
  net::PeerInfo peer_{"127.0.0.1", 40000, false};
};

std::shared_ptr<net::Router const> make_router() {
  net::Router router;
  router.get("/status", [](net::Request&) -> asio::awaitable<net::Response> {
    co_return net::Response::text(200, "ok");
  });
  router.post("/echo", [](net::Request& request) -> asio::awaitable<net::Response> {
    auto body = co_await request.read_body();
    if (!body) co_return net::Response::text(400, body.error().details);
    co_return net::Response::text(200, std::string(*body));
  });
  router.body_limit(8192);
  return std::make_shared<net::Router const>(std::move(router));
}

asio::awaitable<void> run(std::shared_ptr<FakeWebSocket> ws, std::shared_ptr<mt::MainBridge> bridge,
                          std::shared_ptr<net::Router const> router, std::shared_ptr<bool> done) {
  std::stop_source never;
  mt::SessionLimits limits;
  limits.task_cap = 4;
  co_await mt::run_main_connection(*ws, std::move(bridge), std::move(router), never.get_token(), limits);
  *done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static auto const router = make_router();
  asio::io_context io;
  auto done = std::make_shared<bool>(false);
  auto ws = std::make_shared<FakeWebSocket>(std::string_view(reinterpret_cast<char const*>(data), size));
  asio::co_spawn(io, run(ws, std::make_shared<mt::MainBridge>(), router, done), asio::detached);
  while (!*done && io.poll() > 0) {
  }
  if (!*done) {
    // Nothing can run and the session did not end after the peer closed.
    std::abort();
  }
  return 0;
}
