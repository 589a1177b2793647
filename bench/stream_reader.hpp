// What the event-stream benchmarks share: a loopback reader that opens a GET
// stream with a given request head and counts the frames it receives (a blank
// line ends each), read in the benchmark's own io_context.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace bench {

struct FrameCount {
  std::size_t frames = 0;
  bool saw_newline = false;
  //! The stream ended (closed, cut off or broken).
  bool ended = false;
};

inline boost::asio::awaitable<void> read_frames(boost::asio::ip::tcp::endpoint at, std::string head,
                                                std::shared_ptr<FrameCount> count) {
  namespace asio = boost::asio;
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(at, asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
  std::array<char, 8192> buffer{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      count->ended = true;
      co_return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      bool const newline = buffer[i] == '\n';
      if (newline && count->saw_newline) ++count->frames;
      count->saw_newline = newline;
    }
  }
}

inline std::size_t total_frames(std::vector<std::shared_ptr<FrameCount>> const& counts) {
  std::size_t sum = 0;
  for (auto const& c : counts) sum += c->frames;
  return sum;
}

}  // namespace bench
