// The connection template compiled once for a TLS stream over a TCP socket.
#include "platform/net/http_connection_impl.hpp"

namespace platform::net {

template asio::awaitable<void> serve_http_connection<asio::ssl::stream<asio::ip::tcp::socket>>(
    asio::ssl::stream<asio::ip::tcp::socket>&, std::shared_ptr<Router const>, ConnectionContext);

}  // namespace platform::net
