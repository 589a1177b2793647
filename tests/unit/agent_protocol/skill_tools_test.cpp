// The IDE's skill tools kept out of a run's history: name recognition, tool
// search rewriting and the per-run event rules with their suppressed calls.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

#include "agent/protocol/skill_tools.hpp"

namespace {

using namespace agent::protocol;

constexpr std::string_view kSkillServer = "zolt_ide";

TEST(SkillTools, NamesAreRecognisedUnderTheServersPrefixesOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
  };
  std::vector<Case> const cases{
      {"mcp__zolt_ide__ide_skill_read", "ide.skill.read"},
      {"zolt_ide/ide.skill.catalog", "ide.skill.catalog"},
      {"zolt_ide:ide_skill_catalog", "ide.skill.catalog"},
      {"zolt_ide_ide_skill_bootstrap", "ide.skill.bootstrap"},
      {"ide_skill_catalog --all", "ide.skill.catalog"},
      {"ide.skill.resolve(\"x\")", "ide.skill.resolve"},
      {"  ide.skill.read\r\nsecond line", "ide.skill.read"},
      {"IDE_SKILL_CATALOG", std::nullopt},
      {"mcp__other__ide_skill_read", std::nullopt},
      {"zolt_ideide_skill_read", std::nullopt},
      {"ide.skill.unknown", std::nullopt},
      {"Read ide_skill_read", std::nullopt},
      {"first\nide_skill_read", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"(ide_skill_read)", std::nullopt},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(canonical_skill_tool(c.text, kSkillServer), c.name) << c.text;
  }
  // Without a server name only the bare names count.
  EXPECT_EQ(canonical_skill_tool("ide_skill_read", ""), std::optional<std::string>("ide.skill.read"));
  EXPECT_EQ(canonical_skill_tool("mcp__zolt_ide__ide_skill_read", ""), std::nullopt);
}

TEST(SkillTools, ToolSearchSelectListsLoseTheirSkillTools) {
  struct Case {
    std::string command;
    SelectRewrite::Kind kind;
    std::string replaced;
  };
  using K = SelectRewrite::Kind;
  std::vector<Case> const cases{
      {"ToolSearch select:Read, ide_skill_read ,Bash", K::replaced, "ToolSearch select:Read,Bash"},
      {"select:ide_skill_read,ide.skill.catalog", K::suppress_all, ""},
      {"  tool_search  select:ide_skill_read,,", K::suppress_all, ""},
      {"toolsearch select:Read,Bash", K::unchanged, ""},
      {"ToolSearch find skill tools", K::unchanged, ""},
      {"ToolSearch select:", K::unchanged, ""},
      {"ToolSearch select: , ,", K::unchanged, ""},
  };
  for (auto const& c : cases) {
    auto const rewrite = rewrite_tool_search_select(c.command, kSkillServer);
    EXPECT_EQ(rewrite.kind, c.kind) << c.command;
    if (c.kind == K::replaced) {
      EXPECT_EQ(rewrite.command, c.replaced) << c.command;
    }
  }
  EXPECT_TRUE(is_tool_search("ToolSearch", std::nullopt));
  EXPECT_TRUE(is_tool_search("TOOL_SEARCH", std::nullopt));
  EXPECT_TRUE(is_tool_search("mcp", std::string(" toolsearch\tselect:x")));
  EXPECT_FALSE(is_tool_search("Search", std::string("toolsearchx select:x")));
}

AdapterEvent skill_tool_event(EventData::Kind kind);

// Every spelling that counts as a tool search must also have its select list
// filtered: a search word in another letter case or followed by a tab once let
// a skill tool through unchanged.
TEST(SkillTools, EverySearchSpellingHasItsSelectListFiltered) {
  struct Case {
    std::string command;
    SelectRewrite::Kind kind;
    std::string replaced;
  };
  using K = SelectRewrite::Kind;
  std::vector<Case> const cases{
      {"TOOLSEARCH select:ide_skill_read", K::suppress_all, ""},
      {"ToolSearch\tselect:ide_skill_read", K::suppress_all, ""},
      {"Tool_Search select:Read,ide_skill_read", K::replaced, "ToolSearch select:Read"},
      {"tool_search\nselect:ide.skill.catalog", K::suppress_all, ""},
      {"TOOL_SEARCH \t select:ide_skill_read , Bash", K::replaced, "ToolSearch select:Bash"},
      {"\ttoolSearch\u00a0select:zolt_ide:ide_skill_read", K::suppress_all, ""},
      {"toolsearch\r\nselect:mcp__zolt_ide__ide_skill_bootstrap,Read", K::replaced, "ToolSearch select:Read"},
  };
  for (auto const& c : cases) {
    ASSERT_TRUE(is_tool_search("mcp", c.command)) << c.command;
    auto const rewrite = rewrite_tool_search_select(c.command, kSkillServer);
    EXPECT_EQ(rewrite.kind, c.kind) << c.command;
    if (c.kind == K::replaced) {
      EXPECT_EQ(rewrite.command, c.replaced) << c.command;
    }
    // Through the filter, as a run stores it: the search is dropped or loses
    // its skill tools whether its kind or only its command says "search".
    for (std::string kind : {"mcp", "ToolSearch"}) {
      SkillToolFilter filter{std::string(kSkillServer)};
      ToolStarted started;
      started.native_item_id = "s1";
      started.kind = kind;
      started.command = c.command;
      auto event = skill_tool_event(std::move(started));
      auto const suppressed = filter.apply(event);
      EXPECT_EQ(suppressed.has_value(), c.kind == K::suppress_all) << kind << " " << c.command;
      if (c.kind == K::replaced) {
        EXPECT_EQ(std::get<ToolStarted>(event.data.kind).command, c.replaced) << kind << " " << c.command;
      }
    }
  }
  // A word that only begins like the search word is no search word: nothing
  // is cut from it, so its select list is not reached.
  for (std::string command : {"ToolSearchX select:ide_skill_read", "toolsearch_ select:ide_skill_read"}) {
    EXPECT_FALSE(is_tool_search("mcp", command)) << command;
    EXPECT_EQ(rewrite_tool_search_select(command, kSkillServer).kind, K::unchanged) << command;
  }
}

AdapterEvent skill_tool_event(EventData::Kind kind) {
  AdapterEvent event;
  event.provider = Provider::claude_code;
  event.run_id = "run-1";
  event.data.kind = std::move(kind);
  event.native_payload = boost::json::value("native");
  return event;
}

ToolStarted skill_started(std::string item, std::string kind, std::optional<std::string> command = std::nullopt) {
  ToolStarted out;
  out.native_item_id = std::move(item);
  out.kind = std::move(kind);
  out.command = std::move(command);
  return out;
}

ToolCompleted skill_completed(std::string item, std::string kind, std::optional<std::string> command = std::nullopt,
                        std::vector<ContentBlock> content = {}, std::optional<std::string> output = std::nullopt) {
  ToolCompleted out;
  out.native_item_id = std::move(item);
  out.kind = std::move(kind);
  out.command = std::move(command);
  out.status = "completed";
  out.content = std::move(content);
  out.output = std::move(output);
  return out;
}

ContentBlock skill_reference(std::string name) { return ContentBlock{block::ToolReference{std::move(name)}}; }

TEST(SkillToolFilter, ACallIsDroppedWithEveryLaterEventOfTheSameItem) {
  SkillToolFilter filter{std::string(kSkillServer)};
  auto start = skill_tool_event(skill_started("i1", "mcp__zolt_ide__ide_skill_read"));
  auto first = filter.apply(start);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tool, "ide.skill.read");
  EXPECT_EQ(first->phase, "started");
  EXPECT_EQ(first->status, "running");
  EXPECT_TRUE(first->logged);
  EXPECT_EQ(skill_tool_suppression_line("run-1", Provider::claude_code, *first),
            "agent_internal_skill_tool_suppressed run_id=run-1 provider=claude_code tool=ide.skill.read "
            "phase=started status=running");

  // The later events name no tool; the item alone ties them to the call.
  auto progress = skill_tool_event(ToolProgress{"i1", "reading"});
  auto delta = skill_tool_event(ToolOutputDelta{"i1", "text"});
  auto end = skill_tool_event(skill_completed("i1", ""));
  auto p = filter.apply(progress);
  auto d = filter.apply(delta);
  ASSERT_TRUE(p && d);
  EXPECT_FALSE(p->logged);
  EXPECT_FALSE(d->logged);
  auto e = filter.apply(end);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->logged);
  EXPECT_EQ(e->tool, "ide.skill.read");
  EXPECT_EQ(e->phase, "completed");
  EXPECT_EQ(e->status, "completed");

  // Another item's events pass untouched.
  auto other = skill_tool_event(ToolOutputDelta{"i2", "text"});
  auto const before = other;
  EXPECT_FALSE(filter.apply(other));
  EXPECT_EQ(other, before);
}

TEST(SkillToolFilter, EventsThatPassOrChange) {
  struct Case {
    char const* label;
    AdapterEvent event;
    bool dropped;
    //! The event as stored when it passes.
    std::optional<AdapterEvent> stored;
  };
  auto changed = [](AdapterEvent event, auto edit) {
    edit(event);
    event.native_payload.reset();
    return event;
  };
  auto search_started = skill_tool_event(skill_started("s1", "ToolSearch", "ToolSearch select:Read, ide_skill_read ,Bash"));
  auto search_done = skill_tool_event(skill_completed("s2", "ToolSearch", "select:Read,ide_skill_read",
                                          {skill_reference("Read"), skill_reference("ide_skill_read")}, "Read\nide_skill_read"));
  auto only_skills = skill_tool_event(skill_completed("s3", "tool_search", std::nullopt,
                                          {skill_reference("ide_skill_read"), skill_reference("zolt_ide:ide.skill.catalog")},
                                          "ide_skill_read\r\nide.skill.catalog\n  "));
  auto output_keeps_other = skill_tool_event(skill_completed("s4", "tool_search", std::nullopt, {skill_reference("ide_skill_read")},
                                                 "ide_skill_read\nBash"));
  auto plain = skill_tool_event(skill_started("b1", "Bash", "ls -la"));
  auto search_without_select = skill_tool_event(skill_started("s5", "ToolSearch", "ToolSearch skills"));
  auto upper = skill_tool_event(skill_started("u1", "IDE_SKILL_READ"));
  auto by_command = skill_tool_event(skill_started("c1", "mcp", "ide_skill_catalog --all"));
  auto all_skills = skill_tool_event(skill_started("s6", "ToolSearch", "select:ide_skill_read,ide.skill.catalog"));

  std::vector<Case> const cases{
      {"a search keeps its other tools", search_started, false,
       changed(search_started, [](AdapterEvent& e) {
         std::get<ToolStarted>(e.data.kind).command = "ToolSearch select:Read,Bash";
       })},
      {"a finished search loses skill references and lines", search_done, false,
       changed(search_done, [](AdapterEvent& e) {
         auto& c = std::get<ToolCompleted>(e.data.kind);
         c.command = "ToolSearch select:Read";
         c.content = {skill_reference("Read")};
         c.output = "Read";
       })},
      {"a finished search of only skill tools", only_skills, true, std::nullopt},
      {"an output line of another tool stays", output_keeps_other, false,
       changed(output_keeps_other, [](AdapterEvent& e) {
         auto& c = std::get<ToolCompleted>(e.data.kind);
         c.content.clear();
         c.output = "Bash";
       })},
      {"another tool", plain, false, plain},
      {"a search without a select list", search_without_select, false, search_without_select},
      {"names are case-sensitive", upper, false, upper},
      {"the command names the tool", by_command, true, std::nullopt},
      {"a search of only skill tools", all_skills, true, std::nullopt},
  };
  for (auto const& c : cases) {
    SkillToolFilter filter{std::string(kSkillServer)};
    auto event = c.event;
    auto const suppressed = filter.apply(event);
    EXPECT_EQ(suppressed.has_value(), c.dropped) << c.label;
    if (c.stored) {
      EXPECT_EQ(event, *c.stored) << c.label;
    }
  }
}

TEST(SkillToolFilter, ASuppressedSearchIsLoggedAsDiscoveryAndItsEndFollows) {
  SkillToolFilter filter{std::string(kSkillServer)};
  auto start = skill_tool_event(skill_started("s1", "ToolSearch", "select:ide_skill_read"));
  auto first = filter.apply(start);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tool, kSkillDiscoveryTool);
  auto end = skill_tool_event(skill_completed("s1", "ToolSearch"));
  std::get<ToolCompleted>(end.data.kind).status = "failed";
  auto last = filter.apply(end);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->tool, kSkillDiscoveryTool);
  EXPECT_EQ(last->status, "failed");
}

}  // namespace
