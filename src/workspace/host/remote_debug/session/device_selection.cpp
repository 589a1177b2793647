#include "workspace/host/remote_debug/session/device_selection.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "usb_core/inventory.hpp"

namespace workspace::host::remote_debug {

namespace {

//! An unsigned 8-bit decimal number, whole text.
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::optional<std::string> resolve_device_selection(std::string_view transport, std::string_view selection) {
  if (transport != "usb") return std::string(selection);
  // "aoa" ":" bus ":" ports joined by "."; written back it must be the same text.
  auto const first = selection.find(':');
  if (first == std::string_view::npos || selection.substr(0, first) != "aoa") return std::nullopt;
  auto const rest = selection.substr(first + 1);
  auto const second = rest.find(':');
  if (second == std::string_view::npos) return std::nullopt;
  auto bus = parse_u8(rest.substr(0, second));
  if (!bus) return std::nullopt;
  std::vector<std::uint8_t> ports;
  std::string_view path = rest.substr(second + 1);
  for (;;) {
    auto const dot = path.find('.');
    auto port = parse_u8(path.substr(0, dot));
    if (!port) return std::nullopt;
    ports.push_back(*port);
    if (ports.size() > 7) return std::nullopt;
    if (dot == std::string_view::npos) break;
    path = path.substr(dot + 1);
  }
  if (usb_core::aoa_device_id(*bus, ports) != selection) return std::nullopt;
  auto topology = usb_core::topology_id(*bus, ports);
  if (!topology) return std::nullopt;
  return *topology;
}

}  // namespace workspace::host::remote_debug
