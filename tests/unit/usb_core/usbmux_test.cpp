#include "usb_core/usbmux.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace usb_core {
namespace {

std::string usbmux_plist(std::string const& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + inner + "</plist>\n";
}

std::vector<std::uint8_t> header(std::uint32_t length, std::uint32_t version) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t v : {length, version, 8U, 1U}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return out;
}

TEST(UsbmuxHeader, LengthAndVersion) {
  struct Case {
    std::uint32_t length;
    std::uint32_t version;
    MuxResult<std::size_t> expected;
  };
  Case const cases[] = {
      {15, 1, std::unexpected(std::string("USBMUX_INVALID_FRAME"))},
      {16, 1, 0},
      {1048576, 1, 1048560},
      {1048577, 1, std::unexpected(std::string("USBMUX_INVALID_FRAME"))},
      {0xFFFFFFFF, 1, std::unexpected(std::string("USBMUX_INVALID_FRAME"))},
      {100, 2, std::unexpected(std::string("USBMUX_INVALID_FRAME"))},
      {100, 0, std::unexpected(std::string("USBMUX_INVALID_FRAME"))},
  };
  for (auto const& c : cases) {
    auto bytes = header(c.length, c.version);
    EXPECT_EQ(check_usbmux_header(std::span<std::uint8_t const, 16>(bytes.data(), 16)), c.expected)
        << c.length << " v" << c.version;
  }
}

TEST(UsbmuxBody, OnlyXmlPropertyLists) {
  EXPECT_TRUE(parse_usbmux_body(usbmux_plist("<dict><key>Number</key><integer>0</integer></dict>")).has_value());
  // An empty body (a 16-byte reply), the binary form and plain text fail with the prefix.
  std::string const binary("bplist00\xD0\x08\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x01"
                           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x09",
                           42);
  for (std::string const& body : {std::string(), binary, std::string("hello"), usbmux_plist("<dict><key>a</key>")}) {
    auto parsed = parse_usbmux_body(body);
    ASSERT_FALSE(parsed.has_value()) << body;
    EXPECT_TRUE(parsed.error().starts_with("USBMUX_INVALID_PLIST: ")) << parsed.error();
  }
}

Plist parse(std::string const& inner) {
  auto parsed = parse_usbmux_body(usbmux_plist(inner));
  EXPECT_TRUE(parsed.has_value()) << inner;
  return parsed ? std::move(*parsed) : nullptr;
}

std::string entry(std::string const& device_id, std::string const& type, std::string const& serial) {
  std::string properties = "<key>Properties</key><dict>";
  if (!type.empty()) properties += "<key>ConnectionType</key><string>" + type + "</string>";
  if (!serial.empty()) properties += "<key>SerialNumber</key>" + serial;
  properties += "</dict>";
  return "<dict>" + (device_id.empty() ? "" : "<key>DeviceID</key>" + device_id) + properties + "</dict>";
}

TEST(UsbmuxDeviceList, EntriesKeptAndSkipped) {
  auto device = [](std::optional<std::uint64_t> id, std::string serial) {
    IosUsbDevice d;
    d.mux_id = id;
    d.serial = std::move(serial);
    return d;
  };
  struct Case {
    char const* what;
    std::string list;
    MuxResult<std::vector<IosUsbDevice>> expected;
  };
  Case const cases[] = {
      {"network and usb",
       "<array>" + entry("<integer>3</integer>", "Network", "<string>n</string>") +
           entry("<integer>7</integer>", "USB", "<string>abc</string>") + "</array>",
       std::vector{device(7, "abc")}},
      {"no serial, serial not a string",
       "<array>" + entry("<integer>1</integer>", "USB", "") + entry("<integer>2</integer>", "USB", "<integer>5</integer>") +
           "</array>",
       std::vector<IosUsbDevice>{}},
      {"no type, not a dictionary, properties not a dictionary",
       "<array>" + entry("<integer>1</integer>", "", "<string>a</string>") +
           "<string>x</string><dict><key>Properties</key><array/></dict></array>",
       std::vector<IosUsbDevice>{}},
      {"ids kept or dropped",
       "<array>" + entry("", "USB", "<string>none</string>") + entry("<integer>-1</integer>", "USB", "<string>neg</string>") +
           entry("<string>x</string>", "USB", "<string>str</string>") +
           entry("<integer>18446744073709551615</integer>", "USB", "<string>max</string>") +
           entry("<integer>9223372036854775808</integer>", "USB", "<string>big</string>") + "</array>",
       std::vector{device(std::nullopt, "none"), device(std::nullopt, "neg"), device(std::nullopt, "str"),
                   device(18446744073709551615ULL, "max"), device(9223372036854775808ULL, "big")}},
      {"empty", "<array/>", std::vector<IosUsbDevice>{}},
      {"dictionary", "<dict/>", std::unexpected(std::string("USBMUX_INVALID_DEVICE_LIST"))},
  };
  for (auto const& c : cases) {
    Plist reply = parse("<dict><key>DeviceList</key>" + c.list + "</dict>");
    EXPECT_EQ(parse_device_list(reply.get()), c.expected) << c.what;
  }
  Plist not_dict = parse("<array/>");
  EXPECT_EQ(parse_device_list(not_dict.get()), std::unexpected(std::string("USBMUX_INVALID_DEVICE_LIST")));
  Plist missing = parse("<dict><key>Number</key><integer>0</integer></dict>");
  EXPECT_EQ(parse_device_list(missing.get()), std::unexpected(std::string("USBMUX_INVALID_DEVICE_LIST")));
}

TEST(UsbmuxRequest, ConnectFrameAndKeyOrder) {
  Plist request = connect_message(7, 62078);
  std::string const frame = encode_usbmux_request(request.get());
  ASSERT_GT(frame.size(), 16U);
  auto const head = std::span<std::uint8_t const>(reinterpret_cast<std::uint8_t const*>(frame.data()), 16);
  auto le = [&](std::size_t at) {
    return static_cast<std::uint32_t>(head[at]) | (static_cast<std::uint32_t>(head[at + 1]) << 8) |
           (static_cast<std::uint32_t>(head[at + 2]) << 16) | (static_cast<std::uint32_t>(head[at + 3]) << 24);
  };
  EXPECT_EQ(le(0), frame.size());
  EXPECT_EQ(le(4), 1U);
  EXPECT_EQ(le(8), 8U);
  EXPECT_EQ(le(12), 1U);

  auto body = parse_usbmux_body(frame.substr(16));
  ASSERT_TRUE(body.has_value());
  std::vector<std::string> keys;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(body->get(), &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(body->get(), it, &key, &value);
    if (key == nullptr) break;
    keys.emplace_back(key);
    std::free(key);
  }
  std::free(it);
  EXPECT_EQ(keys, (std::vector<std::string>{"MessageType", "ClientVersionString", "ProgName", "DeviceID", "PortNumber"}));
  auto text = [&](char const* key) {
    char* v = nullptr;
    plist_get_string_val(plist_dict_get_item(body->get(), key), &v);
    std::string out = v ? v : "";
    std::free(v);
    return out;
  };
  EXPECT_EQ(text("MessageType"), "Connect");
  EXPECT_EQ(text("ClientVersionString"), "zolt-ide");
  EXPECT_EQ(text("ProgName"), "zolt-ide");
  std::uint64_t port = 0;
  plist_get_uint_val(plist_dict_get_item(body->get(), "PortNumber"), &port);
  EXPECT_EQ(port, 32498U);
}

TEST(UsbmuxConnect, Outcomes) {
  struct Case {
    std::string reply;
    std::optional<std::string> failure;
  };
  Case const cases[] = {
      {"<dict><key>Number</key><integer>0</integer></dict>", std::nullopt},
      {"<dict><key>Number</key><integer>2</integer></dict>", "USB_DEVICE_GONE"},
      {"<dict><key>Number</key><integer>3</integer></dict>", "USB_PORT_NOT_READY"},
      {"<dict><key>Number</key><integer>1</integer></dict>", "USBMUX_CONNECT_DENIED"},
      {"<dict><key>Number</key><integer>6</integer></dict>", "USBMUX_CONNECT_DENIED"},
      {"<dict><key>Number</key><integer>-1</integer></dict>", "USBMUX_CONNECT_DENIED"},
      {"<dict><key>Number</key><string>0</string></dict>", "USBMUX_CONNECT_DENIED"},
      {"<dict/>", "USBMUX_CONNECT_DENIED"},
      {"<array><integer>0</integer></array>", "USBMUX_CONNECT_DENIED"},
  };
  for (auto const& c : cases) {
    Plist reply = parse(c.reply);
    EXPECT_EQ(connect_failure(reply.get()), c.failure) << c.reply;
  }
}

}  // namespace
}  // namespace usb_core
