#include "agent/adapter/common/redaction.hpp"

#include <optional>
#include <vector>

#include "agent/protocol/text.hpp"

namespace agent::adapter {
namespace {

namespace text = protocol::text;

bool is_ascii_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

//! The name of an environment-style assignment on this line, if it is one.
std::optional<std::string_view> assignment_name(std::string_view line) {
  std::string_view const rest = text::trim_start(line);
  auto const equals = rest.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view const name = text::trim(rest.substr(0, equals));
  if (name.size() < 2) return std::nullopt;
  bool letter = false;
  for (char c : name) {
    if (!is_upper_or_digit(c)) return std::nullopt;
    if (c >= 'A' && c <= 'Z') letter = true;
  }
  if (!letter) return std::nullopt;
  return name;
}

bool is_key_boundary(char c) {
  return is_ascii_white(c) || c == '"' || c == '\'' || c == '(' || c == ',' || c == ';' || c == '[' || c == '{';
}

struct KeyMatch {
  std::size_t key_start = 0;
  std::size_t value_start = 0;
  std::size_t value_end = 0;
};

//! Where the value that starts at `start` ends, within `line` (no line feed).
std::size_t value_end(std::string_view line, std::size_t start) {
  if (start >= line.size()) return line.size();
  char const first = line[start];
  if (first == '"' || first == '\'') {
    for (std::size_t i = start + 1; i < line.size(); ++i) {
      if (line[i] == first && line[i - 1] != '\\') return i + 1;
    }
    return line.size();
  }
  if (first == '[' || first == '{') {
    std::size_t depth = 0;
    for (std::size_t i = start; i < line.size(); ++i) {
      char const c = line[i];
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') {
        if (--depth == 0) return i + 1;
      }
    }
    return line.size();
  }
  auto const stop = line.find_first_of(",;]}", start);
  return stop == std::string_view::npos ? line.size() : stop;
}

//! First accepted occurrence of `key` at or after `from`.
std::optional<KeyMatch> find_key(std::string_view line, std::string_view lower, std::string_view key,
                                 std::size_t from) {
  for (auto at = lower.find(key, from); at != std::string_view::npos; at = lower.find(key, at + 1)) {
    if (at > 0 && !is_key_boundary(line[at - 1])) continue;
    std::size_t i = at + key.size();
    if (i < line.size() && (line[i] == '"' || line[i] == '\'')) ++i;
    while (i < line.size() && is_ascii_white(line[i])) ++i;
    if (i >= line.size() || (line[i] != ':' && line[i] != '=')) continue;
    std::size_t start = i + 1;
    while (start < line.size() && is_ascii_white(line[start])) ++start;
    return KeyMatch{at, start, value_end(line, start)};
  }
  return std::nullopt;
}

std::string redact_keyed_values(std::string_view line) {
  std::string const lower = text::ascii_lower(line);
  std::string out;
  std::size_t scan = 0;
  for (;;) {
    std::optional<KeyMatch> best;
    auto consider = [&](std::string_view key) {
      auto match = find_key(line, lower, key, scan);
      if (match && (!best || match->key_start < best->key_start)) best = match;
    };
    for (auto key : kSecretKeys) consider(key);
    for (auto key : kBulkyKeys) consider(key);
    if (!best) break;
    out.append(line.substr(scan, best->value_start - scan));
    out.append(kRedacted);
    scan = best->value_end;
  }
  out.append(line.substr(scan));
  return out;
}

bool ends_token(char c) { return c == '\t' || c == '\n' || c == ' ' || c == '"' || c == '\'' || c == ',' || c == ';'; }

std::string redact_bearer(std::string_view line) {
  std::string const lower = text::ascii_lower(line);
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  for (auto at = lower.find("bearer ", search); at != std::string::npos; at = lower.find("bearer ", search)) {
    if (at > 0 && is_alnum(line[at - 1])) {
      search = at + 1;
      continue;
    }
    out.append(line.substr(copied, at - copied));
    out.append("Bearer ");
    out.append(kRedacted);
    std::size_t end = at + 7;
    while (end < line.size() && !ends_token(line[end])) ++end;
    copied = end;
    search = end;
  }
  out.append(line.substr(copied));
  return out;
}

}  // namespace

std::string keep_text_tail(std::string_view value, std::size_t bound) {
  if (value.size() <= bound) return std::string(value);
  std::size_t start = value.size() - bound;
  while (start < value.size() && (static_cast<unsigned char>(value[start]) & 0xC0) == 0x80) ++start;
  return std::string(value.substr(start));
}

std::string redact_diagnostic_text(std::string_view input) {
  std::string out;
  out.reserve(std::min(input.size(), kRedactedTextBound));
  // Inside a PEM private-key block every line is hidden, not only the two
  // boundary lines: the lines between them are the key itself.
  bool in_private_key = false;
  std::size_t pos = 0;
  while (pos < input.size()) {
    auto const newline = input.find('\n', pos);
    std::size_t const end = newline == std::string_view::npos ? input.size() : newline;
    std::string_view const line = input.substr(pos, end - pos);
    bool const has_newline = newline != std::string_view::npos;
    pos = has_newline ? end + 1 : end;

    if (in_private_key) {
      if (text::ascii_lower(line).find("private key-----") != std::string::npos) in_private_key = false;
      out.append(kRedacted);
      out.push_back('\n');
      continue;
    }
    if (auto name = assignment_name(line)) {
      out.append(*name);
      out.push_back('=');
      out.append(kRedacted);
      out.push_back('\n');
      continue;
    }
    std::string const redacted = redact_bearer(redact_keyed_values(line));
    std::string const lower = text::ascii_lower(redacted);
    if (lower.find("private key-----") != std::string::npos) {
      if (lower.find("begin") != std::string::npos) in_private_key = true;
      out.append(kRedacted);
      out.push_back('\n');
      continue;
    }
    out.append(redacted);
    if (has_newline) out.push_back('\n');
  }
  return keep_text_tail(out, kRedactedTextBound);
}

protocol::AdapterError set_redacted_native_message(protocol::AdapterError error, std::string_view value) {
  std::string redacted = redact_diagnostic_text(value);
  if (redacted.empty()) {
    error.native_message.reset();
  } else {
    error.native_message = std::move(redacted);
  }
  return error;
}

}  // namespace agent::adapter
