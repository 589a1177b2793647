// Slash-command references in prompt text: which words of a prompt name a
// command, and how a leading command is split from its arguments.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::adapter {

//! 1 to 128 bytes, each an ASCII letter or digit, "-", "_" or ":".
bool command_name_is_valid(std::string_view name);

//! Distinct valid names after a "/" that starts the text or follows white
//! space, in order of first appearance; views into `text`.
std::vector<std::string_view> find_slash_commands(std::string_view text);

struct LeadingCommand {
  std::string_view name;
  //! What follows the name, without leading white space.
  std::string_view arguments;
  friend bool operator==(LeadingCommand const&, LeadingCommand const&) = default;
};

//! The command the text starts with (after white space), if it is valid.
std::optional<LeadingCommand> parse_leading_command(std::string_view text);

}  // namespace agent::adapter
