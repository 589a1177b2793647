#include "agent/adapter/common/slash_commands.hpp"

#include <algorithm>

#include "agent/protocol/text.hpp"

namespace agent::adapter {
namespace {

namespace text = protocol::text;

//! Byte length of the run of non-white-space scalars starting at `pos`.
std::size_t word_end(std::string_view value, std::size_t pos) {
  while (pos < value.size()) {
    std::size_t next = pos;
    if (text::is_white_space(text::next_scalar(value, next))) break;
    pos = next;
  }
  return pos;
}

}  // namespace

bool command_name_is_valid(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':';
  });
}

std::vector<std::string_view> find_slash_commands(std::string_view value) {
  std::vector<std::string_view> names;
  bool after_space = true;
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t next = pos;
    char32_t const c = text::next_scalar(value, next);
    if (c == U'/' && after_space) {
      std::size_t const end = word_end(value, next);
      std::string_view const name = value.substr(next, end - next);
      if (command_name_is_valid(name) && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
      }
      // The white space that ended the name is examined next.
      pos = end;
      after_space = false;
      continue;
    }
    after_space = text::is_white_space(c);
    pos = next;
  }
  return names;
}

std::optional<LeadingCommand> parse_leading_command(std::string_view value) {
  std::string_view const rest = text::trim_start(value);
  if (!rest.starts_with('/')) return std::nullopt;
  std::size_t const end = word_end(rest, 1);
  std::string_view const name = rest.substr(1, end - 1);
  if (!command_name_is_valid(name)) return std::nullopt;
  return LeadingCommand{name, text::trim_start(rest.substr(end))};
}

}  // namespace agent::adapter
