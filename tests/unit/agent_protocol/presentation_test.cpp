// Tool titles, status labels and the presentation object of streamed events.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <optional>
#include <set>
#include <string>

#include "agent/protocol/presentation.hpp"
#include "platform/json.hpp"

namespace {

using namespace agent::protocol;
namespace bj = boost::json;

struct LabelCase {
  std::string text;
  std::string status;
  std::optional<std::string> label;
};

TEST(ToolStatusLabel, Table) {
  std::vector<LabelCase> const cases{
      {"Read src/app.ts", "completed", "已读取 src/app.ts"},
      {"mcp__zolt_ide__ide_project_create", "running", "正在创建项目"},
      {"ide.project.listMiniapps \xC2\xB7 failed", "", "获取小程序列表失败"},
      {"Web Search vue router", "started", "正在搜索 vue router"},
      {"Web Open https://x.test/a", "completed", "已读取网页 https://x.test/a"},
      {"Web Search", "completed", "已搜索"},
      {"Read src/app.ts", "Completed", std::nullopt},
      {"Read src/app.ts", "done", std::nullopt},
      {"Read src/app.ts", "success", "已读取 src/app.ts"},
      {"Read src/app.ts", "inProgress", "正在读取 src/app.ts"},
      {"Edit a.ts", "interrupted", "修改已停止"
                                   " a.ts"},
      {"Write a.ts", "error", "写入失败 a.ts"},
      // A blank given status gives way to the one after " · ".
      {"Read a.ts \xC2\xB7 completed", "  \t", "已读取 a.ts"},
      {"Read a.ts \xC2\xB7 completed", "failed", "读取失败 a.ts"},
      {"View_File x", "completed", "已读取 x"},
      {"viewfile x", "completed", "已读取 x"},
      {"VIEWFILE x", "completed", "已读取 x"},
      {"Tool_Search", "completed", "已加载工具"},
      {"Tool_Search anything", "failed", "工具加载失败"},
      {"Grep", "running", "正在搜索"},
      {"ide_device_waitReady", "completed", "等待设备就绪"},
      {"zolt_ide:ide.device.list(\"all\")", "completed", "获取设备列表"},
      {"zolt_ide/ide.auth.cancelLogin", "stopped", "取消登录已停止"},
      {"zolt_ide_ide.getCli", "failed", "检查 CLI 环境失败"},
      {"ide.usb.anything", "completed", "USB 真机调试"},
      {"ide.settings.read", "running", "正在读写项目设置"},
      {"ide.i18n.x", "completed", "处理多语言配置"},
      {"ide.importProjectAndBindSession", "completed", "导入项目"},
      {"ide.attachWorkspace", "completed", "打开工作区"},
      {"ide.unknown x", "completed", std::nullopt},
      {"ide.read x", "completed", std::nullopt},
      {"bash ls", "completed", std::nullopt},
      {"", "completed", std::nullopt},
      // Only the first line counts.
      {"Read a.ts\nWrite b.ts", "completed", "已读取 a.ts"},
      {"something\nRead a.ts", "completed", std::nullopt},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(tool_status_label(c.text, c.status), c.label) << c.text << " / " << c.status;
  }
}

TEST(ToolDisplayTitle, ClassesAndDetails) {
  EXPECT_EQ(tool_display_title("Read src/app.ts", "completed"), (ToolDisplay{"read", "completed", "src/app.ts"}));
  EXPECT_EQ(tool_display_title("Tool_Search q", "started"), (ToolDisplay{"toolsearch", "running", ""}));
  EXPECT_EQ(tool_display_title("ide.device.list", "cancelled"), (ToolDisplay{"ide_tool", "stopped", "获取设备列表"}));
  EXPECT_EQ(tool_display_title("multi_edit a \xC2\xB7 x", "completed"), (ToolDisplay{"edit", "completed", "a"}));
}

TEST(ToolDisplayTitle, EveryTableRowFindsItsTitle) {
  ASSERT_EQ(ide_tool_titles().size(), 69u);
  ASSERT_EQ(ide_tool_prefix_titles().size(), 3u);
  std::set<std::string_view> names;
  for (auto const& [name, title] : ide_tool_titles()) {
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(tool_status_label(name, "completed"), std::string(title)) << name;
    // The same name behind the MCP server prefix, with underscores.
    std::string underscored(name);
    for (char& c : underscored) {
      if (c == '.') c = '_';
    }
    EXPECT_EQ(tool_status_label("mcp__zolt_ide__" + underscored, "running"), "正在" + std::string(title)) << name;
  }
}

// The full table, row by row, as the IDE shows it.
TEST(ToolDisplayTitle, GoldenTitles) {
  std::string joined;
  for (auto const& [name, title] : ide_tool_titles()) {
    joined += name;
    joined += '=';
    joined += title;
    joined += '\n';
  }
  for (auto const& [prefix, title] : ide_tool_prefix_titles()) {
    joined += prefix;
    joined += '=';
    joined += title;
    joined += '\n';
  }
  std::string const golden =
#include "presentation_titles.golden"
      ;
  EXPECT_EQ(joined, golden);
}

struct SummaryCase {
  std::string kind;
  std::string text;
  std::string summary;
};

TEST(PresentationSummary, Table) {
  std::vector<SummaryCase> const cases{
      {"tool", "bash \xC2\xB7 ls -la", "运行 bash"},
      {"tool", "shell\nnpm test", "运行 npm test"},
      {"tool", "commandExecution\n\n  npm run build  ", "运行 npm run build"},
      {"tool", "command", "运行 command"},
      {"tool", "null", "执行工具"},
      {"tool", "", "执行工具"},
      {"reasoning", "Checking the config", "思考 \xC2\xB7 Checking the config"},
      {"diagnostic", "x", "提示 \xC2\xB7 x"},
      {"plan_updated", "x", "计划 \xC2\xB7 x"},
      {"usage", "x", "用量 \xC2\xB7 x"},
      {"provider_event", "", "provider_event"},
      {"text_delta", "  hello \n world", "hello"},
      {"reasoning", "NULL\n{}\n[]\nnull \xC2\xB7 details\n  real line", "思考 \xC2\xB7 real line"},
      {"message", "NULL\n{}\n[]\nNull \xC2\xB7 details", "message"},
  };
  for (auto const& c : cases) EXPECT_EQ(presentation_summary(c.kind, c.text), c.summary) << c.kind << ": " << c.text;
}

TEST(PresentationSummary, CutAtNinetySixCharacters) {
  // CJK characters count one each.
  std::string ninety_six;
  for (int i = 0; i < 96; ++i) ninety_six += "字";
  EXPECT_EQ(presentation_summary("message", ninety_six), ninety_six);
  std::string const ninety_seven = ninety_six + "x";
  std::string expected;
  for (int i = 0; i < 95; ++i) expected += "字";
  expected += "\xE2\x80\xA6";
  EXPECT_EQ(presentation_summary("message", ninety_seven), expected);
  EXPECT_EQ(scalar_count(presentation_summary("reasoning", ninety_six)), 96u);
}

bj::object data_of(std::string_view json) { return bj::parse(json).as_object(); }

struct PresentationCase {
  std::string data;
  std::string presentation;
};

TEST(EventPresentation, Table) {
  std::string long_text(180, 'a');
  std::string cjk;
  for (int i = 0; i < 181; ++i) cjk += "字";
  std::vector<PresentationCase> const cases{
      {R"({"type":"tool_started","command":"Read src/app.ts"})",
       R"({"display_mode":"inline","group_kind":"execution","summary":"正在读取 src/app.ts"})"},
      {R"({"type":"tool_completed","command":"npm test"})",
       R"({"display_mode":"inline","group_kind":"execution","summary":"运行 npm test"})"},
      {R"({"type":"tool_completed","command":"Read a","status":"success"})",
       R"({"display_mode":"inline","group_kind":"execution","summary":"已读取 a"})"},
      {R"({"type":"tool_output_delta","output":"x","status":7})",
       R"({"display_mode":"inline","group_kind":"execution","summary":"运行 x"})"},
      {R"({"text":"hi"})", R"({"display_mode":"inline","group_kind":"message","summary":"hi"})"},
      {R"({"type":3})", R"({"display_mode":"inline","group_kind":"message","summary":"provider_event"})"},
      {R"({"type":"usage","message":"12 tokens","text":5})",
       R"({"display_mode":"inline","group_kind":"execution","summary":"用量 · 12 tokens"})"},
      {R"({"type":"text_delta","text":")" + long_text + R"("})",
       R"({"display_mode":"inline","group_kind":"message","summary":")" + std::string(95, 'a') + "…\"}"},
      {R"({"type":"text_delta","text":")" + long_text + R"(b"})",
       R"({"display_mode":"code","group_kind":"message","summary":")" + std::string(95, 'a') + "…\"}"},
      {R"({"type":"text_delta","text":")" + cjk + R"("})",
       R"({"display_mode":"code","group_kind":"message","summary":")" + cjk.substr(0, 95 * 3) + "…\"}"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(platform::json::write_sorted(event_presentation(data_of(c.data))), c.presentation) << c.data;
  }
}

TEST(AttachPresentation, OnlyAdapterPointsGetOne) {
  auto frame = data_of(
      R"({"data":{"type":"adapter","event":{"data":{"type":"reasoning","text":"t","presentation":1}}},"event_id":"1"})");
  attach_presentation(frame);
  EXPECT_EQ(platform::json::write_sorted(frame),
            R"({"data":{"event":{"data":{"presentation":{"display_mode":"inline","group_kind":"execution",)"
            R"("summary":"思考 · t"},"text":"t","type":"reasoning"}},"type":"adapter"},"event_id":"1"})");

  for (std::string_view untouched :
       {R"({"data":{"type":"finished","event":{"data":{"type":"x"}}}})", R"({"data":{"type":"adapter","event":{"data":[1]}}})",
        R"({"data":{"type":"adapter","event":"x"}})", R"({"data":"adapter"})", R"({"other":1})"}) {
    auto copy = data_of(untouched);
    attach_presentation(copy);
    EXPECT_EQ(platform::json::write_sorted(copy), platform::json::write_sorted(data_of(untouched))) << untouched;
  }
}

}  // namespace
