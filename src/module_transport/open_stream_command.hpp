// A stream-open request in the queue between `MainClient` and the session
// that answers it. Kept apart from main_client.hpp so that code which only
// sends requests to Main does not compile the multiplexer.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "module_transport/main_client.hpp"
#include "module_transport/signal.hpp"
#include "module_transport/yamux.hpp"

namespace module_transport {

struct OpenStreamCommand {
  explicit OpenStreamCommand(asio::any_io_executor executor) : answered(std::move(executor)) {}
  //! The new stream, or the multiplexer's error text.
  std::optional<std::expected<yamux::Stream, std::string>> reply;
  //! The session dropped the command without an answer.
  bool dropped = false;
  //! The requester stopped waiting (time-out); a stream made now is dropped.
  bool abandoned = false;
  Signal answered;
};

}  // namespace module_transport
