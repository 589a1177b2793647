#include "usb_helper/output.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace usb_helper {

boost::asio::awaitable<void> queue_message(OutputChannel& output, usb_core::HelperMessage message, std::string body) {
  // Named, not a temporary inside the co_await: g++ 12 may copy such
  // temporaries bytewise into the coroutine frame, which breaks strings.
  OutgoingFrame frame{std::move(message), std::move(body), false};
  boost::system::error_code ignored;  // closed: the end has passed
  co_await output.async_send(boost::system::error_code{}, std::move(frame),
                             boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

}  // namespace usb_helper
