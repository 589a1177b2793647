// The HTTP connection template compiled once for a multiplexed stream, in a
// unit of its own: it is the costliest part of the module's build, and apart
// from the session code it compiles beside it and an edit of either rebuilds
// one of them only.
#include "module_transport/yamux.hpp"

namespace module_transport::yamux {

// What the HTTP connection template asks of a stream type other than TCP or
// TLS (found by argument-dependent lookup).

//! The polite end of an HTTP connection on a stream: our FIN.
boost::asio::awaitable<void> finish_stream(Stream& stream) {
  stream.shutdown_send();
  co_return;
}

}  // namespace module_transport::yamux

#include "platform/net/http_connection_impl.hpp"
#include "platform/net/router.hpp"
#include "platform/net/websocket.hpp"

namespace platform::net {
//! A stream carries HTTP only: a route answering with a WebSocket there gets
//! its connection ended with a refusal, never switched.
template <>
inline constexpr bool kSwitchesProtocols<module_transport::yamux::Stream> = false;

template asio::awaitable<void> serve_http_connection<module_transport::yamux::Stream>(
    module_transport::yamux::Stream&, std::shared_ptr<Router const>, ConnectionContext);
}  // namespace platform::net
