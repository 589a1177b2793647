#include "mcp/host/tool_catalog.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <array>
#include <map>
#include <utility>

namespace mcp::host {

namespace json = boost::json;

namespace {

// The local tools: the skill bundle's four and the command-line discovery.
constexpr std::array kLocalTools{
    ToolEntry{"ide.skill.catalog", "", "List the IDE's skill documents", R"json({"type":"object"})json"},
    ToolEntry{"ide.skill.bootstrap", "", "Load the IDE skill bundle's entry instructions",
              R"json({"type":"object"})json"},
    // "id" and "intent" are not required here: the bundle answers their
    // absence with its own error text.
    ToolEntry{"ide.skill.read", "", "Read one IDE skill document by id",
              R"json({"type":"object","properties":{"id":{"type":"string"}}})json"},
    ToolEntry{"ide.skill.resolve", "", "Find the skill document for an intent",
              R"json({"type":"object","properties":{"intent":{"type":"string"}}})json"},
    ToolEntry{kGetCliTool, "检查 CLI 环境", kGetCliDescription, R"json({"type":"object"})json"},
};

// The tools Main serves: the IDE's title table, then the settings tools and
// the call-status tool. A schema beyond {"type":"object"} is written only
// where the tool's argument rules are known; Main checks the rest.
constexpr ToolEntry kMainTools[] = {
    {"ide.miniapp.getQuestions", "获取小程序配置项", "获取小程序配置项", R"json({"type":"object"})json"},
    {"ide.miniapp.create", "创建小程序", "创建小程序", R"json({"type":"object"})json"},
    {"ide.miniapp.listVersions", "查询小程序版本列表", "查询小程序版本列表", R"json({"type":"object"})json"},
    {"ide.miniapp.setExperience", "设为体验版", "设为体验版", R"json({"type":"object"})json"},
    {"ide.miniapp.submitReview", "提交审核", "提交审核", R"json({"type":"object"})json"},
    {"ide.miniapp.checkReview", "检查提审条件", "检查提审条件", R"json({"type":"object"})json"},
    {"ide.miniapp.getReviewApps", "获取审核 App 列表", "获取审核 App 列表", R"json({"type":"object"})json"},
    {"ide.miniapp.setBasicInfo", "更新小程序基本信息", "更新小程序基本信息", R"json({"type":"object"})json"},
    {"ide.miniapp.saveBasicInfoI18n", "保存多语言基本信息", "保存多语言基本信息", R"json({"type":"object"})json"},
    {"ide.miniapp.withdrawReview", "撤回审核", "撤回审核", R"json({"type":"object"})json"},
    {"ide.miniapp.publish", "发布小程序", "发布小程序", R"json({"type":"object"})json"},
    {"ide.miniapp.getCloudResources", "获取云资源配置", "获取云资源配置", R"json({"type":"object"})json"},
    {"ide.miniapp.setCloudResources", "更新云资源配置", "更新云资源配置", R"json({"type":"object"})json"},
    {"ide.miniapp.getDeployment", "获取部署配置", "获取部署配置", R"json({"type":"object"})json"},
    {"ide.miniapp.setDeployment", "更新部署配置", "更新部署配置", R"json({"type":"object"})json"},
    {"ide.project.getCreationQuestions", "获取项目创建配置", "获取项目创建配置", R"json({"type":"object"})json"},
    {"ide.project.listMiniapps", "获取小程序列表", "获取小程序列表", R"json({"type":"object"})json"},
    {"ide.project.listProducts", "获取产品列表", "获取产品列表", R"json({"type":"object"})json"},
    {"ide.project.listTemplateCategories", "获取模板分类", "获取模板分类", R"json({"type":"object"})json"},
    {"ide.project.listTemplates", "获取项目模板", "获取项目模板", R"json({"type":"object"})json"},
    {"ide.project.create", "创建项目", "创建项目", R"json({"type":"object"})json"},
    {"ide.project.getCreationStatus", "查询项目创建进度", "查询项目创建进度", R"json({"type":"object"})json"},
    {"ide.listWorkspaces", "获取工作区列表", "获取工作区列表", R"json({"type":"object"})json"},
    {"ide.listProjects", "获取项目列表", "获取项目列表", R"json({"type":"object"})json"},
    {"ide.importProject", "导入项目", "导入项目", R"json({"type":"object"})json"},
    {"ide.importProjectAndBindSession", "导入项目", "导入项目", R"json({"type":"object"})json"},
    {"ide.openWorkspace", "打开工作区", "打开工作区", R"json({"type":"object"})json"},
    {"ide.ensureWorkspace", "打开工作区", "打开工作区", R"json({"type":"object"})json"},
    {"ide.attachWorkspace", "打开工作区", "打开工作区", R"json({"type":"object"})json"},
    {"ide.waitWorkspaceReady", "等待工作区就绪", "等待工作区就绪", R"json({"type":"object","properties":{"timeoutMs":{"type":"integer","minimum":1,"maximum":300000}}})json"},
    {"ide.getWorkspaceRuntime", "查询工作区运行状态", "查询工作区运行状态", R"json({"type":"object"})json"},
    {"ide.workspace.tools", "操作工作区工具", "操作工作区工具", R"json({"type":"object"})json"},
    {"ide.workspace.control", "操作工作区工具", "操作工作区工具", R"json({"type":"object"})json"},
    {"ide.workspace.operation", "操作工作区工具", "操作工作区工具", R"json({"type":"object"})json"},
    {"ide.workspace.stopAll", "停止工作区服务", "停止工作区服务", R"json({"type":"object"})json"},
    {"ide.runtime.select", "选择运行环境", "选择运行环境", R"json({"type":"object"})json"},
    {"ide.runtime.run", "运行小程序", "运行小程序", R"json({"type":"object","properties":{"endpointId":{"type":"string"},"workspacePath":{"type":"string"},"workspaceId":{"type":"string"},"filePath":{"type":"string"},"runtime":{"type":"object"},"operation":{"enum":["domSnapshot","evaluate","screenshot","reload","input.gesture","input.pointer","input.touch","input.key","input.text","events.enable","events.bind","events.read","scripts.add","scripts.remove","coverage.enable","coverage.start","coverage.take","coverage.stop","test.begin","test.end","test.heartbeat","status"]},"input":{"type":"object"},"timeoutMs":{"type":"integer","minimum":1,"maximum":60000},"leaseId":{"type":"string"}},"required":["operation"]})json"},
    {"ide.waitRuntimeReady", "等待运行环境就绪", "等待运行环境就绪", R"json({"type":"object","properties":{"targets":{"type":"array","items":{"type":"string"}},"timeoutMs":{"type":"integer","minimum":1,"maximum":300000}}})json"},
    {"ide.startWatch", "启动编译监听", "启动编译监听", R"json({"type":"object"})json"},
    {"ide.startSimulator", "启动模拟器", "启动模拟器", R"json({"type":"object"})json"},
    {"ide.reloadSimulator", "刷新模拟器", "刷新模拟器", R"json({"type":"object"})json"},
    {"ide.getCompilationDiagnostics", "获取编译诊断", "获取编译诊断", R"json({"type":"object"})json"},
    {"ide.getCompilationLog", "获取编译日志", "获取编译日志", R"json({"type":"object","properties":{"cursor":{"type":"string"},"afterOffset":{"type":"integer","minimum":0},"limitBytes":{"type":"integer","minimum":0}}})json"},
    {"ide.preview.getQrCode", "生成预览二维码", "生成预览二维码", R"json({"type":"object","properties":{"force":{"type":"boolean"}}})json"},
    {"ide.preview.prepareArtifacts", "准备预览构建产物", "准备预览构建产物", R"json({"type":"object"})json"},
    {"ide.preview.cancelArtifacts", "取消预览构建", "取消预览构建", R"json({"type":"object"})json"},
    {"ide.preview.releaseArtifacts", "释放预览资源", "释放预览资源", R"json({"type":"object"})json"},
    {"ide.device.list", "获取设备列表", "获取设备列表", R"json({"type":"object"})json"},
    {"ide.device.getCurrent", "获取当前设备", "获取当前设备", R"json({"type":"object"})json"},
    {"ide.device.select", "切换设备", "切换设备", R"json({"type":"object","properties":{"deviceId":{"type":"string"},"kind":{"type":"string"}}})json"},
    {"ide.device.waitReady", "等待设备就绪", "等待设备就绪", R"json({"type":"object"})json"},
    {"ide.device.publishDps", "下发设备 DP", "下发设备 DP", R"json({"type":"object"})json"},
    {"ide.usb.devices", "USB 真机调试", "List the USB devices", R"json({"type":"object"})json"},
    {"ide.usb.status", "USB 真机调试", "Report the USB debug session's status", R"json({"type":"object"})json"},
    {"ide.usb.diagnostics", "USB 真机调试", "Report USB connection diagnostics", R"json({"type":"object"})json"},
    {"ide.usb.start", "USB 真机调试", "Start USB debugging on a device", R"json({"type":"object"})json"},
    {"ide.usb.close", "USB 真机调试", "Close the USB debug session", R"json({"type":"object"})json"},
    {"ide.usb.updatePackage", "USB 真机调试", "Send the debug package to the device", R"json({"type":"object"})json"},
    {"ide.usb.clearPackage", "USB 真机调试", "Remove the debug package from the device", R"json({"type":"object"})json"},
    {"ide.usb.miniapps", "USB 真机调试", "List the mini-programs on the device", R"json({"type":"object"})json"},
    {"ide.usb.homeDevices", "USB 真机调试", "List the home's devices seen by the phone", R"json({"type":"object"})json"},
    {"ide.usb.openMiniapp", "USB 真机调试", "Open a mini-program on the device", R"json({"type":"object"})json"},
    {"ide.usb.closeMiniapp", "USB 真机调试", "Close a mini-program on the device", R"json({"type":"object"})json"},
    {"ide.usb.waitRuntimeReady", "USB 真机调试", "Wait until the device's runtime is ready", R"json({"type":"object"})json"},
    {"ide.i18n.getLocalI18n", "处理多语言配置", "Read the project's local translations", R"json({"type":"object"})json"},
    {"ide.i18n.getI18nNoUseStrings", "处理多语言配置", "List translation keys the project does not use", R"json({"type":"object"})json"},
    {"ide.i18n.getPluginVersions", "处理多语言配置", "Report the translation plugin's versions", R"json({"type":"object"})json"},
    {"ide.i18n.mergeLocalI18n", "处理多语言配置", "Merge translations into the project", R"json({"type":"object"})json"},
    {"ide.remoteDebug.start", "启动远程调试", "启动远程调试", R"json({"type":"object"})json"},
    {"ide.remoteDebug.getStatus", "查询远程调试状态", "查询远程调试状态", R"json({"type":"object"})json"},
    {"ide.remoteDebug.close", "关闭远程调试", "关闭远程调试", R"json({"type":"object"})json"},
    {"ide.debugPairing.list", "查询调试配对列表", "查询调试配对列表", R"json({"type":"object"})json"},
    {"ide.debugPairing.release", "结束调试配对", "结束调试配对", R"json({"type":"object"})json"},
    {"ide.debugPairing.end", "结束调试配对", "结束调试配对", R"json({"type":"object"})json"},
    {"ide.release.getContext", "获取发布上下文", "获取发布上下文", R"json({"type":"object"})json"},
    {"ide.release.getVersions", "获取发布版本列表", "获取发布版本列表", R"json({"type":"object"})json"},
    {"ide.release.prepareUpload", "准备上传版本", "准备上传版本", R"json({"type":"object","properties":{"version":{"type":"string"}},"required":["version"]})json"},
    {"ide.release.confirmUpload", "确认上传版本", "确认上传版本", R"json({"type":"object","properties":{"version":{"type":"string"},"description":{"type":"string"}},"required":["version","description"]})json"},
    {"ide.release.getUploadStatus", "查询上传进度", "查询上传进度", R"json({"type":"object","properties":{"requestId":{"type":"string"}},"required":["requestId"]})json"},
    {"ide.auth.checkStatus", "检查登录状态", "检查登录状态", R"json({"type":"object"})json"},
    {"ide.auth.createQrCode", "生成登录二维码", "生成登录二维码", R"json({"type":"object"})json"},
    {"ide.auth.checkQrCode", "检查扫码状态", "检查扫码状态", R"json({"type":"object"})json"},
    {"ide.auth.cancelLogin", "取消登录", "取消登录", R"json({"type":"object"})json"},
    {"ide.askUserQuestion", "等待用户选择", "等待用户选择", R"json({"type":"object"})json"},
    {"ide.settings.getEnvironment", "", "Read the project's environment settings", R"json({"type":"object"})json"},
    {"ide.settings.listEnvironmentLibraries", "", "List the base library versions of the environment", R"json({"type":"object"})json"},
    {"ide.settings.updateReleaseBaseLibVersion", "", "Set the release base library version", R"json({"type":"object","properties":{"version":{"type":"string","minLength":1}},"required":["version"]})json"},
    {"ide.settings.updateDebugBaseLibVersion", "", "Set the debug base library version", R"json({"type":"object","properties":{"version":{"type":"string","minLength":1}},"required":["version"]})json"},
    {"ide.settings.updateKitVersion", "", "Set the version of a kit", R"json({"type":"object","properties":{"name":{"type":"string","minLength":1},"version":{"type":"string"}},"required":["name","version"]})json"},
    {"ide.getCallStatus", "", "Report the status of an earlier tool call", R"json({"type":"object"})json"},
};

json::value const& permissive_schema() {
  static json::value const schema = json::parse(R"({"type":"object"})");
  return schema;
}

//! Every schema parsed once; the table is fixed at build time.
std::map<std::string_view, json::value> const& parsed_schemas() {
  static std::map<std::string_view, json::value> const schemas = [] {
    std::map<std::string_view, json::value> out;
    for (auto const& entry : kLocalTools) out.emplace(entry.name, json::parse(entry.input_schema));
    for (auto const& entry : kMainTools) out.emplace(entry.name, json::parse(entry.input_schema));
    return out;
  }();
  return schemas;
}

}  // namespace

std::span<ToolEntry const> local_tools() { return kLocalTools; }
std::span<ToolEntry const> main_tools() { return kMainTools; }

ToolEntry const* find_tool(std::string_view name) {
  for (auto const& entry : kLocalTools) {
    if (entry.name == name) return &entry;
  }
  for (auto const& entry : kMainTools) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool is_local_tool(std::string_view name) {
  for (auto const& entry : kLocalTools) {
    if (entry.name == name) return true;
  }
  return false;
}

json::value const& tool_input_schema(std::string_view name) {
  auto const& schemas = parsed_schemas();
  auto it = schemas.find(name);
  return it == schemas.end() ? permissive_schema() : it->second;
}

json::object tool_json(ToolEntry const& entry) {
  json::object tool;
  tool["name"] = entry.name;
  if (!entry.title.empty()) tool["title"] = entry.title;
  tool["description"] = entry.description;
  tool["inputSchema"] = tool_input_schema(entry.name);
  return tool;
}

platform::Result<ToolCatalog> tag_invoke(platform::json::decode_tag<ToolCatalog>, json::value const& value) {
  ToolCatalog catalog;
  platform::json::ObjectReader reader(value, "ToolCatalog");
  // Main may add members later; only these two are read.
  reader.allow_unknown().required("names", catalog.names).optional("prefixes", catalog.prefixes);
  return reader.finish(std::move(catalog));
}

bool catalog_serves(ToolCatalog const& catalog, std::string_view name) {
  for (auto const& listed : catalog.names) {
    if (listed == name) return true;
  }
  for (auto const& prefix : catalog.prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace mcp::host
