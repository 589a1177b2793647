#include "support/http_steps.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <utility>

namespace test_http {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

template <class Stream>
asio::awaitable<void> write_on(Stream& stream, Request const& request) {
  co_await http::async_write(stream, request, asio::use_awaitable);
}

template <class Stream>
asio::awaitable<void> read_on(Stream& stream, beast::flat_buffer& buffer, Answer& answer) {
  co_await http::async_read(stream, buffer, answer, asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> write_request(tcp::socket& stream, Request const& request) {
  return write_on(stream, request);
}

asio::awaitable<void> write_request(TlsStream& stream, Request const& request) {
  return write_on(stream, request);
}

asio::awaitable<void> read_answer(tcp::socket& stream, beast::flat_buffer& buffer, Answer& answer) {
  return read_on(stream, buffer, answer);
}

asio::awaitable<void> read_answer(TlsStream& stream, beast::flat_buffer& buffer, Answer& answer) {
  return read_on(stream, buffer, answer);
}

asio::awaitable<boost::system::error_code> try_read_answer(tcp::socket& stream, beast::flat_buffer& buffer,
                                                           Answer& answer) {
  auto [ec, n] = co_await http::async_read(stream, buffer, answer, use_tuple);
  co_return ec;
}

struct TlsWebSocketClient::State {
  State(asio::any_io_executor executor, asio::ssl::context& tls) : ws(std::move(executor), tls) {}
  websocket::stream<TlsStream> ws;
};

TlsWebSocketClient::TlsWebSocketClient(asio::any_io_executor executor, asio::ssl::context& tls)
    : state_(std::make_unique<State>(std::move(executor), tls)) {}

TlsWebSocketClient::~TlsWebSocketClient() = default;

asio::awaitable<Answer> TlsWebSocketClient::open(tcp::endpoint endpoint, std::string host, std::string target,
                                                 std::string subprotocols) {
  auto& ws = state_->ws;
  co_await ws.next_layer().next_layer().async_connect(endpoint, asio::use_awaitable);
  co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  ws.set_option(websocket::stream_base::decorator([subprotocols](websocket::request_type& request) {
    request.set(http::field::sec_websocket_protocol, subprotocols);
  }));
  websocket::response_type answer;
  co_await ws.async_handshake(answer, host, target, asio::use_awaitable);
  co_return answer;
}

asio::awaitable<void> TlsWebSocketClient::write_text(std::string text) {
  state_->ws.text(true);
  co_await state_->ws.async_write(asio::buffer(text), asio::use_awaitable);
}

asio::awaitable<std::string> TlsWebSocketClient::read() {
  beast::flat_buffer message;
  co_await state_->ws.async_read(message, asio::use_awaitable);
  co_return beast::buffers_to_string(message.data());
}

asio::awaitable<TlsWebSocketClient::End> TlsWebSocketClient::read_end() {
  beast::flat_buffer message;
  auto [ec, n] = co_await state_->ws.async_read(message, use_tuple);
  co_return End{ec, static_cast<std::uint16_t>(state_->ws.reason().code)};
}

}  // namespace test_http
