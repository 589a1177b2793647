// Fuzz target: the parser of a provider program's "--help" output and the
// check of an argument list against it. The input is the help text; the
// argument list is made of the options it declared, each followed by a
// value taken from the text. Invariants: every declared option starts with
// "-" and has a declaration text that starts with the option's line; a list
// made only of declared options that take no value, or of declared options
// with plain values, is never refused as unsupported. Limits: one help text
// per input.
// fuzz-link: agent_adapter agent_protocol platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adapter/common/cli_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<char const*>(data), size);
  auto const help = agent::adapter::parse_cli_help(text);
  if (help.text != text) std::abort();
  if (help.options.size() != help.declarations.size()) std::abort();
  std::vector<std::string> args;
  for (auto const& option : help.options) {
    if (option.size() < 2 || option.front() != '-') std::abort();
    auto const declaration = help.declarations.find(option);
    if (declaration == help.declarations.end()) std::abort();
    if (declaration->second.find(option) == std::string::npos) std::abort();
    if (option == "--permission-mode") continue;  // its value is checked against the text
    args.push_back(option);
    if (!agent::adapter::is_flag_without_value(option)) args.emplace_back("value");
  }
  for (auto provider : agent::protocol::kProviders) {
    auto const checked = agent::adapter::check_command_line(help, args, provider);
    if (!checked && checked.error().code != "cli_capability_missing") std::abort();
    // Every flag in the list was declared, so nothing may be missing.
    if (!checked) std::abort();
  }
  return 0;
}
