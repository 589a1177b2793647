// The output channel: the only way a frame reaches standard output. Every
// producer (the service loop, request tasks, read streams, the ticker) queues
// whole messages here and waits for room while 32 are waiting; the output
// thread takes them in order and writes them.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "usb_core/frame.hpp"

namespace usb_helper {

struct OutgoingFrame {
  usb_core::HelperMessage message;
  std::string body;
  //! Never written: tells the output thread that everything before it is out.
  bool end = false;
};

using OutputChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, OutgoingFrame)>;

//! Queues one message, waiting for room; a closed channel drops it (the end
//! has passed).
boost::asio::awaitable<void> queue_message(OutputChannel& output, usb_core::HelperMessage message,
                                           std::string body = {});

}  // namespace usb_helper
