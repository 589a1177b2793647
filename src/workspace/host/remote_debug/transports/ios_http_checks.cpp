#include "workspace/host/remote_debug/transports/ios_http_checks.hpp"

#include <array>
#include <vector>

#include "platform/crypto.hpp"
#include "remote_debug_core/utf16.hpp"

namespace workspace::host::remote_debug {

namespace rdc = remote_debug_core;

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::array<std::string_view, 3> kForwardFiles = {"code", "functional", "lang.json"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

bool is_token_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

std::string_view trimmed_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct Header {
  std::string name;
  std::string_view value;
};

//! The lines of a head after its first line, through the blank line: each
//! name ":" value, the name letters, digits and "-", the value free of
//! control characters but tab. None when a line breaks the form.
std::optional<std::vector<Header>> read_header_lines(std::string_view head, std::string_view& first_line) {
  if (head.size() < kBlankLine.size() || !head.ends_with(kBlankLine)) return std::nullopt;
  // Through the last line's CRLF; the final CRLF ends the head.
  std::string_view rest = head.substr(0, head.size() - 2);
  auto const first_end = rest.find("\r\n");
  if (first_end == std::string_view::npos) return std::nullopt;
  first_line = rest.substr(0, first_end);
  rest.remove_prefix(first_end + 2);
  std::vector<Header> headers;
  while (!rest.empty()) {
    auto const end = rest.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    auto const line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    auto const colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto const name = line.substr(0, colon);
    for (char c : name) {
      if (!is_token_alnum(c) && c != '-') return std::nullopt;
    }
    auto const value = line.substr(colon + 1);
    for (char c : value) {
      if (c != '\t' && is_control(static_cast<unsigned char>(c))) return std::nullopt;
    }
    headers.push_back(Header{lowered(name), trimmed_ows(value)});
  }
  return headers;
}

std::size_t count_named(std::vector<Header> const& headers, std::string_view name) {
  std::size_t n = 0;
  for (auto const& header : headers) n += header.name == name ? 1 : 0;
  return n;
}

std::optional<std::string_view> value_of(std::vector<Header> const& headers, std::string_view name) {
  for (auto const& header : headers) {
    if (header.name == name) return header.value;
  }
  return std::nullopt;
}

//! Whether any "connection" header lists the token "upgrade".
bool connection_upgrades(std::vector<Header> const& headers) {
  for (auto const& header : headers) {
    if (header.name != "connection") continue;
    std::string_view rest = header.value;
    while (true) {
      auto const comma = rest.find(',');
      if (lowered(trimmed_ows(rest.substr(0, comma))) == "upgrade") return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

//! "grant=" and 1 to 128 letters, digits, "_" or "-".
bool is_grant_query(std::string_view query) {
  constexpr std::string_view kPrefix = "grant=";
  if (!query.starts_with(kPrefix)) return false;
  auto const grant = query.substr(kPrefix.size());
  if (grant.empty() || grant.size() > kForwardGrantLimit) return false;
  for (char c : grant) {
    if (!is_token_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t limit) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > limit) return std::nullopt;
  }
  return value;
}

std::optional<std::uint16_t> port_of(rdc::CdpJson const* value) {
  if (!value || !value->if_number()) return std::nullopt;
  auto const number = rdc::CdpJson::opt_as_u64(value);
  if (!number || *number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

}  // namespace

std::expected<IosHttpForwardInfo, std::string> read_forward_info(rdc::CdpJson const* value) {
  auto invalid = [] { return std::unexpected(std::string(kIosHttpMetadataInvalid)); };
  auto const* object = value ? value->if_object() : nullptr;
  if (!object) return invalid();
  std::array<std::size_t, 4> seen{};
  IosHttpForwardInfo info;
  for (auto const& member : *object) {
    if (member.key == u"state") {
      ++seen[0];
      auto text = rdc::CdpJson::as_string(&member.value);
      if (!text) return invalid();
      info.state = std::move(*text);
    } else if (member.key == u"httpPort") {
      ++seen[1];
      auto port = port_of(&member.value);
      if (!port) return invalid();
      info.http_port = *port;
    } else if (member.key == u"dataPort") {
      ++seen[2];
      auto port = port_of(&member.value);
      if (!port) return invalid();
      info.data_port = *port;
    } else if (member.key == u"token") {
      ++seen[3];
      auto text = rdc::CdpJson::as_string(&member.value);
      if (!text) return invalid();
      info.token = std::move(*text);
    }
  }
  for (auto const count : seen) {
    if (count != 1) return invalid();
  }
  return info;
}

std::expected<void, std::string> check_forward_info(IosHttpForwardInfo const& info, std::uint16_t resource_port) {
  if (info.state != "ready" || info.http_port != resource_port || info.data_port == 0) {
    return std::unexpected(std::string(kIosHttpMetadataMismatch));
  }
  return {};
}

std::expected<std::string, std::string> decode_forward_token(std::string_view token) {
  auto invalid = [] { return std::unexpected(std::string(kUsbHttpInvalidToken)); };
  if (token.size() != 43) return invalid();
  auto decoded = platform::crypto::base64_decode(token, platform::crypto::kBase64UrlNoPad);
  if (!decoded || decoded->size() != 32) return invalid();
  if (platform::crypto::base64_encode(*decoded, platform::crypto::kBase64UrlNoPad) != token) return invalid();
  return std::move(*decoded);
}

std::expected<void, std::string> check_route_base(std::string_view route_base) {
  auto invalid = [] { return std::unexpected(std::string(kUsbHttpInvalidRoute)); };
  if (!route_base.starts_with('/')) return invalid();
  std::string_view rest = route_base.substr(1);
  std::vector<std::string_view> parts;
  while (true) {
    auto const slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() != 4 || parts[1] != "remote-debug" || parts[2] != "resources") return invalid();
  if (!platform::crypto::parse_uuid_text(parts[0]) || !platform::crypto::parse_uuid_text(parts[3])) return invalid();
  return {};
}

HeadScan scan_head(std::string_view buffered) {
  auto const end = buffered.find(kBlankLine);
  if (end != std::string_view::npos) {
    auto const length = end + kBlankLine.size();
    if (length > kForwardHeadLimit) return {HeadScan::State::too_large, 0};
    return {HeadScan::State::complete, length};
  }
  // Without a blank line in the first 8192 bytes the head cannot end in time.
  if (buffered.size() >= kForwardHeadLimit || buffered.size() > kForwardSearchLimit) {
    return {HeadScan::State::too_large, 0};
  }
  return {};
}

std::optional<ForwardRequest> check_forward_request(std::string_view head, std::string_view route_base) {
  if (!rdc::is_valid_utf8(head)) return std::nullopt;
  std::string_view line;
  auto headers = read_header_lines(head, line);
  if (!headers) return std::nullopt;
  // Request line: exactly three parts at single spaces.
  auto const first_space = line.find(' ');
  if (first_space == std::string_view::npos) return std::nullopt;
  auto const second_space = line.find(' ', first_space + 1);
  if (second_space == std::string_view::npos) return std::nullopt;
  auto const method = line.substr(0, first_space);
  auto const target = line.substr(first_space + 1, second_space - first_space - 1);
  auto const version = line.substr(second_space + 1);
  if (version.find(' ') != std::string_view::npos) return std::nullopt;
  if (method != "GET" && method != "HEAD") return std::nullopt;
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return std::nullopt;
  if (!target.starts_with('/') || target.starts_with("//") || target.find('#') != std::string_view::npos) {
    return std::nullopt;
  }
  for (char c : target) {
    if (is_control(static_cast<unsigned char>(c))) return std::nullopt;
  }
  auto const question = target.find('?');
  auto const path = target.substr(0, question);
  std::optional<std::string_view> query;
  if (question != std::string_view::npos) query = target.substr(question + 1);
  if (!path.starts_with(route_base) || path.size() <= route_base.size() || path[route_base.size()] != '/') {
    return std::nullopt;
  }
  auto const file = path.substr(route_base.size() + 1);
  bool known = false;
  for (auto name : kForwardFiles) known = known || file == name;
  if (!known) return std::nullopt;
  if (query && (file == "code" || !is_grant_query(*query))) return std::nullopt;

  for (std::string_view const name : {"content-length", "transfer-encoding", "upgrade", "expect"}) {
    if (count_named(*headers, name) > 1) return std::nullopt;
  }
  auto const capabilities = count_named(*headers, kCapabilityHeaderName);
  if (capabilities > 1) return std::nullopt;
  if (count_named(*headers, "transfer-encoding") || count_named(*headers, "upgrade") ||
      count_named(*headers, "expect") || connection_upgrades(*headers)) {
    return std::nullopt;
  }
  bool const capability = capabilities == 1;
  if (capability) {
    auto const value = *value_of(*headers, kCapabilityHeaderName);
    if (value.empty() || value.size() > kForwardCapabilityLimit) return std::nullopt;
  }
  bool const grant = query.has_value();
  bool const allowed = file == "code" ? capability : file == "functional" ? capability || grant : grant;
  if (!allowed) return std::nullopt;
  if (auto const length = value_of(*headers, "content-length"); length && *length != "0") return std::nullopt;
  return ForwardRequest{method == "HEAD", std::string(method), std::string(file), std::string(target)};
}

std::optional<ForwardResponse> check_forward_response(std::string_view head) {
  if (!rdc::is_valid_utf8(head)) return std::nullopt;
  std::string_view line;
  auto headers = read_header_lines(head, line);
  if (!headers) return std::nullopt;
  // The status line's second whitespace-separated part.
  auto skip_space = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
  };
  auto rest = skip_space(line);
  auto const first_end = rest.find_first_of(" \t");
  if (first_end == std::string_view::npos) return std::nullopt;
  rest = skip_space(rest.substr(first_end));
  auto const code_text = rest.substr(0, rest.find_first_of(" \t"));
  auto const code = decimal(code_text, 999);
  if (!code || *code < 200 || *code > 599) return std::nullopt;
  if (count_named(*headers, "transfer-encoding") || count_named(*headers, "upgrade") ||
      connection_upgrades(*headers)) {
    return std::nullopt;
  }
  for (auto const& header : *headers) {
    if (header.name == "content-type" && lowered(header.value).starts_with("text/event-stream")) return std::nullopt;
  }
  if (count_named(*headers, "content-length") != 1) return std::nullopt;
  auto length_text = *value_of(*headers, "content-length");
  if (length_text.starts_with('+')) length_text.remove_prefix(1);
  auto const length = decimal(length_text, kForwardBodyLimit);
  if (!length) return std::nullopt;
  return ForwardResponse{static_cast<std::uint16_t>(*code), *length};
}

std::optional<std::string> target_resource(std::string_view target) {
  auto const path = target.substr(0, target.find('?'));
  auto const slash = path.rfind('/');
  auto const segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (segment.empty()) return std::nullopt;
  return std::string(segment);
}

}  // namespace workspace::host::remote_debug
