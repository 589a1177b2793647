#include "mux_http_steps.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <utility>

namespace mux_http {

namespace {
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
}  // namespace

boost::asio::awaitable<boost::system::error_code> write_request(module_transport::yamux::Stream& stream,
                                                                http::request<http::empty_body> const& request) {
  auto [ec, n] = co_await http::async_write(stream, request, kTuple);
  co_return ec;
}

boost::asio::awaitable<boost::system::error_code> read_answer(module_transport::yamux::Stream& stream,
                                                              boost::beast::flat_buffer& buffer,
                                                              http::response<http::string_body>& answer) {
  auto [ec, n] = co_await http::async_read(stream, buffer, answer, kTuple);
  co_return ec;
}

boost::asio::awaitable<std::optional<http::request<http::string_body>>> read_request(
    module_transport::yamux::Stream& stream) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (ec) co_return std::nullopt;
  co_return parser.release();
}

boost::asio::awaitable<boost::system::error_code> write_answer(module_transport::yamux::Stream& stream,
                                                               http::response<http::string_body>& answer) {
  auto [ec, n] = co_await http::async_write(stream, answer, kTuple);
  co_return ec;
}

}  // namespace mux_http
