#include "usb_core/usbmux.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <openssl/crypto.h>

#include "usb_core/usbmux_deadline.hpp"

namespace usb_core {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr std::uint32_t kUsbmuxVersion = 1;
constexpr std::uint32_t kPlistMessage = 8;
constexpr std::uint32_t kRequestTag = 1;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_le32(std::span<std::uint8_t const> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

plist_t dict_member(plist_t dict, char const* key) {
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(dict, key);
}

std::optional<std::string> string_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  char const* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::string();
  return std::string(text, static_cast<std::size_t>(length));
}

//! The library keeps a written "-1" as the unsigned 2^64-1 and tells the two
//! apart only by how it writes them back: values above 2^63-1 are checked
//! through their XML text.
std::optional<std::uint64_t> unsigned_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t v = 0;
  plist_get_uint_val(node, &v);
  if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return v;
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_t copy = plist_copy(node);
  plist_to_xml(copy, &xml, &length);
  plist_free(copy);
  if (xml == nullptr) return std::nullopt;
  bool const negative = std::string_view(xml, length).find("<integer>-") != std::string_view::npos;
  plist_to_xml_free(xml);
  if (negative) return std::nullopt;
  return v;
}

std::string system_text(int code) { return std::strerror(code); }

std::string io_failure(error_code const& ec) {
  if (ec == asio::error::eof) return "early eof";
  return ec.message();
}

}  // namespace

Plist new_usbmux_message(std::string_view message_type) {
  Plist dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "MessageType", plist_new_string(std::string(message_type).c_str()));
  plist_dict_set_item(dict.get(), "ClientVersionString", plist_new_string(kUsbmuxClientName));
  plist_dict_set_item(dict.get(), "ProgName", plist_new_string(kUsbmuxClientName));
  return dict;
}

Plist connect_message(std::uint64_t mux_id, std::uint16_t port) {
  Plist dict = new_usbmux_message("Connect");
  auto const swapped = static_cast<std::uint16_t>(((port & 0xFF) << 8) | (port >> 8));
  plist_dict_set_item(dict.get(), "DeviceID", plist_new_uint(mux_id));
  plist_dict_set_item(dict.get(), "PortNumber", plist_new_uint(swapped));
  return dict;
}

std::string encode_usbmux_request(plist_t request) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(request, &xml, &length);
  std::string out;
  out.reserve(kUsbmuxHeaderSize + length);
  put_le32(out, static_cast<std::uint32_t>(kUsbmuxHeaderSize + length));
  put_le32(out, kUsbmuxVersion);
  put_le32(out, kPlistMessage);
  put_le32(out, kRequestTag);
  if (xml != nullptr) out.append(xml, length);
  plist_to_xml_free(xml);
  return out;
}

MuxResult<std::size_t> check_usbmux_header(std::span<std::uint8_t const, kUsbmuxHeaderSize> header) {
  std::uint32_t const length = get_le32(header.subspan(0, 4));
  std::uint32_t const version = get_le32(header.subspan(4, 4));
  if (length < kUsbmuxHeaderSize || length > kMaxUsbmuxReply || version != kUsbmuxVersion) {
    return std::unexpected(std::string("USBMUX_INVALID_FRAME"));
  }
  return length - kUsbmuxHeaderSize;
}

MuxResult<Plist> parse_usbmux_body(std::string_view body) {
  if (body.empty()) return std::unexpected(std::string("USBMUX_INVALID_PLIST: empty body"));
  // Only the XML form is spoken here; the binary form never reaches the parser.
  if (plist_is_binary(body.data(), static_cast<std::uint32_t>(body.size())) != 0) {
    return std::unexpected(std::string("USBMUX_INVALID_PLIST: binary property list"));
  }
  plist_t root = nullptr;
  plist_from_xml(body.data(), static_cast<std::uint32_t>(body.size()), &root);
  if (root == nullptr) return std::unexpected(std::string("USBMUX_INVALID_PLIST: not an XML property list"));
  return Plist(root);
}

std::optional<IosUsbDevice> parse_device_list_entry(plist_t entry) {
  if (entry == nullptr || plist_get_node_type(entry) != PLIST_DICT) return std::nullopt;
  plist_t properties = dict_member(entry, "Properties");
  if (properties == nullptr || plist_get_node_type(properties) != PLIST_DICT) return std::nullopt;
  if (string_value(dict_member(properties, "ConnectionType")) != "USB") return std::nullopt;
  auto serial = string_value(dict_member(properties, "SerialNumber"));
  if (!serial) return std::nullopt;
  IosUsbDevice device;
  device.serial = std::move(*serial);
  device.mux_id = unsigned_value(dict_member(entry, "DeviceID"));
  return device;
}

MuxResult<std::vector<IosUsbDevice>> parse_device_list(plist_t reply) {
  plist_t list = dict_member(reply, "DeviceList");
  if (list == nullptr || plist_get_node_type(list) != PLIST_ARRAY) {
    return std::unexpected(std::string("USBMUX_INVALID_DEVICE_LIST"));
  }
  std::vector<IosUsbDevice> devices;
  std::uint32_t const n = plist_array_get_size(list);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (auto device = parse_device_list_entry(plist_array_get_item(list, i))) devices.push_back(std::move(*device));
  }
  return devices;
}

std::optional<std::string> connect_failure(plist_t reply) {
  auto const number = unsigned_value(dict_member(reply, "Number"));
  if (number == 0) return std::nullopt;
  if (number == 2) return "USB_DEVICE_GONE";
  if (number == 3) return "USB_PORT_NOT_READY";
  return "USBMUX_CONNECT_DENIED";
}

asio::awaitable<MuxResult<UsbmuxSocket>> connect_usbmuxd(std::string socket_path) {
  auto executor = co_await asio::this_coro::executor;
  sockaddr_un address{};
  if (socket_path.size() >= sizeof(address.sun_path)) {
    co_return std::unexpected("USBMUX_UNAVAILABLE: " + system_text(ENAMETOOLONG));
  }
  // Opened by hand for close-on-exec; asio writes with MSG_NOSIGNAL, so a
  // closed peer is an error, not a signal.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return std::unexpected("USBMUX_UNAVAILABLE: " + system_text(errno));
  UsbmuxSocket socket(executor);
  error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return std::unexpected("USBMUX_UNAVAILABLE: " + ec.message());
  }
  asio::local::stream_protocol::endpoint endpoint(socket_path);
  auto [connect_ec] = co_await socket.async_connect(endpoint, kAsTuple);
  if (connect_ec) co_return std::unexpected("USBMUX_UNAVAILABLE: " + system_text(connect_ec.value()));
  co_return std::move(socket);
}

asio::awaitable<MuxResult<Plist>> usbmux_exchange(UsbmuxSocket& socket, plist_t request) {
  std::string const frame = encode_usbmux_request(request);
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(frame), kAsTuple);
  if (write_ec) co_return std::unexpected(io_failure(write_ec));
  std::array<std::uint8_t, kUsbmuxHeaderSize> header{};
  auto [head_ec, head_n] = co_await asio::async_read(socket, asio::buffer(header), kAsTuple);
  if (head_ec) co_return std::unexpected(io_failure(head_ec));
  auto body_length = check_usbmux_header(header);
  if (!body_length) co_return std::unexpected(std::move(body_length.error()));
  std::string body(*body_length, '\0');
  auto [body_ec, body_n] = co_await asio::async_read(socket, asio::buffer(body), kAsTuple);
  if (body_ec) co_return std::unexpected(io_failure(body_ec));
  // Replies may carry a pair record; the bytes go once parsed.
  auto parsed = parse_usbmux_body(body);
  OPENSSL_cleanse(body.data(), body.size());
  co_return parsed;
}

asio::awaitable<MuxResult<Plist>> usbmux_request(std::string socket_path, Plist request) {
  auto socket = co_await connect_usbmuxd(std::move(socket_path));
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  auto reply = co_await usbmux_exchange(*socket, request.get());
  if (!reply) co_return reply;
  if (plist_get_node_type(reply->get()) != PLIST_DICT) co_return std::unexpected(std::string("IOS_PAIRING_INVALID"));
  co_return reply;
}

asio::awaitable<MuxResult<std::vector<IosUsbDevice>>> list_ios_devices(std::string socket_path) {
  auto socket = co_await connect_usbmuxd(std::move(socket_path));
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  Plist request = new_usbmux_message("ListDevices");
  auto reply = co_await usbmux_exchange(*socket, request.get());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return parse_device_list(reply->get());
}

namespace {

asio::awaitable<MuxResult<UsbmuxSocket>> connect_unbounded(std::string socket_path, std::uint64_t mux_id,
                                                           std::uint16_t port) {
  auto socket = co_await connect_usbmuxd(std::move(socket_path));
  if (!socket) co_return socket;
  Plist request = connect_message(mux_id, port);
  auto reply = co_await usbmux_exchange(*socket, request.get());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto failure = connect_failure(reply->get())) co_return std::unexpected(std::move(*failure));
  co_return socket;
}

}  // namespace

asio::awaitable<MuxResult<UsbmuxSocket>> usbmux_connect(std::string socket_path, std::uint64_t mux_id,
                                                        std::uint16_t port) {
  auto attempt = connect_unbounded(std::move(socket_path), mux_id, port);
  auto outcome = co_await within(std::move(attempt), kUsbmuxDeadline);
  if (!outcome) co_return std::unexpected(std::string("USBMUX_TIMEOUT"));
  co_return std::move(*outcome);
}

}  // namespace usb_core
