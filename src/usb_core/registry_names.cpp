#include "usb_core/registry_names.hpp"

#include "platform/utf8.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "platform/process.hpp"

namespace usb_core {

namespace {

// Decodes one UTF-8 sequence at `i`; a malformed byte decodes as itself
// being skipped (returns 0 with length 1).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto const b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    auto const b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

bool is_dropped(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Unicode White_Space (after the control characters are gone).
bool is_space(char32_t cp) {
  return cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || (cp >= 0x09 && cp <= 0x0D);
}

// Case folding for the comparisons only; names keep their own case.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::uint64_t> uint_member(plist_t dict, char const* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (item == nullptr || plist_get_node_type(item) != PLIST_UINT) return std::nullopt;
  std::uint64_t v = 0;
  plist_get_uint_val(item, &v);
  return v;
}

std::string text_member(plist_t dict, char const* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return {};
  char* raw = nullptr;
  plist_get_string_val(item, &raw);
  std::string out = raw != nullptr ? raw : "";
  std::free(raw);
  return out;
}

void enter(RegistryNames& names, std::string key, RegistryName entry) {
  auto [it, inserted] = names.try_emplace(std::move(key), entry);
  if (inserted) return;
  RegistryName& stored = it->second;
  if (stored.vendor_id != entry.vendor_id || stored.product_id != entry.product_id || stored.name != entry.name) {
    stored.name.clear();
  }
}

}  // namespace

std::string clean_registry_text(std::string_view text) {
  std::size_t count = 0;
  std::vector<char32_t> chars;
  for (std::size_t i = 0; i < text.size() && count < kMaxRegistryNameChars;) {
    std::size_t const before = i;
    char32_t cp = next_code_point(text, i);
    if (cp == 0 && text[before] != '\0') continue;  // malformed byte
    if (is_dropped(cp)) continue;
    chars.push_back(cp);
    ++count;
  }
  std::string out;
  bool pending_space = false;
  for (char32_t cp : chars) {
    if (is_space(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    platform::append_utf8(out, cp);
  }
  return out;
}

bool is_placeholder_name(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kPlaceholders = {
      "zolt", "vorezadaduze", "zavoviriv", "usb accessory", "android", "android accessory"};
  std::string lower = lower_ascii(text);
  return lower.empty() || std::find(kPlaceholders.begin(), kPlaceholders.end(), lower) != kPlaceholders.end();
}

std::string registry_display_name(std::string_view vendor, std::string_view product) {
  if (is_placeholder_name(product)) return {};
  if (is_placeholder_name(vendor)) return std::string(product);
  if (lower_ascii(product).starts_with(lower_ascii(vendor))) return std::string(product);
  return std::string(vendor) + " " + std::string(product);
}

std::optional<std::pair<std::uint8_t, std::vector<std::uint8_t>>> decode_location_id(std::uint64_t location) {
  if (location > 0xFFFFFFFFu) return std::nullopt;
  auto const bus = static_cast<std::uint8_t>(location >> 24);
  std::vector<std::uint8_t> ports;
  bool ended = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    auto const nibble = static_cast<std::uint8_t>((location >> shift) & 0xF);
    if (nibble == 0) {
      ended = true;
    } else if (ended) {
      return std::nullopt;
    } else {
      ports.push_back(nibble);
    }
  }
  if (ports.empty()) return std::nullopt;
  return std::pair{bus, std::move(ports)};
}

void collect_registry_names(void const* plist_node, RegistryNames& names, std::size_t depth) {
  // libplist takes non-const nodes but only reads them here.
  auto node = const_cast<plist_t>(plist_node);
  if (node == nullptr || depth > kMaxRegistryDepth) return;
  plist_type const type = plist_get_node_type(node);
  if (type == PLIST_ARRAY) {
    uint32_t const n = plist_array_get_size(node);
    for (uint32_t i = 0; i < n; ++i) collect_registry_names(plist_array_get_item(node, i), names, depth + 1);
    return;
  }
  if (type != PLIST_DICT) return;
  auto location = uint_member(node, "locationID");
  auto vendor_id = uint_member(node, "idVendor");
  auto product_id = uint_member(node, "idProduct");
  if (location && vendor_id && product_id && *vendor_id <= 0xFFFF && *product_id <= 0xFFFF) {
    if (auto place = decode_location_id(*location)) {
      std::string name = registry_display_name(clean_registry_text(text_member(node, "USB Vendor Name")),
                                               clean_registry_text(text_member(node, "USB Product Name")));
      if (!name.empty()) {
        enter(names, aoa_device_id(place->first, place->second),
              RegistryName{std::move(name), static_cast<std::uint16_t>(*vendor_id),
                           static_cast<std::uint16_t>(*product_id)});
      }
    }
  }
  collect_registry_names(plist_dict_get_item(node, "IORegistryEntryChildren"), names, depth + 1);
}

RegistryNames registry_names_from_text(std::string_view text) {
  RegistryNames names;
  if (text.empty() || text.size() > 0xFFFFFFFFu) return names;
  plist_t root = nullptr;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
  if (root == nullptr) return names;
  std::unique_ptr<void, void (*)(plist_t)> owned(root, plist_free);
  collect_registry_names(root, names, 0);
  return names;
}

void apply_registry_names(std::vector<AccessoryCandidate>& candidates, RegistryNames const& names) {
  for (auto& c : candidates) {
    auto it = names.find(c.device_id);
    if (it == names.end() || it->second.name.empty()) continue;
    if (it->second.vendor_id != c.vendor_id || it->second.product_id != c.product_id) continue;
    c.name = it->second.name;
  }
}

void apply_registry_names(std::vector<AccessoryCandidate>& candidates, RegistryTool const& tool) {
  platform::process::SpawnOptions spawn;
  spawn.program = tool.program;
  spawn.args = tool.args;
  platform::process::CaptureOptions capture;
  capture.timeout = tool.timeout;
  capture.output_limit = tool.output_limit;
  auto ran = platform::process::run_capture(std::move(spawn), capture);
  // Absent, failed, slow or too talkative: default names, no error entry.
  if (!ran || !ran->status.success() || ran->out_truncated) return;
  apply_registry_names(candidates, registry_names_from_text(ran->out));
}

}  // namespace usb_core
