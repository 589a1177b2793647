#include "workspace/host/settings/settings_catalog.hpp"

#include <algorithm>
#include <utility>

#include "workspace/host/settings/settings_host.hpp"
#include "workspace/host/common/json_members.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace mt = module_transport;

json::value settings_call_body(SettingsWorkspace const& workspace, std::string_view method, json::value params) {
  json::object context;
  context["canonicalRoot"] = workspace.record.canonical_root;
  context["checkoutId"] = workspace.record.checkout_id;
  context["projectId"] = workspace.record.project_id;
  json::object body;
  body["context"] = std::move(context);
  body["method"] = method;
  body["params"] = std::move(params);
  body["projectId"] = workspace.record.project_id;
  return body;
}

platform::Result<json::value> settings_call_outcome(platform::Result<mt::MainReply> reply) {
  if (!reply) {
    if (reply.error().details == mt::kTimedOutText) return platform::fail(settings_error("settings_request_timeout"));
    if (reply.error().details == mt::kTooLargeText) return platform::fail(settings_error("settings_response_too_large"));
    return platform::fail(settings_error("desktop_unavailable"));
  }
  // The bridge's own answer for a missing connection is not Main's word.
  if (mt::is_main_unavailable(*reply)) return platform::fail(settings_error("desktop_unavailable"));
  auto const* object = reply->value.if_object();
  json::value const* error = object != nullptr ? object->if_contains("error") : nullptr;
  if (reply->status < 200 || reply->status > 299 || error != nullptr) {
    if (error != nullptr && error->is_string()) return platform::fail(settings_error(std::string(error->get_string())));
    return platform::fail(settings_error("desktop_capability_failed"));
  }
  return std::move(reply->value);
}

asio::awaitable<platform::Result<json::value>> settings_desktop_call(SettingsHost& host,
                                                                     SettingsWorkspace const& workspace,
                                                                     std::string_view method, json::value params) {
  mt::MainRequest request;
  request.method = "POST";
  request.path = "/capabilities";
  request.body = settings_call_body(workspace, method, std::move(params));
  request.timeout = kSettingsCallTimeout;
  request.response_limit = kSettingsCallLimit;
  request.clock = host.clock;
  auto const bridge = host.main_bridge;
  if (!bridge) co_return platform::fail(settings_error("desktop_unavailable"));
  auto reply = co_await bridge->request_json(std::move(request));
  co_return settings_call_outcome(std::move(reply));
}

bool is_valid_version_text(std::string_view text) {
  if (text.empty() || text.size() > 128 || text.find("..") != std::string_view::npos) return false;
  // Every allowed character is visible, so a valid text is never blank.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
           c == '_' || c == '-';
  });
}

namespace {

//! The integer value of "versionStatus", if it is an integer.
std::optional<std::int64_t> version_status(json::object const& entry) {
  auto const* value = entry.if_contains("versionStatus");
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(value->get_uint64(), INT64_MAX));
  return std::nullopt;
}

}  // namespace

std::optional<ChosenVersions> choose_versions(json::array const& frameworks, json::object const& document) {
  std::vector<std::string_view> release;
  std::vector<std::string_view> debug;
  for (auto const& element : frameworks) {
    auto const* entry = element.if_object();
    if (entry == nullptr) continue;
    auto const version = string_member(*entry, "jssdkVersion");
    if (!version || !is_valid_version_text(*version)) continue;
    auto const status = version_status(*entry);
    if (status == 3) release.push_back(*version);
    if (status != 2) debug.push_back(*version);
  }
  if (release.empty() || debug.empty()) return std::nullopt;
  auto const contains = [](std::vector<std::string_view> const& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  ChosenVersions chosen;
  auto const base = string_member(document, "baseversion");
  chosen.release = std::string(base && *base != "latest" && contains(release, *base) ? *base : release.front());
  auto const own_debug = string_member(document, "debugBaseLibVersion");
  if (own_debug && *own_debug != "latest" && contains(debug, *own_debug)) {
    chosen.debug = std::string(*own_debug);
  } else if (contains(debug, chosen.release)) {
    chosen.debug = chosen.release;
  } else {
    chosen.debug = std::string(debug.front());
  }
  return chosen;
}

CatalogPlan plan_settings_catalog(json::value const& source, json::object const& document) {
  CatalogPlan plan;
  auto const* object = source.if_object();
  json::value const* frameworks = object != nullptr ? object->if_contains("frameworks") : nullptr;
  if (frameworks == nullptr || !frameworks->is_array()) {
    plan.environment = platform::fail(settings_error("invalid_catalog"));
    return plan;
  }
  auto const chosen = choose_versions(frameworks->get_array(), document);
  if (chosen) {
    auto const base = string_member(document, "baseversion");
    auto const debug = string_member(document, "debugBaseLibVersion");
    if (base != std::string_view(chosen->release) || debug != std::string_view(chosen->debug)) {
      json::object changed = document;
      changed["baseversion"] = chosen->release;
      changed["debugBaseLibVersion"] = chosen->debug;
      plan.changed_document = std::move(changed);
    }
  }
  json::value const* kits = object->if_contains("kits");
  if (kits == nullptr || !kits->is_array()) {
    plan.environment = platform::fail(settings_error("invalid_catalog"));
    return plan;
  }
  json::object const* dependencies = nullptr;
  if (auto const* value = document.if_contains("dependencies")) dependencies = value->if_object();
  json::array merged = kits->get_array();
  for (auto& element : merged) {
    auto* entry = element.if_object();
    if (entry == nullptr) continue;
    std::string_view const name = string_member(*entry, "name").value_or("");
    json::value const* current = dependencies != nullptr ? dependencies->if_contains(name) : nullptr;
    (*entry)["currentVersion"] = current != nullptr ? *current : json::value(nullptr);
  }
  json::object environment;
  environment["frameworks"] = frameworks->get_array();
  environment["kits"] = std::move(merged);
  if (chosen) {
    environment["releaseVersion"] = chosen->release;
    environment["debugVersion"] = chosen->debug;
  } else {
    auto const base = string_member(document, "baseversion");
    auto const debug = string_member(document, "debugBaseLibVersion");
    environment["releaseVersion"] = base.value_or("");
    environment["debugVersion"] = debug ? *debug : base.value_or("");
  }
  plan.environment = std::move(environment);
  return plan;
}

json::object local_environment(json::object const& document) {
  json::array kits;
  if (auto const* value = document.if_contains("dependencies"); value != nullptr && value->is_object()) {
    std::vector<std::pair<std::string_view, json::value const*>> members;
    for (auto const& member : value->get_object()) members.emplace_back(member.key(), &member.value());
    std::sort(members.begin(), members.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    for (auto const& [name, version] : members) {
      json::object kit;
      kit["currentVersion"] = *version;
      kit["name"] = name;
      kit["versions"] = json::array();
      kits.emplace_back(std::move(kit));
    }
  }
  auto const base = string_member(document, "baseversion");
  auto const debug = string_member(document, "debugBaseLibVersion");
  json::object environment;
  environment["debugVersion"] = debug ? *debug : base.value_or("");
  environment["frameworks"] = json::array();
  environment["kits"] = std::move(kits);
  environment["releaseVersion"] = base.value_or("");
  return environment;
}

json::object configuration_section(json::object const& document) {
  json::object section;
  json::value const* upload = document.if_contains("uploadSourceMap");
  section["uploadSourceMap"] = upload != nullptr ? *upload : json::value(false);
  json::value watch_mode = "development";
  if (auto const* options = document.if_contains("compilerOptions"); options != nullptr && options->is_object()) {
    if (auto const* mode = options->get_object().if_contains("watchMode")) watch_mode = *mode;
  }
  section["watchMode"] = std::move(watch_mode);
  return section;
}

asio::awaitable<CatalogResult> build_settings_catalog(SettingsEnv env, ProjectConfig config,
                                                     SettingsWorkspace workspace, bool persist,
                                                     std::shared_ptr<CancelToken> cancel) {
  json::object params;
  if (auto const* dependencies = config.value.if_contains("dependencies"); dependencies != nullptr) {
    params["dependencies"] = *dependencies;
  } else {
    params["dependencies"] = json::object();
  }
  json::value sent = std::move(params);
  auto answer = co_await settings_desktop_call(*env.host, workspace, "settings.catalogs", std::move(sent));
  CatalogResult result;
  json::value source;
  if (answer) {
    source = std::move(*answer);
  } else {
    result.error = answer.error().code;
    json::object empty;
    empty["frameworks"] = json::array();
    empty["kits"] = json::array();
    source = std::move(empty);
  }
  auto plan = plan_settings_catalog(source, config.value);
  if (plan.changed_document && persist) {
    json::value next = std::move(*plan.changed_document);
    auto written = co_await write_project_config_async(env, std::move(config), std::move(next), std::move(cancel));
    if (!written) co_return CatalogResult{std::nullopt, written.error().code};
  }
  if (!plan.environment) co_return CatalogResult{std::nullopt, plan.environment.error().code};
  result.environment = std::move(*plan.environment);
  co_return result;
}

namespace {

//! Puts `code` under `key` when there is one.
void put_error(json::object& answer, std::string_view key, std::optional<std::string> const& code) {
  if (code) answer[key] = *code;
}

//! The "basic" section: Main's "settings.info".
asio::awaitable<void> fill_basic(SettingsEnv env, SettingsWorkspace const& workspace, json::object& answer) {
  json::value params = json::object();
  auto value = co_await settings_desktop_call(*env.host, workspace, "settings.info", std::move(params));
  if (value) {
    answer["basic"] = std::move(*value);
  } else {
    answer["basic"] = nullptr;
    answer["basicError"] = value.error().code;
  }
}

//! The "environment" section from a configuration that was read.
asio::awaitable<void> fill_environment(SettingsEnv env, SettingsWorkspace const& workspace, ProjectConfig config,
                                       bool from_catalog, std::shared_ptr<CancelToken> cancel, json::object& answer) {
  if (!from_catalog) {
    answer["environment"] = local_environment(config.value);
    co_return;
  }
  auto catalog = co_await build_settings_catalog(env, std::move(config), workspace, true, std::move(cancel));
  answer["environment"] = catalog.environment ? json::value(std::move(*catalog.environment)) : json::value(nullptr);
  put_error(answer, "environmentError", catalog.error);
}

}  // namespace

asio::awaitable<json::object> build_settings_info(SettingsEnv env, SettingsWorkspace workspace,
                                                 bool include_environment, std::string section, bool from_catalog,
                                                 std::shared_ptr<CancelToken> cancel) {
  json::object answer;
  if (section == "configuration") {
    auto config = co_await read_project_config_async(env, workspace.root);
    if (config) {
      answer["configuration"] = configuration_section(config->value);
    } else {
      answer["configuration"] = nullptr;
      answer["configurationError"] = config.error().code;
    }
    co_return answer;
  }
  if (section == "basic") {
    co_await fill_basic(env, workspace, answer);
    co_return answer;
  }
  if (section == "environment") {
    auto config = co_await read_project_config_async(env, workspace.root);
    if (!config) {
      answer["environment"] = nullptr;
      answer["environmentError"] = config.error().code;
      co_return answer;
    }
    co_await fill_environment(env, workspace, std::move(*config), from_catalog, cancel, answer);
    co_return answer;
  }
  co_await fill_basic(env, workspace, answer);
  auto config = co_await read_project_config_async(env, workspace.root);
  if (!config) {
    answer["configuration"] = nullptr;
    answer["configurationError"] = config.error().code;
    if (include_environment) {
      answer["environment"] = nullptr;
      answer["environmentError"] = config.error().code;
    }
    co_return answer;
  }
  answer["configuration"] = configuration_section(config->value);
  if (include_environment) {
    co_await fill_environment(env, workspace, std::move(*config), from_catalog, cancel, answer);
  }
  co_return answer;
}

}  // namespace workspace::host
