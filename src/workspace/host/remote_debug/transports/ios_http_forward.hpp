// The iPhone's HTTP forward: the app fetches the debug package's files by
// plain HTTP through data connections the daemon opens to the app's data
// port through the multiplexer. Each connection is authenticated with the
// forward's key, carries one checked request, relayed unchanged to the
// daemon's own resource route on 127.0.0.1, and the checked answer back.
//
// The key only ever goes into the hello on a data connection: never into a
// log, a capture record, an error text or the forward's result; it is wiped
// when the forward's last worker ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "remote_debug_core/cdp_json.hpp"
#include "usb_core/usbmux.hpp"
#include "workspace/host/remote_debug/transports/ios_forward_state.hpp"
#include "workspace/host/remote_debug/transports/ios_transport.hpp"

namespace workspace::host::remote_debug {

//! The fixed refusal, 64 bytes.
inline constexpr std::string_view kForwardRefusal =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

//! Starts a forward on the link for the app's device information: checks
//! the metadata, replaces the link's previous forward, starts its workers
//! and waits until one is ready. Gives the device information without the
//! key, or the failure code; a forward never ready in time ends forwarding
//! on the link for good.
boost::asio::awaitable<std::expected<remote_debug_core::CdpJson, std::string>> start_ios_http_forward(
    std::shared_ptr<IosLinkRecord> record, remote_debug_core::CdpJson device_info, std::string route_base,
    std::stop_token cancel);

//! How one exchange on a handshaken connection ended.
enum class ForwardExchange { served, closed };

//! One exchange: the app's request checked, relayed to the local listener,
//! its answer checked and relayed back. Failure codes as the forward's.
boost::asio::awaitable<std::expected<ForwardExchange, std::string>> serve_forward_exchange(
    IosLinkRecord& record, usb_core::UsbmuxSocket& app, std::string const& route_base, std::stop_token cancel);

}  // namespace workspace::host::remote_debug
