// The connection template compiled once for a TCP socket. The TLS stream's
// copy is in http_connection_tls.cpp, so the two build side by side.
#include "platform/net/http_connection_impl.hpp"

namespace platform::net {

template asio::awaitable<void> serve_http_connection<asio::ip::tcp::socket>(asio::ip::tcp::socket&,
                                                                            std::shared_ptr<Router const>,
                                                                            ConnectionContext);

}  // namespace platform::net
