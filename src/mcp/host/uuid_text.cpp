#include "mcp/host/uuid_text.hpp"

#include <cstddef>

namespace mcp::host {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view text) {
  for (char c : text) {
    if (!is_hex(c)) return false;
  }
  return true;
}

bool is_hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool const hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return all_hex(text);
    case 36:
      return is_hyphenated(text);
    case 38:
      return text.front() == '{' && text.back() == '}' && is_hyphenated(text.substr(1, 36));
    case 45:
      return text.starts_with(kUrnPrefix) && is_hyphenated(text.substr(kUrnPrefix.size()));
    default:
      return false;
  }
}

}  // namespace mcp::host
