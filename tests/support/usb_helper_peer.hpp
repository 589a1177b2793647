// The USB helper's side of the helper client's pipes, in process, for the
// tests of what runs over the client: a ready frame first, then every
// request read, recorded with its body, and answered with whatever
// `answer` gives (nothing without one).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "usb_core/frame.hpp"

namespace test_support {

//! One helper message framed as the helper writes it.
inline std::string usb_helper_frame(usb_core::HelperMessage const& message, std::string const& body = {}) {
  std::string header = usb_core::encode_message_header(message);
  auto prefix =
      usb_core::encode_prefix(static_cast<std::uint32_t>(header.size()), static_cast<std::uint32_t>(body.size()));
  return std::string(reinterpret_cast<char const*>(prefix.data()), prefix.size()) + header + body;
}

//! A successful answer to `request`.
inline std::string usb_helper_ok(usb_core::Request const& request) {
  return usb_helper_frame({"response", request.id, {}, boost::json::value(nullptr), {}, {}, {}});
}

//! A refusal of `request` with `code`.
inline std::string usb_helper_refused(usb_core::Request const& request, std::string code) {
  return usb_helper_frame({"response", request.id, {}, {}, std::move(code), {}, {}});
}

//! A request as the peer read it.
struct UsbHelperSeen {
  usb_core::Request request;
  std::string body;
};

struct UsbHelperPeer {
  UsbHelperPeer(boost::asio::any_io_executor ex, int in_fd, int out_fd) : in(ex, in_fd), out(ex, out_fd) {}
  boost::asio::posix::stream_descriptor in;
  boost::asio::posix::stream_descriptor out;
  std::vector<UsbHelperSeen> seen;
  std::function<std::optional<std::string>(UsbHelperSeen const&)> answer;

  std::size_t count(usb_core::HelperOperation op) const {
    std::size_t n = 0;
    for (auto const& s : seen) n += s.request.operation == op ? 1 : 0;
    return n;
  }
};

inline boost::asio::awaitable<void> run_usb_helper_peer(std::shared_ptr<UsbHelperPeer> peer) {
  namespace asio = boost::asio;
  auto ready = usb_helper_frame({"ready", {}, {}, {}, {}, {}, 1});
  co_await asio::async_write(peer->out, asio::buffer(ready), asio::use_awaitable);
  for (;;) {
    std::array<std::uint8_t, 16> prefix{};
    boost::system::error_code ec;
    co_await asio::async_read(peer->in, asio::buffer(prefix), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto lengths = usb_core::decode_prefix(prefix, usb_core::Direction::request);
    if (!lengths) co_return;
    std::string header(lengths->header_length, '\0');
    std::string body(lengths->body_length, '\0');
    co_await asio::async_read(peer->in, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && lengths->body_length) {
      co_await asio::async_read(peer->in, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return;
    auto request = usb_core::decode_request(header);
    if (!request) co_return;
    peer->seen.push_back({*request, std::move(body)});
    std::optional<std::string> reply;
    if (peer->answer) reply = peer->answer(peer->seen.back());
    if (reply) co_await asio::async_write(peer->out, asio::buffer(*reply), asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace test_support
