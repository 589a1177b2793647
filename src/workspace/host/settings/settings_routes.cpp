#include "workspace/host/settings/settings_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/http_client.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/core/workspace_paths.hpp"
#include "workspace/host/clients/operation_caller.hpp"
#include "workspace/host/common/route_answers.hpp"
#include "workspace/host/settings/settings_host.hpp"
#include "workspace/host/settings/settings_catalog.hpp"
#include "workspace/host/settings/settings_methods.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
namespace fsys = std::filesystem;

namespace {

constexpr std::size_t kWorkspaceJsonLimit = 4'194'304;
constexpr std::size_t kMethodNameLimit = 64;
constexpr std::size_t kArgumentLimit = 3;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::string> normalize_page(std::string_view text) {
  text = text.substr(0, std::min(text.find_first_of("?#"), text.size()));
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> app_launch_page(json::value const& app_config) {
  auto const* object = app_config.if_object();
  if (object == nullptr) return std::nullopt;
  if (auto const* entry = object->if_contains("entryPagePath"); entry != nullptr && entry->is_string()) {
    if (auto page = normalize_page(entry->get_string())) return page;
  }
  if (auto const* pages = object->if_contains("pages"); pages != nullptr && pages->is_array()) {
    auto const& list = pages->get_array();
    if (!list.empty() && list.front().is_string()) return normalize_page(list.front().get_string());
  }
  return std::nullopt;
}

std::optional<json::value> read_workspace_json(fsys::path const& root, std::string_view relative) {
  if (!core::resolve_workspace_path(root, relative, false)) return std::nullopt;
  auto bytes = platform::fs::read_regular_beneath(root, relative, kWorkspaceJsonLimit);
  if (!bytes) return std::nullopt;
  auto value = platform::json::parse(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

ProjectLaunch read_project_launch(fsys::path const& root) {
  ProjectLaunch launch;
  auto const project = read_workspace_json(root, kProjectConfigName);
  std::string folder = ".";
  if (project && project->is_object()) {
    auto const& object = project->get_object();
    if (auto const* value = object.if_contains("miniprogramRoot");
        value != nullptr && value->is_string() && !value->get_string().empty()) {
      folder = std::string(value->get_string());
    }
    auto const* mode = object.if_contains("devMode");
    launch.vekpack = mode != nullptr && mode->is_string() && mode->get_string() == "vekpack";
  }
  if (auto const app = read_workspace_json(root, folder + "/app.json")) launch.page = app_launch_page(*app);
  return launch;
}

std::optional<std::string> dev_server_config_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::http || parsed->has_userinfo()) return std::nullopt;
  auto const encoded = parsed->encoded_host();
  std::string host(encoded.data(), encoded.size());
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return std::nullopt;
  auto reference = boost::urls::parse_relative_ref("@@virtual/app-config.json");
  boost::urls::url joined;
  if (!reference || !boost::urls::resolve(*parsed, *reference, joined)) return std::nullopt;
  return std::string(joined.buffer());
}

bool compile_ready(std::optional<protocol::ResourcePhase> phase, std::optional<std::string_view> compile_status) {
  return phase == protocol::ResourcePhase::ready && compile_status == std::string_view("succeeded");
}

platform::Result<json::object> shape_settings_tool_result(json::object answer, bool after_update) {
  if (auto const* error = answer.if_contains("environmentError"); error != nullptr && !error->is_null()) {
    std::string code = error->is_string() ? std::string(error->get_string()) : std::string("invalid_environment");
    if (code == "request_cancelled") return platform::fail(settings_error(code));
    if (after_update) code = "settings_updated_refresh_failed: " + code;
    return platform::fail(settings_error(code));
  }
  auto* environment = answer.if_contains("environment");
  if (environment == nullptr || !environment->is_object()) return platform::fail(settings_error("invalid_environment"));
  return std::move(environment->get_object());
}

namespace {

constexpr std::string_view kSettingsTools[] = {
    "ide.settings.getEnvironment",
    "ide.settings.listEnvironmentLibraries",
    "ide.settings.updateReleaseBaseLibVersion",
    "ide.settings.updateDebugBaseLibVersion",
    "ide.settings.updateKitVersion",
};

}  // namespace

std::span<std::string_view const> settings_tool_names() { return kSettingsTools; }

bool is_settings_tool(std::string_view name) {
  return std::find(std::begin(kSettingsTools), std::end(kSettingsTools), name) != std::end(kSettingsTools);
}

namespace {

// ---- answers ----------------------------------------------------------------------

net::Response error_answer_of(platform::Error const& error) { return refusal_answer(error.status, error.code); }

// ---- commands in tasks of their own ---------------------------------------------------

//! Where a command's task leaves its outcome for whoever still waits.
struct CommandOutcome {
  platform::Latch done;
  std::optional<platform::Result<json::value>> result;
};

asio::awaitable<void> run_command_task(SettingsEnv env, CommandContext context, std::shared_ptr<CommandOutcome> outcome) {
  try {
    auto result = co_await run_settings_command(std::move(env), std::move(context));
    outcome->result = std::move(result);
  } catch (std::exception const&) {
    // Nothing recorded: the waiter answers "settings_operation_failed".
  }
  outcome->done.set();
}

//! Starts the command in a task that is not tied to the caller and waits for
//! it; the command still completes when the caller is dropped.
asio::awaitable<platform::Result<json::value>> run_detached_command(SettingsEnv env, CommandContext context) {
  auto outcome = std::make_shared<CommandOutcome>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_command_task(std::move(env), std::move(context), outcome), asio::detached);
  co_await outcome->done.wait();
  if (!outcome->result) co_return platform::fail(settings_error("settings_operation_failed"));
  co_return std::move(*outcome->result);
}

// ---- the settings query ------------------------------------------------------------

struct SettingsSection {
  std::string word;
};

platform::Result<SettingsSection> tag_invoke(net::query_value_tag<SettingsSection>, std::string_view text) {
  if (text == "basic" || text == "environment" || text == "configuration" || text == "launch") {
    return SettingsSection{std::string(text)};
  }
  return platform::fail("invalid_section", 400);
}

struct SettingsQuery {
  bool include_environment = true;
  std::optional<SettingsSection> section;
};

platform::Result<SettingsQuery> tag_invoke(net::query_tag<SettingsQuery>, net::QueryReader& reader) {
  SettingsQuery query;
  reader.deny_unknown({"includeEnvironment", "section"})
      .optional("includeEnvironment", query.include_environment)
      .optional("section", query.section);
  return reader.finish(std::move(query));
}

std::string project_id_of(net::Request const& request) { return std::string(request.path_param("id").value_or("")); }

// ---- GET settings and the launch page ---------------------------------------------------

struct LaunchPageJob {
  fsys::path root;
  ProjectLaunch operator()() const { return read_project_launch(root); }
};

//! The compiler's copy of the app configuration in the project's data folder.
struct DataConfigJob {
  std::optional<fsys::path> data_root;
  std::string project_id;
  std::optional<std::string> operator()() const {
    auto data = core::project_data_directory(data_root, project_id);
    if (!data) return std::nullopt;
    auto const config = read_workspace_json(*data, "dev/miniprogram/app-config.json");
    if (!config) return std::nullopt;
    return app_launch_page(*config);
  }
};

//! The development server answers on loopback at once or not at all; the
//! route's own time-out is longer, so a server that hangs gives no page
//! rather than a failed request.
constexpr auto kDevServerFetchTimeout = std::chrono::seconds(10);

//! The launch page the compiler's development server at `url` serves: its app
//! configuration's "light" "entryPagePath". Any failure gives none.
asio::awaitable<std::optional<std::string>> dev_server_launch_page(std::string url) {
  auto target = dev_server_config_url(url);
  if (!target) co_return std::nullopt;
  net::ClientRequest request;
  request.url = std::move(*target);
  request.timeout = kDevServerFetchTimeout;
  request.response_limit = kWorkspaceJsonLimit;
  // The client follows no redirect and reads no proxy setting: a 3xx is an answer, and not a page.
  auto response = co_await net::http_request(std::move(request));
  if (!response || response->status < 200 || response->status >= 300) co_return std::nullopt;
  auto value = platform::json::parse(response->body);
  if (!value || !value->is_object()) co_return std::nullopt;
  auto const* light = value->get_object().if_contains("light");
  if (light == nullptr || !light->is_object()) co_return std::nullopt;
  auto const* entry = light->get_object().if_contains("entryPagePath");
  if (entry == nullptr || !entry->is_string()) co_return std::nullopt;
  co_return normalize_page(entry->get_string());
}

//! The launch page of the project's compiled app: the result of its compiler
//! runtime that is ready and whose compilation succeeded, read from the
//! development server (`vekpack`) or the data folder's copy.
asio::awaitable<std::optional<std::string>> compiled_launch_page(SettingsEnv env, std::string project_id,
                                                                 bool vekpack) {
  std::optional<json::value> result;
  {
    auto access = co_await env.host->workspaces->workspace_for_project(project_id);
    for (auto const& [key, record] : access.engine().runtimes) {
      if (record.identity.project_id == project_id &&
          compile_ready(record.phase, std::string_view(record.compile_status))) {
        result = record.metadata;
        break;
      }
    }
  }
  if (!result) co_return std::nullopt;
  if (vekpack) {
    auto const* url = result->is_object() ? result->get_object().if_contains("url") : nullptr;
    if (url == nullptr || !url->is_string()) co_return std::nullopt;
    auto page = co_await dev_server_launch_page(std::string(url->get_string()));
    co_return page;
  }
  DataConfigJob job{env.host->fixed.workspace_data_root, std::move(project_id)};
  auto page = co_await env.pool->run(std::move(job));
  co_return page;
}

asio::awaitable<platform::Result<json::value>> launch_page(SettingsEnv env, std::string project_id) {
  auto first = co_await resolve_settings_workspace(env, project_id);
  if (!first) co_return platform::fail(std::move(first.error()));
  json::value params = json::object();
  auto answer = co_await settings_desktop_call(*env.host, *first, "settings.launchPage", std::move(params));
  if (!answer) co_return platform::fail(std::move(answer.error()));
  std::optional<std::string> page;
  if (auto const* object = answer->if_object()) {
    if (auto const* value = object->if_contains("page"); value != nullptr && value->is_string()) {
      page = normalize_page(value->get_string());
    }
  }
  if (!page) {
    LaunchPageJob job{first->root};
    auto project = co_await env.pool->run(std::move(job));
    page = std::move(project.page);
    if (!page) page = co_await compiled_launch_page(env, project_id, project.vekpack);
  }
  auto second = co_await resolve_settings_workspace(env, project_id);
  if (!second) co_return platform::fail(std::move(second.error()));
  auto const& a = first->record;
  auto const& b = second->record;
  if (a.instance_id != b.instance_id || a.project_id != b.project_id || a.checkout_id != b.checkout_id) {
    co_return platform::fail(settings_error("workspace_replaced"));
  }
  json::object body;
  body["launchPage"] = page ? json::value(*page) : json::value(nullptr);
  co_return json::value(std::move(body));
}

asio::awaitable<net::Response> handle_get_settings(SettingsEnv env, net::Request& request) {
  std::string project_id = project_id_of(request);
  auto query = net::query<SettingsQuery>(request);
  if (!query) co_return net::rejection(query.error());
  std::string const section = query->section ? query->section->word : std::string();
  if (section == "launch") {
    auto page = co_await launch_page(env, std::move(project_id));
    co_return sorted_result_answer(page);
  }
  if (section == "environment" || (section.empty() && query->include_environment)) {
    auto context = co_await load_settings_context(env, project_id);
    if (!context) co_return error_answer_of(context.error());
    auto info = co_await build_settings_info(env, context->workspace, true, section, false, nullptr);
    co_return net::sorted_json_response(200, info);
  }
  auto workspace = co_await resolve_settings_workspace(env, project_id);
  if (!workspace) co_return error_answer_of(workspace.error());
  auto info = co_await build_settings_info(env, std::move(*workspace), false, section, false, nullptr);
  co_return net::sorted_json_response(200, info);
}

asio::awaitable<net::Response> handle_get_catalog(SettingsEnv env, net::Request& request) {
  auto context = co_await load_settings_context(env, project_id_of(request));
  if (!context) co_return error_answer_of(context.error());
  json::object body;
  auto config = co_await read_project_config_async(env, context->workspace.root);
  if (!config) {
    body["environmentError"] = config.error().code;
    co_return net::sorted_json_response(200, body);
  }
  auto catalog = co_await build_settings_catalog(env, std::move(*config), context->workspace, true, nullptr);
  if (catalog.error || !catalog.environment) {
    body["environmentError"] = catalog.error.value_or("invalid_catalog");
  } else {
    body["environment"] = std::move(*catalog.environment);
  }
  co_return net::sorted_json_response(200, body);
}

// ---- POST settings --------------------------------------------------------------------

asio::awaitable<net::Response> handle_post_settings(SettingsEnv env, net::Request& request) {
  std::string project_id = project_id_of(request);
  auto query = net::query<SettingsQuery>(request);
  if (!query) co_return net::rejection(query.error());
  auto body = co_await net::json_body<SettingsRequest>(request);
  if (!body) co_return net::rejection(body.error());
  if (body->method.size() > kMethodNameLimit || body->args.size() > kArgumentLimit) {
    co_return error_answer_of(settings_error("invalid_request"));
  }
  // A window's restart-class command runs as that window's operation.
  auto caller = read_operation_caller(request, env.host->desktop_clients);
  if (!caller) co_return error_answer_of(caller.error());
  CommandContext context;
  context.project_id = std::move(project_id);
  context.request = std::move(*body);
  context.caller = std::move(*caller);
  context.cancel = std::make_shared<CancelToken>();
  context.include_environment = query->include_environment;
  context.section = query->section ? query->section->word : std::string();
  auto result = co_await run_detached_command(std::move(env), std::move(context));
  co_return sorted_result_answer(result);
}

// ---- the settings tools ------------------------------------------------------------------

asio::awaitable<platform::Result<json::value>> run_read_tool(SettingsEnv env, std::string project_id, bool persist,
                                                           std::shared_ptr<CancelToken> cancel) {
  auto context = co_await load_settings_context(env, std::move(project_id));
  if (!context) co_return platform::fail(std::move(context.error()));
  if (cancel && cancel->cancelled()) co_return platform::fail(settings_error("request_cancelled"));
  auto config = co_await read_project_config_async(env, context->workspace.root);
  if (!config) co_return platform::fail(std::move(config.error()));
  auto catalog = co_await build_settings_catalog(env, std::move(*config), context->workspace, persist, cancel);
  json::object answer;
  answer["environment"] = catalog.environment ? json::value(std::move(*catalog.environment)) : json::value(nullptr);
  answer["environmentError"] = catalog.error ? json::value(*catalog.error) : json::value(nullptr);
  auto shaped = shape_settings_tool_result(std::move(answer), false);
  if (!shaped) co_return platform::fail(std::move(shaped.error()));
  co_return json::value(std::move(*shaped));
}

asio::awaitable<platform::Result<json::value>> run_update_tool(SettingsEnv env, std::string project_id,
                                                             std::string_view name, json::value const& arguments,
                                                             std::shared_ptr<CancelToken> cancel) {
  json::object const empty;
  json::object const& members = arguments.is_object() ? arguments.get_object() : empty;
  auto const* version = members.if_contains("version");
  if (version == nullptr || !version->is_string()) co_return platform::fail(settings_error("invalid_request"));
  SettingsRequest request;
  if (name == "ide.settings.updateKitVersion") {
    auto const* kit = members.if_contains("name");
    if (kit == nullptr || !kit->is_string() || kit->get_string().empty()) {
      co_return platform::fail(settings_error("invalid_request"));
    }
    request.method = "updateKitVersion";
    request.args = json::array{*kit, *version};
  } else {
    if (version->get_string().empty()) co_return platform::fail(settings_error("invalid_request"));
    request.method = "switchFrameworkVersion";
    request.args = json::array{*version, name == "ide.settings.updateReleaseBaseLibVersion" ? "release" : "debug"};
  }
  CommandContext context;
  context.project_id = std::move(project_id);
  context.request = std::move(request);
  context.cancel = std::move(cancel);
  context.include_environment = true;
  context.section = "environment";
  auto result = co_await run_detached_command(std::move(env), std::move(context));
  if (!result) co_return platform::fail(std::move(result.error()));
  if (auto const* object = result->if_object()) {
    if (auto const* accepted = object->if_contains("accepted"); accepted != nullptr && *accepted == json::value(false)) {
      co_return std::move(*result);
    }
  }
  if (!result->is_object()) co_return platform::fail(settings_error("invalid_environment"));
  auto shaped = shape_settings_tool_result(std::move(result->get_object()), true);
  if (!shaped) co_return platform::fail(std::move(shaped.error()));
  co_return json::value(std::move(*shaped));
}

}  // namespace

asio::awaitable<platform::Result<json::value>> run_settings_tool(SettingsEnv env, std::string project_id,
                                                               std::string name, json::value arguments,
                                                               std::shared_ptr<CancelToken> cancel) {
  if (!is_settings_tool(name)) co_return platform::fail(settings_error("unsupported_tool"));
  if (name == "ide.settings.getEnvironment" || name == "ide.settings.listEnvironmentLibraries") {
    bool const persist = name == "ide.settings.getEnvironment";
    auto read = co_await run_read_tool(std::move(env), std::move(project_id), persist, std::move(cancel));
    co_return read;
  }
  auto updated = co_await run_update_tool(std::move(env), std::move(project_id), name, arguments, std::move(cancel));
  co_return updated;
}

std::vector<RouteHandler> settings_route_handlers(std::shared_ptr<SettingsHost> const& host,
                                                  platform::BlockingPool& pool) {
  std::weak_ptr<SettingsHost> const weak = host;
  platform::BlockingPool* const pool_ptr = &pool;
  auto with_env = [weak, pool_ptr](auto handle) {
    return with_host(weak, [pool_ptr, handle](std::shared_ptr<SettingsHost> strong, net::Request& request) {
      return handle(SettingsEnv{std::move(strong), pool_ptr}, request);
    });
  };
  return {
      {"GET", "/api/v1/workspaces/{id}/settings", with_env(handle_get_settings)},
      {"POST", "/api/v1/workspaces/{id}/settings", with_env(handle_post_settings)},
      {"GET", "/api/v1/workspaces/{id}/settings/catalog", with_env(handle_get_catalog)},
  };
}

}  // namespace workspace::host
