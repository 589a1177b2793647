// Main's side of the in-memory main connection (main_link.hpp): the one unit
// of the host tests that reads and writes HTTP over the multiplexed stream.
#include "support/main_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <utility>

#include "module_transport/yamux.hpp"

namespace test_support {

boost::asio::awaitable<void> serve_main_requests(std::shared_ptr<module_transport::yamux::Session> mux,
                                                 MainAnswer answer) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  for (;;) {
    auto stream = co_await mux->accept();
    if (!stream) co_return;
    auto s = std::make_shared<module_transport::yamux::Stream>(std::move(*stream));
    asio::co_spawn(
        s->get_executor(),
        [s, answer]() -> asio::awaitable<void> {
          constexpr auto t = asio::as_tuple(asio::use_awaitable);
          boost::beast::flat_buffer buffer;
          http::request_parser<http::string_body> parser;
          auto [ec, n] = co_await http::async_read(*s, buffer, parser, t);
          if (ec) co_return;
          auto const [status, body] = answer(parser.get().body());
          http::response<http::string_body> response{static_cast<http::status>(status), 11};
          response.body() = body;
          response.set(http::field::content_type, "application/json");
          response.prepare_payload();
          co_await http::async_write(*s, response, t);
          s->shutdown_send();
        },
        asio::detached);
  }
}

}  // namespace test_support
