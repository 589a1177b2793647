#include "agent/host/common/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace agent::host {
namespace {

constexpr std::string_view kInvalidUrl = "invalid_url";

struct SpecialScheme {
  std::string_view name;
  std::uint16_t default_port;
};
constexpr std::array<SpecialScheme, 5> kSpecialSchemes{{
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = to_lower(c);
  return out;
}

//! Percent-encodes the bytes outside printable ASCII and those in `extra`.
std::string percent_encode(std::string_view text, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto const byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte > 0x7E || extra.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = to_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

//! One part of an IPv4 host: decimal, 0x hexadecimal or 0-led octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Anything above 2^32 is refused by the caller; stop growing before overflow.
    if (value > (std::uint64_t{1} << 40)) return value;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  // All digits (even "09", which then fails as IPv4), or anything else that
  // reads as an IPv4 number ("0x1f").
  auto const last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

platform::Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return platform::fail(std::string(kInvalidUrl), 400, "too many IPv4 parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return platform::fail(std::string(kInvalidUrl), 400, "invalid IPv4 part");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return platform::fail(std::string(kInvalidUrl), 400, "IPv4 part out of range");
  }
  std::uint64_t const limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return platform::fail(std::string(kInvalidUrl), 400, "IPv4 address out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

platform::Result<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return platform::fail(std::string(kInvalidUrl), 400, "empty host");
  if (raw.front() == '[') return platform::fail(std::string(kInvalidUrl), 400, "IPv6 hosts are not supported");
  auto host = lower(percent_decode(raw));
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  for (char c : host) {
    auto const byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return platform::fail(std::string(kInvalidUrl), 400, "non-ASCII hosts are not supported");
    if (byte < 0x20 || byte == 0x7F || kForbidden.find(c) != std::string_view::npos) {
      return platform::fail(std::string(kInvalidUrl), 400, "forbidden host code point");
    }
  }
  if (host.empty()) return platform::fail(std::string(kInvalidUrl), 400, "empty host");
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

bool is_single_dot(std::string_view segment) { return segment == "." || lower(segment) == "%2e"; }
bool is_double_dot(std::string_view segment) {
  auto s = lower(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

std::string parse_path(std::string_view raw) {
  // The first separator belongs to the path start; an empty path is "/".
  if (!raw.empty() && is_separator(raw.front())) raw.remove_prefix(1);
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < raw.size() && !is_separator(raw[end])) ++end;
    auto const buffer = raw.substr(start, end - start);
    bool const at_end = end >= raw.size();
    if (is_double_dot(buffer)) {
      if (!segments.empty()) segments.pop_back();
      if (at_end) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (at_end) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(buffer, kPathSet));
    }
    if (at_end) break;
    start = end + 1;
  }
  std::string path;
  for (auto const& segment : segments) path += "/" + segment;
  return path;
}

}  // namespace

bool ParsedUrl::same_origin(ParsedUrl const& other) const {
  return scheme == other.scheme && host == other.host && port == other.port;
}

platform::Result<ParsedUrl> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view rest = text;

  auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest.front())) {
    return platform::fail(std::string(kInvalidUrl), 400, "no scheme");
  }
  for (char c : rest.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return platform::fail(std::string(kInvalidUrl), 400, "invalid scheme");
    }
  }
  ParsedUrl url;
  url.scheme = lower(rest.substr(0, colon));
  std::optional<std::uint16_t> default_port;
  for (auto const& special : kSpecialSchemes) {
    if (special.name == url.scheme) default_port = special.default_port;
  }
  if (!default_port) return platform::fail(std::string(kInvalidUrl), 400, "not a special scheme");
  rest.remove_prefix(colon + 1);

  // Special schemes ignore any run of slashes and backslashes here.
  while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);

  std::size_t authority_end = 0;
  while (authority_end < rest.size() && !is_separator(rest[authority_end]) && rest[authority_end] != '?' &&
         rest[authority_end] != '#') {
    ++authority_end;
  }
  auto authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto split = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, split), kUserinfoSet);
    if (split != std::string_view::npos) {
      auto password = percent_encode(userinfo.substr(split + 1), kUserinfoSet);
      if (!password.empty()) url.password = std::move(password);
    }
    if (authority.empty()) return platform::fail(std::string(kInvalidUrl), 400, "credentials without a host");
  }

  std::string_view host_text = authority;
  if (auto port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
    host_text = authority.substr(0, port_colon);
    auto port_text = authority.substr(port_colon + 1);
    if (!port_text.empty()) {
      std::uint64_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return platform::fail(std::string(kInvalidUrl), 400, "invalid port");
        port = port * 10 + static_cast<std::uint64_t>(c - '0');
        if (port > 65535) return platform::fail(std::string(kInvalidUrl), 400, "port out of range");
      }
      if (port != *default_port) url.port = static_cast<std::uint16_t>(port);
    }
  }
  auto host = parse_host(host_text);
  if (!host) return platform::fail(std::move(host.error()));
  url.host = std::move(*host);

  auto const query_at = rest.find('?');
  auto const fragment_at = rest.find('#');
  auto const path_end = std::min(query_at, fragment_at);
  url.path = parse_path(rest.substr(0, path_end));
  if (query_at != std::string_view::npos && query_at < fragment_at) {
    auto end = fragment_at == std::string_view::npos ? rest.size() : fragment_at;
    url.query = std::string(rest.substr(query_at + 1, end - query_at - 1));
  }
  if (fragment_at != std::string_view::npos) url.fragment = std::string(rest.substr(fragment_at + 1));
  return url;
}

}  // namespace agent::host
