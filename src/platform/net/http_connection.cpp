// The one place the connection template is compiled for the two stream types
// every daemon serves: a TCP socket and a TLS stream over one. They share one
// unit: apart, each paid its own parse of the Beast headers, more CPU than
// the parallel build gained.
#include "platform/net/http_connection_impl.hpp"

namespace platform::net {

template asio::awaitable<void> serve_http_connection<asio::ip::tcp::socket>(asio::ip::tcp::socket&,
                                                                            std::shared_ptr<Router const>,
                                                                            ConnectionContext);

template asio::awaitable<void> serve_http_connection<asio::ssl::stream<asio::ip::tcp::socket>>(
    asio::ssl::stream<asio::ip::tcp::socket>&, std::shared_ptr<Router const>, ConnectionContext);

}  // namespace platform::net
