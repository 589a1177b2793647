// Names of Asio's I/O objects for headers that only name them (a member held
// through a pointer, a parameter, a return type): the timers, sockets and
// endpoints from Asio's own forward declarations, and the POSIX stream
// descriptor. A header that includes this instead of the full Asio header
// saves each file that includes it the parse of the reactor and service
// code; the .cpp that creates, moves or waits on the object includes the full
// header (boost/asio/steady_timer.hpp, boost/asio/posix/stream_descriptor.hpp,
// boost/asio/ip/tcp.hpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ts/netfwd.hpp>

namespace boost::asio::posix {

// Declared without its default argument, which Asio's definition gives.
template <typename Executor>
class basic_stream_descriptor;
using stream_descriptor = basic_stream_descriptor<any_io_executor>;

}  // namespace boost::asio::posix
