#include "agent/protocol/skill_tools.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "agent/protocol/text.hpp"

namespace agent::protocol {

namespace {

struct SkillName {
  std::string_view accepted;
  std::string_view dotted;
};

constexpr std::array<SkillName, 8> kSkillNames{{
    {"ide.skill.catalog", "ide.skill.catalog"},
    {"ide.skill.bootstrap", "ide.skill.bootstrap"},
    {"ide.skill.read", "ide.skill.read"},
    {"ide.skill.resolve", "ide.skill.resolve"},
    {"ide_skill_catalog", "ide.skill.catalog"},
    {"ide_skill_bootstrap", "ide.skill.bootstrap"},
    {"ide_skill_read", "ide.skill.read"},
    {"ide_skill_resolve", "ide.skill.resolve"},
}};

//! `text` up to its first "(" or white-space character.
std::string_view before_call_or_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t const start = pos;
    char32_t const c = text::next_scalar(text, pos);
    if (c == U'(' || text::is_white_space(c)) return text.substr(0, start);
  }
  return text;
}

bool equals_ascii_case(std::string_view a, std::string_view b) { return text::ascii_lower(a) == b; }

bool is_search_word(std::string_view word) {
  return equals_ascii_case(word, "toolsearch") || equals_ascii_case(word, "tool_search");
}

//! What follows the command's first white-space-separated word when that
//! word names a tool search, else none. The one recognition of a search
//! command, so that every spelling accepted as a search also has its select
//! list filtered.
std::optional<std::string_view> after_search_word(std::string_view command) {
  std::string_view const rest = text::trim_start(command);
  std::size_t pos = 0;
  std::size_t end = rest.size();
  while (pos < rest.size()) {
    std::size_t const start = pos;
    if (text::is_white_space(text::next_scalar(rest, pos))) {
      end = start;
      break;
    }
  }
  if (!is_search_word(rest.substr(0, end))) return std::nullopt;
  return rest.substr(end);
}

}  // namespace

std::optional<std::string> canonical_skill_tool(std::string_view input, std::string_view server) {
  if (input.empty()) return std::nullopt;
  std::string_view line = input.substr(0, input.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = text::trim(line);
  if (line.empty()) return std::nullopt;
  std::string_view name = text::trim(before_call_or_space(line));
  if (name.empty()) return std::nullopt;
  if (!server.empty()) {
    std::string const mcp_prefix = "mcp__" + std::string(server) + "__";
    if (name.starts_with(mcp_prefix)) {
      name.remove_prefix(mcp_prefix.size());
    } else if (name.starts_with(server)) {
      std::string_view const rest = name.substr(server.size());
      for (char separator : {'/', '_', ':'}) {
        if (rest.starts_with(separator)) {
          name = rest.substr(1);
          break;
        }
      }
    }
  }
  for (auto const& skill : kSkillNames) {
    if (name == skill.accepted) return std::string(skill.dotted);
  }
  return std::nullopt;
}

std::optional<std::string> skill_tool_of_call(std::string_view kind, std::optional<std::string> const& command,
                                              std::string_view server) {
  if (command) {
    if (auto name = canonical_skill_tool(*command, server)) return name;
  }
  return canonical_skill_tool(kind, server);
}

bool is_tool_search(std::string_view kind, std::optional<std::string> const& command) {
  if (is_search_word(kind)) return true;
  return command && after_search_word(*command).has_value();
}

SelectRewrite rewrite_tool_search_select(std::string_view command, std::string_view server) {
  std::string_view rest = text::trim(command);
  if (auto const after = after_search_word(rest)) rest = *after;
  rest = text::trim(rest);
  constexpr std::string_view kSelect = "select:";
  if (!rest.starts_with(kSelect)) return {};
  rest.remove_prefix(kSelect.size());

  std::vector<std::string_view> kept;
  bool any_skill = false;
  bool any_piece = false;
  while (true) {
    std::size_t const comma = rest.find(',');
    std::string_view const piece = text::trim(rest.substr(0, comma));
    if (!piece.empty()) {
      any_piece = true;
      if (canonical_skill_tool(piece, server)) {
        any_skill = true;
      } else {
        kept.push_back(piece);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any_piece || !any_skill) return {};
  if (kept.empty()) return SelectRewrite{SelectRewrite::Kind::suppress_all, {}};
  std::string replaced = "ToolSearch select:";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) replaced += ',';
    replaced += kept[i];
  }
  return SelectRewrite{SelectRewrite::Kind::replaced, std::move(replaced)};
}

std::optional<SkillToolSuppression> SkillToolFilter::remember(std::string const& item, std::string tool,
                                                              std::string phase, std::string status) {
  if (!item.empty()) suppressed_.insert_or_assign(item, tool);
  return SkillToolSuppression{std::move(tool), std::move(phase), std::move(status), true};
}

std::optional<SkillToolSuppression> SkillToolFilter::apply(AdapterEvent& event) {
  auto already = [&](std::string const& item) -> std::optional<SkillToolSuppression> {
    if (item.empty()) return std::nullopt;
    auto found = suppressed_.find(item);
    if (found == suppressed_.end()) return std::nullopt;
    return SkillToolSuppression{found->second, {}, {}, false};
  };

  if (auto* started = std::get_if<ToolStarted>(&event.data.kind)) {
    if (auto name = skill_tool_of_call(started->kind, started->command, server_)) {
      return remember(started->native_item_id, std::move(*name), "started", "running");
    }
    if (started->command && is_tool_search(started->kind, started->command)) {
      auto rewrite = rewrite_tool_search_select(*started->command, server_);
      if (rewrite.kind == SelectRewrite::Kind::suppress_all) {
        return remember(started->native_item_id, std::string(kSkillDiscoveryTool), "started", "running");
      }
      if (rewrite.kind == SelectRewrite::Kind::replaced) {
        started->command = std::move(rewrite.command);
        event.native_payload.reset();
      }
    }
    return std::nullopt;
  }
  if (auto const* progress = event.data.get_if<ToolProgress>()) return already(progress->native_item_id);
  if (auto const* delta = event.data.get_if<ToolOutputDelta>()) return already(delta->native_item_id);

  auto* completed = std::get_if<ToolCompleted>(&event.data.kind);
  if (completed == nullptr) return std::nullopt;
  std::optional<std::string> name = skill_tool_of_call(completed->kind, completed->command, server_);
  if (!name && !completed->native_item_id.empty()) {
    if (auto found = suppressed_.find(completed->native_item_id); found != suppressed_.end()) name = found->second;
  }
  if (name) return remember(completed->native_item_id, std::move(*name), "completed", completed->status);
  if (!is_tool_search(completed->kind, completed->command)) return std::nullopt;

  if (completed->command) {
    auto rewrite = rewrite_tool_search_select(*completed->command, server_);
    if (rewrite.kind == SelectRewrite::Kind::suppress_all) {
      return remember(completed->native_item_id, std::string(kSkillDiscoveryTool), "completed", completed->status);
    }
    if (rewrite.kind == SelectRewrite::Kind::replaced) {
      completed->command = std::move(rewrite.command);
      event.native_payload.reset();
    }
  }

  auto const before = completed->content.size();
  std::erase_if(completed->content, [&](ContentBlock const& block) {
    auto const* reference = block.get_if<block::ToolReference>();
    return reference != nullptr && canonical_skill_tool(reference->tool_name, server_).has_value();
  });
  if (completed->content.size() == before) return std::nullopt;

  if (completed->output) {
    std::string kept;
    bool first = true;
    std::string_view rest = *completed->output;
    while (true) {
      std::size_t const end = rest.find('\n');
      std::string_view const line = rest.substr(0, end);
      if (!canonical_skill_tool(line, server_)) {
        if (!first) kept += '\n';
        kept += line;
        first = false;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    completed->output = std::move(kept);
  }
  event.native_payload.reset();
  bool const output_empty = !completed->output || text::trim(*completed->output).empty();
  if (completed->content.empty() && output_empty) {
    return remember(completed->native_item_id, std::string(kSkillDiscoveryTool), "completed", completed->status);
  }
  return std::nullopt;
}

std::string skill_tool_suppression_line(std::string_view run_id, Provider provider,
                                        SkillToolSuppression const& suppression) {
  std::string line = "agent_internal_skill_tool_suppressed run_id=";
  line += run_id;
  line += " provider=";
  line += provider_id(provider);
  line += " tool=";
  line += suppression.tool;
  line += " phase=";
  line += suppression.phase;
  line += " status=";
  line += suppression.status;
  return line;
}

}  // namespace agent::protocol
