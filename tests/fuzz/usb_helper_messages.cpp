// Fuzz target: siteward's reader of the USB helper's output after its ready
// frame: frames are cut from the input with the prefix check, decoded as
// messages and applied to a connection that has handle 1 open (its queue
// taken by nobody) and handle 2 handed out without a queue.
// Invariants: a refused frame or a failed message rule closes the connection
// and nothing after it is applied; no request is left waiting once the
// connection has failed. Limits: at most 64 frames per input; the input is the whole stream.
// fuzz-link: workspace_remote_debug
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "workspace/host/remote_debug/transports/usb_helper_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  namespace rd = workspace::host::remote_debug;
  static boost::asio::io_context io;
  auto connection = std::make_shared<rd::HelperConnection>(io.get_executor(), platform::steady_clock(), rd::HelperTimings{});
  auto one = rd::allocate_handle(*connection);
  auto two = rd::allocate_handle(*connection);
  if (!one || !two) std::abort();
  auto events = rd::open_stream(*connection, *one);
  std::size_t at = 0;
  for (int frames = 0; frames < 64 && size - at >= usb_core::kFramePrefixSize; ++frames) {
    std::span<std::uint8_t const, usb_core::kFramePrefixSize> prefix(data + at, usb_core::kFramePrefixSize);
    auto lengths = usb_core::decode_prefix(prefix, usb_core::Direction::message);
    if (!lengths) break;
    at += usb_core::kFramePrefixSize;
    std::size_t const need = std::size_t{lengths->header_length} + lengths->body_length;
    if (size - at < need) break;
    std::string header(reinterpret_cast<char const*>(data + at), lengths->header_length);
    std::string body(reinterpret_cast<char const*>(data + at + lengths->header_length), lengths->body_length);
    at += need;
    auto in = usb_core::decode_incoming(header, std::move(body));
    if (!in) break;
    if (auto code = rd::handle_helper_message(*connection, *in)) {
      rd::fail_connection(*connection, *code);
      if (!connection->closed()) std::abort();
      break;
    }
  }
  rd::fail_connection(*connection, rd::kHelperExited);
  if (!connection->closed() || connection->pending_requests() != 0) std::abort();
  return 0;
}
