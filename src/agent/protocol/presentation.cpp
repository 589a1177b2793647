#include "agent/protocol/presentation.hpp"

#include <array>

namespace agent::protocol {

namespace bj = boost::json;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 69> kIdeToolTitles{{
    {"ide.miniapp.getQuestions", "获取小程序配置项"},
    {"ide.miniapp.create", "创建小程序"},
    {"ide.miniapp.listVersions", "查询小程序版本列表"},
    {"ide.miniapp.setExperience", "设为体验版"},
    {"ide.miniapp.submitReview", "提交审核"},
    {"ide.miniapp.checkReview", "检查提审条件"},
    {"ide.miniapp.getReviewApps", "获取审核 App 列表"},
    {"ide.miniapp.setBasicInfo", "更新小程序基本信息"},
    {"ide.miniapp.saveBasicInfoI18n", "保存多语言基本信息"},
    {"ide.miniapp.withdrawReview", "撤回审核"},
    {"ide.miniapp.publish", "发布小程序"},
    {"ide.miniapp.getCloudResources", "获取云资源配置"},
    {"ide.miniapp.setCloudResources", "更新云资源配置"},
    {"ide.miniapp.getDeployment", "获取部署配置"},
    {"ide.miniapp.setDeployment", "更新部署配置"},
    {"ide.project.getCreationQuestions", "获取项目创建配置"},
    {"ide.project.listMiniapps", "获取小程序列表"},
    {"ide.project.listProducts", "获取产品列表"},
    {"ide.project.listTemplateCategories", "获取模板分类"},
    {"ide.project.listTemplates", "获取项目模板"},
    {"ide.project.create", "创建项目"},
    {"ide.project.getCreationStatus", "查询项目创建进度"},
    {"ide.listWorkspaces", "获取工作区列表"},
    {"ide.listProjects", "获取项目列表"},
    {"ide.importProject", "导入项目"},
    {"ide.importProjectAndBindSession", "导入项目"},
    {"ide.openWorkspace", "打开工作区"},
    {"ide.ensureWorkspace", "打开工作区"},
    {"ide.attachWorkspace", "打开工作区"},
    {"ide.waitWorkspaceReady", "等待工作区就绪"},
    {"ide.getWorkspaceRuntime", "查询工作区运行状态"},
    {"ide.workspace.tools", "操作工作区工具"},
    {"ide.workspace.control", "操作工作区工具"},
    {"ide.workspace.operation", "操作工作区工具"},
    {"ide.workspace.stopAll", "停止工作区服务"},
    {"ide.runtime.select", "选择运行环境"},
    {"ide.runtime.run", "运行小程序"},
    {"ide.waitRuntimeReady", "等待运行环境就绪"},
    {"ide.startWatch", "启动编译监听"},
    {"ide.startSimulator", "启动模拟器"},
    {"ide.reloadSimulator", "刷新模拟器"},
    {"ide.getCompilationDiagnostics", "获取编译诊断"},
    {"ide.getCompilationLog", "获取编译日志"},
    {"ide.preview.getQrCode", "生成预览二维码"},
    {"ide.preview.prepareArtifacts", "准备预览构建产物"},
    {"ide.preview.cancelArtifacts", "取消预览构建"},
    {"ide.preview.releaseArtifacts", "释放预览资源"},
    {"ide.device.list", "获取设备列表"},
    {"ide.device.getCurrent", "获取当前设备"},
    {"ide.device.select", "切换设备"},
    {"ide.device.waitReady", "等待设备就绪"},
    {"ide.device.publishDps", "下发设备 DP"},
    {"ide.remoteDebug.start", "启动远程调试"},
    {"ide.remoteDebug.getStatus", "查询远程调试状态"},
    {"ide.remoteDebug.close", "关闭远程调试"},
    {"ide.debugPairing.list", "查询调试配对列表"},
    {"ide.debugPairing.release", "结束调试配对"},
    {"ide.debugPairing.end", "结束调试配对"},
    {"ide.release.getContext", "获取发布上下文"},
    {"ide.release.getVersions", "获取发布版本列表"},
    {"ide.release.prepareUpload", "准备上传版本"},
    {"ide.release.confirmUpload", "确认上传版本"},
    {"ide.release.getUploadStatus", "查询上传进度"},
    {"ide.auth.checkStatus", "检查登录状态"},
    {"ide.auth.createQrCode", "生成登录二维码"},
    {"ide.auth.checkQrCode", "检查扫码状态"},
    {"ide.auth.cancelLogin", "取消登录"},
    {"ide.askUserQuestion", "等待用户选择"},
    {"ide.getCli", "检查 CLI 环境"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kIdeToolPrefixTitles{{
    {"ide.usb.", "USB 真机调试"},
    {"ide.settings.", "读写项目设置"},
    {"ide.i18n.", "处理多语言配置"},
}};

constexpr std::array<std::string_view, 4> kServerPrefixes{"mcp__zolt_ide__", "zolt_ide/", "zolt_ide_", "zolt_ide:"};

//! " · ": space, U+00B7, space.
constexpr std::string_view kDotSeparator = " \xC2\xB7 ";

struct ClassKey {
  std::string_view key;
  std::string_view tool_class;
};

constexpr std::array<ClassKey, 14> kClassKeys{{
    {"read", "read"},
    {"viewfile", "read"},
    {"write", "write"},
    {"writetofile", "write"},
    {"edit", "edit"},
    {"multiedit", "edit"},
    {"replacefilecontent", "edit"},
    {"grep", "search"},
    {"glob", "search"},
    {"searchweb", "search"},
    {"websearch", "search"},
    {"search", "search"},
    {"webfetch", "webfetch"},
    {"toolsearch", "toolsearch"},
}};

struct ClassLabels {
  std::string_view tool_class;
  std::string_view running;
  std::string_view completed;
  std::string_view failed;
  std::string_view stopped;
};

constexpr std::array<ClassLabels, 6> kClassLabels{{
    {"read", "正在读取", "已读取", "读取失败", "读取已停止"},
    {"write", "正在写入", "已写入", "写入失败", "写入已停止"},
    {"edit", "正在修改", "已修改", "修改失败", "修改已停止"},
    {"search", "正在搜索", "已搜索", "搜索失败", "搜索已停止"},
    {"webfetch", "正在读取网页", "已读取网页", "网页读取失败", "网页读取已停止"},
    {"toolsearch", "正在加载工具", "已加载工具", "工具加载失败", "工具加载已停止"},
}};

constexpr std::array<std::string_view, 5> kBareCommandWords{"command", "shell", "terminal", "exec",
                                                             "commandExecution"};

constexpr std::array<std::string_view, 7> kExecutionKinds{"reasoning",  "tool_started", "tool_output_delta",
                                                          "tool_completed", "diagnostic", "plan_updated", "usage"};

constexpr std::size_t kSummaryMax = 96;
constexpr std::size_t kInlineMax = 180;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string_view> normalise_status(std::string_view status) {
  if (status == "completed" || status == "success") return "completed";
  if (status == "failed" || status == "error") return "failed";
  if (status == "cancelled" || status == "interrupted" || status == "stopped") return "stopped";
  if (status == "running" || status == "inProgress" || status == "started") return "running";
  return std::nullopt;
}

std::optional<std::string_view> ide_title(std::string_view name) {
  for (auto const& [tool, title] : kIdeToolTitles) {
    if (tool == name) return title;
  }
  for (auto const& [prefix, title] : kIdeToolPrefixTitles) {
    if (name.starts_with(prefix)) return title;
  }
  return std::nullopt;
}

//! The left part with its first `from` replaced by `to`, when it begins
//! with `from` followed by a space or is exactly `from`.
std::optional<std::string> rewrite_lead(std::string_view left, std::string_view from, std::string_view to) {
  if (left == from || (left.starts_with(from) && left.size() > from.size() && left[from.size()] == ' ')) {
    std::string out(to);
    out += left.substr(from.size());
    return out;
  }
  return std::nullopt;
}

std::string_view prefix_of(std::string_view kind) {
  if (kind == "tool") return "运行 ";
  if (kind == "reasoning") return "思考 \xC2\xB7 ";
  if (kind == "diagnostic") return "提示 \xC2\xB7 ";
  if (kind == "plan_updated") return "计划 \xC2\xB7 ";
  if (kind == "usage") return "用量 \xC2\xB7 ";
  return {};
}

//! Byte length of the first `count` scalar values of `text`.
std::size_t scalar_prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return i;
      ++seen;
    }
  }
  return text.size();
}

std::string_view text_or_empty(bj::object const& object, std::string_view name) {
  auto const* member = object.if_contains(name);
  return member != nullptr && member->is_string() ? std::string_view(member->get_string()) : std::string_view();
}

}  // namespace

std::span<std::pair<std::string_view, std::string_view> const> ide_tool_titles() { return kIdeToolTitles; }
std::span<std::pair<std::string_view, std::string_view> const> ide_tool_prefix_titles() {
  return kIdeToolPrefixTitles;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::optional<ToolDisplay> tool_display_title(std::string_view text, std::string_view status) {
  // 1. The first line, trimmed.
  if (text.empty()) return std::nullopt;
  auto const line = trim(text.substr(0, text.find('\n')));
  // 2. Left and right of the first " · ".
  std::string_view left = line;
  std::optional<std::string_view> right;
  if (auto const dot = line.find(kDotSeparator); dot != std::string_view::npos) {
    left = trim(line.substr(0, dot));
    right = trim(line.substr(dot + kDotSeparator.size()));
  }
  // 3. The word and the detail.
  std::string_view word = left;
  std::string_view detail;
  if (auto const space = left.find(' '); space != std::string_view::npos) {
    word = left.substr(0, space);
    detail = left.substr(space + 1);
  }
  // 4. The status.
  std::string_view status_text = trim(status);
  if (status_text.empty() && right) status_text = *right;
  auto const normalised = normalise_status(status_text);
  if (!normalised) return std::nullopt;
  // 5. The key.
  std::string key;
  for (char c : ascii_lower(word)) {
    if (c != '_') key += c;
  }
  if (key == "toolsearch") return ToolDisplay{"toolsearch", std::string(*normalised), ""};
  // 6. IDE tools.
  std::string_view name = word;
  if (auto const end = name.find_first_of(" \t\n\r\f\v("); end != std::string_view::npos) name = name.substr(0, end);
  for (auto const prefix : kServerPrefixes) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  if (name.starts_with("ide.") || name.starts_with("ide_")) {
    std::string dotted(name);
    for (char& c : dotted) {
      if (c == '_') c = '.';
    }
    if (auto title = ide_title(dotted)) return ToolDisplay{"ide_tool", std::string(*normalised), std::string(*title)};
  }
  // 7. The class table.
  for (auto const& entry : kClassKeys) {
    if (entry.key == key) return ToolDisplay{std::string(entry.tool_class), std::string(*normalised), std::string(detail)};
  }
  // 8. Two spelled-out tool names.
  if (auto rewritten = rewrite_lead(left, "Web Search", "WebSearch")) {
    return tool_display_title(*rewritten, status_text);
  }
  if (auto rewritten = rewrite_lead(left, "Web Open", "WebFetch")) return tool_display_title(*rewritten, status_text);
  return std::nullopt;
}

std::optional<std::string> tool_status_label(std::string_view text, std::string_view status) {
  auto display = tool_display_title(text, status);
  if (!display) return std::nullopt;
  if (display->tool_class == "ide_tool") {
    if (display->status == "running") return "正在" + display->title;
    if (display->status == "completed") return display->title;
    if (display->status == "failed") return display->title + "失败";
    return display->title + "已停止";
  }
  for (auto const& labels : kClassLabels) {
    if (labels.tool_class != display->tool_class) continue;
    std::string_view label = labels.stopped;
    if (display->status == "running") label = labels.running;
    else if (display->status == "completed") label = labels.completed;
    else if (display->status == "failed") label = labels.failed;
    std::string out(label);
    out += ' ';
    out += display->title;
    return std::string(trim(out));
  }
  return std::nullopt;
}

std::vector<std::string> meaningful_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (;;) {
    auto const end = text.find('\n');
    auto const line = trim(text.substr(0, end));
    auto const lower = ascii_lower(line);
    bool const placeholder =
        lower == "null" || lower == "{}" || lower == "[]" || lower.starts_with("null \xC2\xB7");
    if (!line.empty() && !placeholder) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string presentation_summary(std::string_view kind, std::string_view text) {
  auto const lines = meaningful_lines(text);
  std::optional<std::string> title;
  if (!lines.empty()) title = lines.front();
  if (kind == "tool" && title) {
    if (auto const dot = title->find(kDotSeparator); dot != std::string::npos) {
      title = std::string(trim(std::string_view(*title).substr(0, dot)));
    } else if (lines.size() >= 2) {
      for (auto const word : kBareCommandWords) {
        if (*title == word) {
          title = lines[1];
          break;
        }
      }
    }
  }
  std::string summary;
  if (!title || title->empty()) {
    summary = kind == "tool" ? std::string("执行工具") : std::string(kind);
  } else {
    summary = std::string(prefix_of(kind)) + *title;
  }
  if (scalar_count(summary) > kSummaryMax) {
    summary.resize(scalar_prefix_bytes(summary, kSummaryMax - 1));
    summary += "\xE2\x80\xA6";
  }
  return summary;
}

bj::object event_presentation(bj::object const& data) {
  std::string_view kind = "provider_event";
  if (auto const* type = data.if_contains("type"); type != nullptr && type->is_string()) kind = type->get_string();
  std::string_view text;
  for (auto const name : {"command", "text", "output", "message"}) {
    auto const* member = data.if_contains(name);
    if (member != nullptr && member->is_string()) {
      text = member->get_string();
      break;
    }
  }
  std::string summary;
  if (kind.starts_with("tool_")) {
    std::string_view status = text_or_empty(data, "status");
    auto const* given = data.if_contains("status");
    if (given == nullptr || !given->is_string()) status = kind == "tool_started" ? "running" : "";
    if (auto label = tool_status_label(text, status)) summary = std::move(*label);
    else summary = presentation_summary("tool", text);
  } else {
    summary = presentation_summary(kind, text);
  }
  bool execution = false;
  for (auto const entry : kExecutionKinds) execution = execution || entry == kind;
  bj::object presentation;
  presentation["display_mode"] = scalar_count(text) <= kInlineMax ? "inline" : "code";
  presentation["group_kind"] = execution ? "execution" : "message";
  presentation["summary"] = summary;
  return presentation;
}

bj::object const* adapter_event_data(bj::value const& point) {
  auto const* point_object = point.if_object();
  if (point_object == nullptr || text_or_empty(*point_object, "type") != "adapter") return nullptr;
  auto const* event = point_object->if_contains("event");
  auto const* event_object = event == nullptr ? nullptr : event->if_object();
  if (event_object == nullptr) return nullptr;
  auto const* data = event_object->if_contains("data");
  return data == nullptr ? nullptr : data->if_object();
}

void attach_presentation(bj::object& frame) {
  auto* point = frame.if_contains("data");
  if (point == nullptr || adapter_event_data(*point) == nullptr) return;
  auto& data = point->get_object().at("event").get_object().at("data").get_object();
  auto presentation = event_presentation(data);
  data["presentation"] = std::move(presentation);
}

}  // namespace agent::protocol
