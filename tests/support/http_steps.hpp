// Client steps for tests that drive an HTTP server over a raw stream: the
// Beast reads, writes and WebSocket handshake compiled once here, in the
// backend_test_http library, not again in each test file that uses them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
template <typename Stream>
class stream;
}  // namespace boost::asio::ssl

namespace test_http {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Request = http::request<http::empty_body>;
using Answer = http::response<http::string_body>;

//! Writes `request`; throws on failure.
asio::awaitable<void> write_request(tcp::socket& stream, Request const& request);
asio::awaitable<void> write_request(TlsStream& stream, Request const& request);

//! Reads one answer into `answer`, keeping the bytes after it in `buffer`;
//! throws on failure.
asio::awaitable<void> read_answer(tcp::socket& stream, boost::beast::flat_buffer& buffer, Answer& answer);
asio::awaitable<void> read_answer(TlsStream& stream, boost::beast::flat_buffer& buffer, Answer& answer);

//! As read_answer, but gives the error instead of throwing it.
asio::awaitable<boost::system::error_code> try_read_answer(tcp::socket& stream, boost::beast::flat_buffer& buffer,
                                                           Answer& answer);

//! A WebSocket client over TLS (no certificate check), for a server's upgrade.
class TlsWebSocketClient {
 public:
  TlsWebSocketClient(asio::any_io_executor executor, asio::ssl::context& tls);
  ~TlsWebSocketClient();
  TlsWebSocketClient(TlsWebSocketClient const&) = delete;
  TlsWebSocketClient& operator=(TlsWebSocketClient const&) = delete;

  //! Connects, shakes hands for TLS and then for the upgrade of `target`,
  //! offering `subprotocols` (one header value); the server's upgrade answer.
  //! Throws on failure.
  asio::awaitable<Answer> open(tcp::endpoint endpoint, std::string host, std::string target,
                               std::string subprotocols);
  //! Sends one text message; throws on failure.
  asio::awaitable<void> write_text(std::string text);
  //! The next message's bytes; throws on failure.
  asio::awaitable<std::string> read();

  //! How a read that met the end of the session ended.
  struct End {
    boost::system::error_code error;
    //! The close code the server sent (0 without a close frame).
    std::uint16_t close_code = 0;
  };
  //! Reads one more message, expecting the server to close instead.
  asio::awaitable<End> read_end();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace test_http
