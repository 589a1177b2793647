// Human names for accessory candidates, taken from the operating system's USB
// registry tool. The tool's property-list output is walked for entries with a
// location id, vendor id and product id; the location id gives the same AOA
// device id as the device's bus and port path, so names attach to candidates
// by place. Any trouble with the tool leaves the default names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "usb_core/inventory.hpp"

namespace usb_core {

struct RegistryName {
  std::string name;  //!< empty when two entries at one place disagreed
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

//! AOA device id -> name.
using RegistryNames = std::map<std::string, RegistryName>;

inline constexpr std::size_t kMaxRegistryDepth = 32;
inline constexpr std::size_t kMaxRegistryNameChars = 96;

//! Drops control and bidirectional-override characters, keeps the first 96
//! characters left, and folds runs of white space into one space (trimmed).
std::string clean_registry_text(std::string_view text);

//! Empty, or one of the names devices give when they name nothing useful.
bool is_placeholder_name(std::string_view text);

//! The name from a vendor and a product text (both cleaned already); empty
//! when the product is a placeholder.
std::string registry_display_name(std::string_view vendor, std::string_view product);

//! Bus and port path packed in a registry location id; empty when the
//! packing is unusable (no port, or a port after a zero nibble).
std::optional<std::pair<std::uint8_t, std::vector<std::uint8_t>>> decode_location_id(std::uint64_t location);

//! Walks a property-list node (a `plist_t`) and records every usable entry.
void collect_registry_names(void const* plist_node, RegistryNames& names, std::size_t depth);

//! Parses registry text (XML or binary property list) and walks it from the
//! root; unreadable text gives no names.
RegistryNames registry_names_from_text(std::string_view text);

//! How to run the registry tool.
struct RegistryTool {
  std::string program = "/usr/sbin/ioreg";
  std::vector<std::string> args = {"-p", "IOUSB", "-a", "-l"};
  std::chrono::milliseconds timeout{2000};
  std::size_t output_limit = 4194304;
};

//! Runs the tool and renames the candidates whose place, vendor and product
//! match a named entry. Blocks for at most the tool's timeout.
void apply_registry_names(std::vector<AccessoryCandidate>& candidates, RegistryTool const& tool);

//! The renaming step alone.
void apply_registry_names(std::vector<AccessoryCandidate>& candidates, RegistryNames const& names);

}  // namespace usb_core
