#include "workspace/host/settings/settings_methods.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "workspace/core/runtimes.hpp"
#include "workspace/host/settings/settings_host.hpp"
#include "workspace/host/common/json_members.hpp"
#include "workspace/host/settings/settings_catalog.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;

platform::Result<SettingsRequest> tag_invoke(platform::json::decode_tag<SettingsRequest>, json::value const& value) {
  SettingsRequest request;
  platform::json::ObjectReader reader(value, "Request", platform::json::ObjectReader::Shape::object_or_array);
  reader.required("method", request.method).required("args", request.args);
  return reader.finish(std::move(request));
}

namespace {

constexpr std::size_t kKitListLimit = 256;

struct MethodName {
  std::string_view name;
  SettingsMethod method;
};
constexpr MethodName kMethods[] = {
    {"switchFrameworkVersion", SettingsMethod::switch_framework_version},
    {"updateKitVersion", SettingsMethod::update_kit_version},
    {"updateWatchMode", SettingsMethod::update_watch_mode},
    {"updateUploadSourceMap", SettingsMethod::update_upload_source_map},
    {"updateProjectName", SettingsMethod::update_project_name},
    {"compareMatchKits", SettingsMethod::compare_match_kits},
    {"applyMatchKits", SettingsMethod::apply_match_kits},
    {"getMatchApps", SettingsMethod::get_match_apps},
    {"getMatchAppVersions", SettingsMethod::get_match_app_versions},
    {"getMatchAppKits", SettingsMethod::get_match_app_kits},
    {"openMiniapp", SettingsMethod::open_miniapp},
};

platform::Error invalid_request() { return settings_error("invalid_request"); }

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

//! The kit set argument: exactly {"dependenceVersion", "jssdkVersionList"}.
bool read_kit_set(json::value const& value, SettingsCommand& command) {
  auto const* object = value.if_object();
  if (object == nullptr || object->size() != 2) return false;
  auto const* entries = object->if_contains("dependenceVersion");
  auto const* versions = object->if_contains("jssdkVersionList");
  if (entries == nullptr || versions == nullptr || !entries->is_array() || !versions->is_array()) return false;
  if (entries->get_array().size() > kKitListLimit || versions->get_array().size() > kKitListLimit) return false;
  for (auto const& element : entries->get_array()) {
    auto const* entry = element.if_object();
    if (entry == nullptr || entry->size() != 2) return false;
    auto const* name = entry->if_contains("libName");
    auto const* version = entry->if_contains("libVersion");
    if (name == nullptr || version == nullptr || !name->is_string() || !version->is_string()) return false;
    auto const name_size = name->get_string().size();
    auto const version_size = version->get_string().size();
    if (name_size < 1 || name_size > 256 || version_size < 1 || version_size > 128) return false;
    command.kits.push_back(KitRequest{std::string(name->get_string()), std::string(version->get_string())});
  }
  for (auto const& element : versions->get_array()) {
    if (!element.is_string() || !is_valid_version_text(element.get_string())) return false;
    command.framework_versions.emplace_back(element.get_string());
  }
  return true;
}

}  // namespace

platform::Result<SettingsCommand> parse_settings_command(SettingsRequest const& request) {
  auto const found = std::find_if(std::begin(kMethods), std::end(kMethods),
                                  [&](MethodName const& entry) { return entry.name == request.method; });
  if (found == std::end(kMethods)) return platform::fail(invalid_request());
  SettingsCommand command;
  command.method = found->method;
  auto const& args = request.args;
  auto const text = [&](std::size_t i) -> std::optional<std::string_view> {
    if (i >= args.size() || !args[i].is_string()) return std::nullopt;
    return std::string_view(args[i].get_string());
  };
  auto const take_texts = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) command.texts.emplace_back(*text(i));
  };
  bool ok = false;
  switch (command.method) {
    case SettingsMethod::update_project_name:
      ok = args.size() == 1 && text(0) && !is_blank(*text(0));
      if (ok) take_texts(1);
      break;
    case SettingsMethod::update_upload_source_map:
      ok = args.size() == 1 && args[0].is_bool();
      if (ok) command.flag = args[0].get_bool();
      break;
    case SettingsMethod::update_watch_mode:
      ok = args.size() == 1 && text(0) && (*text(0) == "development" || *text(0) == "production");
      if (ok) take_texts(1);
      break;
    case SettingsMethod::get_match_app_versions:
      ok = args.size() == 1 && text(0) && !text(0)->empty();
      if (ok) take_texts(1);
      break;
    case SettingsMethod::switch_framework_version:
      ok = args.size() == 2 && text(0) && text(1) && (*text(1) == "release" || *text(1) == "debug");
      if (ok) take_texts(2);
      break;
    case SettingsMethod::update_kit_version:
      ok = args.size() == 2 && text(0) && !text(0)->empty() && text(1);
      if (ok) take_texts(2);
      break;
    case SettingsMethod::get_match_app_kits:
      ok = args.size() == 2 && text(0) && !text(0)->empty() && text(1) && !text(1)->empty();
      if (ok) take_texts(2);
      break;
    case SettingsMethod::get_match_apps:
    case SettingsMethod::open_miniapp:
      ok = args.empty();
      break;
    case SettingsMethod::compare_match_kits:
    case SettingsMethod::apply_match_kits:
      ok = args.size() == 1 && read_kit_set(args[0], command);
      break;
  }
  if (!ok) return platform::fail(invalid_request());
  return command;
}

bool is_restart_class(SettingsRequest const& request) {
  if (request.method == "updateKitVersion" || request.method == "updateWatchMode" ||
      request.method == "applyMatchKits") {
    return true;
  }
  return request.method == "switchFrameworkVersion" && request.args.size() >= 2 && request.args[1].is_string() &&
         request.args[1].get_string() == "debug";
}

std::optional<KitVersion> parse_kit_version(std::string_view text) {
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  KitVersion version;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.label = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t const dot = std::min(text.find('.', start), text.size());
    std::string_view const part = text.substr(start, dot - start);
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), number);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    version.numbers.push_back(number);
    if (dot == text.size()) break;
    start = dot + 1;
  }
  return version;
}

bool is_not_newer(KitVersion const& candidate, KitVersion const& requested) {
  std::size_t const common = std::min(candidate.numbers.size(), requested.numbers.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (candidate.numbers[i] != requested.numbers[i]) return candidate.numbers[i] < requested.numbers[i];
  }
  return candidate.numbers.size() <= requested.numbers.size();
}

namespace {

//! The catalog's kit entry named `name`, when "kits" is an array holding one.
json::object const* catalog_kit(json::value const& catalog, std::string_view name) {
  auto const* object = catalog.if_object();
  auto const* kits = object != nullptr ? object->if_contains("kits") : nullptr;
  if (kits == nullptr || !kits->is_array()) return nullptr;
  for (auto const& element : kits->get_array()) {
    auto const* entry = element.if_object();
    if (entry != nullptr && string_member(*entry, "name") == name) return entry;
  }
  return nullptr;
}

}  // namespace

platform::Result<json::object> match_target_kits(json::value const& catalog, std::vector<KitRequest> const& requested) {
  json::object target;
  for (auto const& entry : requested) {
    if (entry.lib_name == "containerVersion") continue;
    auto const* kit = catalog_kit(catalog, entry.lib_name);
    if (kit == nullptr) continue;
    auto const* versions = kit->if_contains("versions");
    if (versions == nullptr || !versions->is_array()) return platform::fail(settings_error("invalid_catalog"));
    std::optional<std::string_view> chosen;
    for (auto const& element : versions->get_array()) {
      auto const* item = element.if_object();
      if (item != nullptr && string_member(*item, "version") == std::string_view(entry.lib_version)) {
        chosen = entry.lib_version;
        break;
      }
    }
    if (!chosen) {
      auto const wanted = parse_kit_version(entry.lib_version);
      for (auto const& element : versions->get_array()) {
        if (!wanted) break;
        auto const* item = element.if_object();
        auto const text = item != nullptr ? string_member(*item, "version") : std::nullopt;
        if (!text) continue;
        auto const candidate = parse_kit_version(*text);
        if (candidate && candidate->label == wanted->label && is_not_newer(*candidate, *wanted)) {
          chosen = *text;
          break;
        }
      }
    }
    if (chosen) target[entry.lib_name] = *chosen;
  }
  return target;
}

platform::Result<void> switch_framework_version(json::object& document, json::value const& catalog,
                                                std::string_view version, bool debug) {
  auto const* object = catalog.if_object();
  auto const* frameworks = object != nullptr ? object->if_contains("frameworks") : nullptr;
  if (frameworks == nullptr || !frameworks->is_array() || frameworks->get_array().empty()) {
    return platform::fail(settings_error("version_unavailable"));
  }
  bool eligible = false;
  for (auto const& element : frameworks->get_array()) {
    auto const* entry = element.if_object();
    if (entry == nullptr || string_member(*entry, "jssdkVersion") != version) continue;
    auto const* status = entry->if_contains("versionStatus");
    bool const integer = status != nullptr && (status->is_int64() || status->is_uint64());
    auto const value = integer ? (status->is_int64() ? status->get_int64() : -1) : -1;
    eligible = debug ? !(integer && value == 2) : (integer && value == 3);
    if (eligible) break;
  }
  if (!eligible) return platform::fail(settings_error("version_unavailable"));
  if (debug) {
    document["debugBaseLibVersion"] = version;
  } else {
    document["baseversion"] = version;
    if (!document.contains("debugBaseLibVersion")) document["debugBaseLibVersion"] = version;
  }
  return {};
}

platform::Result<void> update_kit_version(json::object& document, json::value const& catalog, std::string_view name,
                                          std::string_view version) {
  auto const* kit = catalog_kit(catalog, name);
  if (kit == nullptr) return platform::fail(settings_error("kit_unavailable"));
  if (!version.empty()) {
    auto const* versions = kit->if_contains("versions");
    bool listed = false;
    if (versions != nullptr && versions->is_array()) {
      for (auto const& element : versions->get_array()) {
        auto const* item = element.if_object();
        if (item != nullptr && string_member(*item, "version") == version) listed = true;
      }
    }
    if (!listed) return platform::fail(settings_error("version_unavailable"));
    if (!document.contains("dependencies")) document["dependencies"] = json::object();
    auto* map = document["dependencies"].if_object();
    if (map == nullptr) return platform::fail(settings_error("invalid_project_config"));
    (*map)[name] = version;
    return {};
  }
  if (auto* dependencies = document.if_contains("dependencies"); dependencies != nullptr && dependencies->is_object()) {
    dependencies->get_object().erase(name);
  }
  return {};
}

namespace {

json::object current_kits(json::object const& document) {
  if (auto const* dependencies = document.if_contains("dependencies");
      dependencies != nullptr && dependencies->is_object()) {
    return dependencies->get_object();
  }
  return {};
}

json::value base_version(json::object const& document) {
  auto const* value = document.if_contains("baseversion");
  return value != nullptr ? *value : json::value(nullptr);
}

}  // namespace

json::object compare_match_kits(json::object const& document, json::object const& target,
                                std::vector<std::string> const& framework_versions) {
  json::object answer;
  answer["currentDependencies"] = current_kits(document);
  answer["currentFrameworkVersion"] = base_version(document);
  answer["targetDependencies"] = target;
  answer["targetFrameworkVersion"] =
      framework_versions.empty() ? base_version(document) : json::value(framework_versions.front());
  return answer;
}

void apply_match_kits(json::object& document, json::object const& target,
                      std::vector<std::string> const& framework_versions) {
  json::object merged = current_kits(document);
  for (auto const& member : target) merged[member.key()] = member.value();
  json::value base = !framework_versions.empty() && !framework_versions.front().empty()
                         ? json::value(framework_versions.front())
                         : base_version(document);
  document["dependencies"] = std::move(merged);
  document["baseversion"] = std::move(base);
}

// ---- the dispatcher ---------------------------------------------------------------

namespace {

//! A compiler runtime to restart after the write, when one was found.
using RestartTarget = std::optional<protocol::RuntimeIdentity>;

//! The runtime check before a write that may restart: the project's compiler
//! runtime that is not stopped. Ready or failed is the target; starting,
//! stopping or unknown refuses the command before anything is written.
asio::awaitable<platform::Result<RestartTarget>> check_runtime(SettingsHost& host, std::string project_id) {
  auto access = co_await host.workspaces->workspace_for_project(project_id);
  auto const record = core::live_compiler_runtime(access.engine(), project_id);
  access.release();
  if (!record) co_return RestartTarget{};
  switch (record->phase) {
    case protocol::ResourcePhase::ready:
    case protocol::ResourcePhase::failed:
      co_return RestartTarget(record->identity);
    case protocol::ResourcePhase::stopped:
    case protocol::ResourcePhase::starting:
    case protocol::ResourcePhase::stopping:
    case protocol::ResourcePhase::unknown:
      break;
  }
  co_return platform::fail(settings_error("runtime_busy"));
}

asio::awaitable<platform::Result<void>> restart_target(SettingsHost& host, RestartTarget target) {
  if (!target) co_return platform::Result<void>{};
  platform::Result<void> restarted = platform::fail(settings_error("runtime_start_unavailable"));
  if (host.restart_compiler) restarted = co_await host.restart_compiler(*target);
  if (restarted) co_return restarted;
  // The new value is written; only the restart failed.
  co_return platform::fail(platform::Error{"settings_saved_restart_failed: " + restarted.error().code, 409, {}});
}

//! The answer of every method that answers the settings info.
asio::awaitable<platform::Result<json::value>> settings_info_answer(SettingsEnv env, CommandContext const& context,
                                                                  std::shared_ptr<CancelToken> cancel) {
  auto workspace = co_await resolve_settings_workspace(env, context.project_id);
  if (!workspace) co_return platform::fail(std::move(workspace.error()));
  auto info = co_await build_settings_info(env, std::move(*workspace), context.include_environment, context.section,
                                           true, std::move(cancel));
  co_return json::value(std::move(info));
}

json::object catalog_params(json::object const& document) {
  json::object params;
  auto const* dependencies = document.if_contains("dependencies");
  params["dependencies"] = dependencies != nullptr ? *dependencies : json::value(json::object());
  return params;
}

//! Writes `next` over `config` after the runtime check when `may_restart`,
//! restarts when the check found a target, then answers the settings info
//! (without the token when `refresh_uncancelled`).
asio::awaitable<platform::Result<json::value>> write_and_answer(SettingsEnv env, CommandContext const& context,
                                                              ProjectConfig config, json::object next,
                                                              bool may_restart, bool refresh_uncancelled) {
  RestartTarget target;
  if (may_restart) {
    auto checked = co_await check_runtime(*env.host, context.project_id);
    if (!checked) co_return platform::fail(std::move(checked.error()));
    target = std::move(*checked);
  }
  json::value document = std::move(next);
  auto written = co_await write_project_config_async(env, std::move(config), std::move(document), context.cancel);
  if (!written) co_return platform::fail(std::move(written.error()));
  auto restarted = co_await restart_target(*env.host, std::move(target));
  if (!restarted) co_return platform::fail(std::move(restarted.error()));
  std::shared_ptr<CancelToken> refresh_cancel = refresh_uncancelled ? nullptr : context.cancel;
  co_return co_await settings_info_answer(env, context, std::move(refresh_cancel));
}

asio::awaitable<platform::Result<json::value>> run_method(SettingsEnv env, CommandContext const& context,
                                                        SettingsWorkspace const& workspace, SettingsCommand command) {
  auto& host = *env.host;
  auto const main_query = [&host, &workspace](std::string_view method, json::object params) {
    return settings_desktop_call(host, workspace, method, json::value(std::move(params)));
  };
  json::object const empty;
  switch (command.method) {
    case SettingsMethod::get_match_apps:
      co_return co_await main_query("settings.matchApps", empty);
    case SettingsMethod::open_miniapp:
      co_return co_await main_query("settings.openMiniapp", empty);
    case SettingsMethod::get_match_app_versions: {
      json::object params;
      params["appId"] = command.texts[0];
      co_return co_await main_query("settings.matchVersions", std::move(params));
    }
    case SettingsMethod::get_match_app_kits: {
      json::object params;
      params["appId"] = command.texts[0];
      params["versionCode"] = command.texts[1];
      co_return co_await main_query("settings.matchKits", std::move(params));
    }
    case SettingsMethod::update_project_name: {
      json::object params;
      params["projectName"] = command.texts[0];
      auto renamed = co_await main_query("settings.rename", std::move(params));
      if (!renamed) co_return platform::fail(std::move(renamed.error()));
      co_return co_await settings_info_answer(env, context, context.cancel);
    }
    default:
      break;
  }

  auto config = co_await read_project_config_async(env, workspace.root);
  if (!config) co_return platform::fail(std::move(config.error()));
  json::object next = config->value;

  if (command.method == SettingsMethod::update_upload_source_map) {
    auto const* stored = next.if_contains("uploadSourceMap");
    if (stored != nullptr && stored->is_bool() && stored->get_bool() == command.flag) {
      co_return co_await settings_info_answer(env, context, context.cancel);
    }
    next["uploadSourceMap"] = command.flag;
    co_return co_await write_and_answer(env, context, std::move(*config), std::move(next), false, false);
  }
  if (command.method == SettingsMethod::update_watch_mode) {
    auto& options = next["compilerOptions"];
    if (!options.is_object()) options = json::object();
    auto& mode = options.get_object()["watchMode"];
    if (mode.is_string() && mode.get_string() == command.texts[0]) {
      co_return co_await settings_info_answer(env, context, context.cancel);
    }
    mode = command.texts[0];
    co_return co_await write_and_answer(env, context, std::move(*config), std::move(next), true, true);
  }

  // The rest ask Main's catalog first.
  json::object params = catalog_params(config->value);
  auto catalog = co_await main_query("settings.catalogs", std::move(params));
  if (!catalog) co_return platform::fail(std::move(catalog.error()));

  switch (command.method) {
    case SettingsMethod::switch_framework_version: {
      bool const debug = command.texts[1] == "debug";
      auto switched = switch_framework_version(next, *catalog, command.texts[0], debug);
      if (!switched) co_return platform::fail(std::move(switched.error()));
      if (next == config->value) co_return co_await settings_info_answer(env, context, context.cancel);
      co_return co_await write_and_answer(env, context, std::move(*config), std::move(next), debug, true);
    }
    case SettingsMethod::update_kit_version: {
      auto updated = update_kit_version(next, *catalog, command.texts[0], command.texts[1]);
      if (!updated) co_return platform::fail(std::move(updated.error()));
      if (next == config->value) co_return co_await settings_info_answer(env, context, context.cancel);
      co_return co_await write_and_answer(env, context, std::move(*config), std::move(next), true, true);
    }
    case SettingsMethod::compare_match_kits:
    case SettingsMethod::apply_match_kits: {
      auto target = match_target_kits(*catalog, command.kits);
      if (!target) co_return platform::fail(std::move(target.error()));
      if (command.method == SettingsMethod::compare_match_kits) {
        co_return json::value(compare_match_kits(config->value, *target, command.framework_versions));
      }
      apply_match_kits(next, *target, command.framework_versions);
      if (next == config->value) co_return co_await settings_info_answer(env, context, context.cancel);
      co_return co_await write_and_answer(env, context, std::move(*config), std::move(next), true, false);
    }
    default:
      break;
  }
  co_return platform::fail(invalid_request());
}

}  // namespace

asio::awaitable<platform::Result<json::value>> dispatch_settings_method(SettingsEnv env, CommandContext context) {
  // 1. The lock is held until the answer is built.
  auto settings = co_await load_settings_context(env, context.project_id);
  if (!settings) co_return platform::fail(std::move(settings.error()));
  // 2-3.
  if (context.cancel && context.cancel->cancelled()) co_return platform::fail(settings_error("request_cancelled"));
  auto command = parse_settings_command(context.request);
  if (!command) co_return platform::fail(std::move(command.error()));
  auto result = co_await run_method(env, context, settings->workspace, std::move(*command));
  co_return result;
}

namespace {

//! The body of a "settings.restart" operation: the dispatcher.
struct RestartBody {
  SettingsEnv env;
  CommandContext context;
  asio::awaitable<platform::Result<json::value>> operator()() const { return dispatch_settings_method(env, context); }
};

}  // namespace

asio::awaitable<platform::Result<json::value>> run_settings_command(SettingsEnv env, CommandContext context) {
  if (!is_restart_class(context.request)) co_return co_await dispatch_settings_method(env, std::move(context));
  if (context.cancel && context.cancel->cancelled()) co_return platform::fail(settings_error("request_cancelled"));
  if (!env.host->settings_operation) co_return platform::fail(settings_error("settings_restart_unavailable"));
  auto operation = env.host->settings_operation;
  auto cancel = context.cancel;
  std::string project_id = context.project_id;
  auto caller = context.caller;
  std::function<asio::awaitable<platform::Result<json::value>>()> body = RestartBody{std::move(env), std::move(context)};
  co_return co_await operation(std::move(project_id), std::move(caller), std::move(cancel), std::move(body));
}

}  // namespace workspace::host
