#include "workspace/host/toolbars/toolbar_release.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <utility>

#include "platform/url.hpp"
#include "platform/utf8.hpp"
#include "workspace/host/clients/host_parts.hpp"
#include "workspace/host/clients/views.hpp"
#include "workspace/host/common/json_members.hpp"
#include "workspace/host/toolbars/toolbar_preview.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

asio::awaitable<std::optional<protocol::WorkspaceApiError>> call_view_check(ToolbarCall const& call) {
  auto refused =
      co_await check_view_command_target(clients_part(*call.host), call.client_token, call.view_id, call.identity);
  co_return refused;
}

//! A request to Main about the call's project: [identity, ...rest].
asio::awaitable<ApiResult<json::value>> main_request(ToolbarCall const& call, std::string op, json::array rest) {
  json::array args{json::value(toolbar_identity_json(call.identity))};
  for (auto& item : rest) args.push_back(std::move(item));
  auto answer = co_await request_main_view(clients_part(*call.host), std::move(args), call.client_token, std::move(op),
                                           call.scope.cancellation);
  co_return answer;
}

//! A non-negative integer member, if it is one.
std::optional<std::uint64_t> count_member(json::object const* object, std::string_view name) {
  auto const* member = object != nullptr ? object->if_contains(name) : nullptr;
  if (member == nullptr) return std::nullopt;
  if (member->is_uint64()) return member->get_uint64();
  if (member->is_int64() && member->get_int64() >= 0) return static_cast<std::uint64_t>(member->get_int64());
  return std::nullopt;
}

asio::awaitable<ApiResult<json::value>> check_release_version(ToolbarCall const& call, json::value version) {
  std::string op = "tool.release.checkVersion";
  json::array rest{std::move(version)};
  auto reply = co_await main_request(call, std::move(op), std::move(rest));
  if (!reply) co_return reply;
  if (auto refused = co_await call_view_check(call)) co_return std::unexpected(std::move(*refused));
  co_return version_check_answer(*reply);
}

asio::awaitable<ApiResult<json::value>> release_context(ToolbarCall const& call) {
  if (auto refused = co_await call_view_check(call)) co_return std::unexpected(std::move(*refused));
  std::string op = "tool.project";
  json::array info_rest{json::value("getInfo"), json::value(json::array())};
  auto info = co_await main_request(call, op, std::move(info_rest));
  if (!info) co_return info;
  json::array env_rest{json::value("getPluginRuntimeEnvironment"), json::value(json::array())};
  auto environment = co_await main_request(call, op, std::move(env_rest));
  if (!environment) co_return environment;
  if (auto refused = co_await call_view_check(call)) co_return std::unexpected(std::move(*refused));
  co_return release_context_answer(*info, *environment);
}

asio::awaitable<ApiResult<json::value>> release_versions(ToolbarCall const& call) {
  std::string op = "tool.release.versions";
  json::array const rest;
  auto reply = co_await main_request(call, std::move(op), rest);
  json::value taken;
  if (!reply) {
    // Main without release versions: both "0.0.0".
    if (reply.error().code != kMainViewRequestFailed) co_return reply;
    taken = json::object{{"dev", json::array()}, {"prod", json::array()}};
  } else {
    taken = std::move(*reply);
  }
  if (auto refused = co_await call_view_check(call)) co_return std::unexpected(std::move(*refused));
  json::object out;
  out["devVersion"] = pick_release_version(taken, "dev");
  out["prodVersion"] = pick_release_version(taken, "prod");
  co_return json::value(std::move(out));
}

asio::awaitable<ApiResult<json::value>> open_at_main(ToolbarCall const& call, std::string_view which) {
  std::string op = "tool.open";
  json::array rest{json::value(which)};
  auto answer = co_await main_request(call, std::move(op), std::move(rest));
  if (!answer) co_return answer;
  if (auto refused = co_await call_view_check(call)) co_return std::unexpected(std::move(*refused));
  co_return answer;
}

asio::awaitable<ApiResult<json::value>> start_job(ToolbarCall const& call, std::string name, json::object payload) {
  ToolbarJobRequest request;
  request.host = call.host;
  request.owner = call.owner;
  request.payload = std::move(payload);
  request.client_token = call.client_token;
  request.view_id = call.view_id;
  request.identity = call.identity;
  request.name = std::move(name);
  request.scope = call.scope;
  auto answer = co_await run_toolbar_job_operation(std::move(request));
  co_return answer;
}

ApiResult<void> emit_release(ToolbarJobRun const& run, std::string_view method, json::value payload) {
  return emit_toolbar_event(host_parts(*run.host).clients, run.client_token, run.view_id, method, std::move(payload));
}

}  // namespace

bool valid_release_version(std::string_view text) {
  if (text.size() > 64) return false;
  int parts = 0;
  while (true) {
    auto const dot = text.find('.');
    auto const part = text.substr(0, dot);
    if (part.empty()) return false;
    for (char const c : part) {
      if (c < '0' || c > '9') return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 3;
}

std::optional<std::string_view> release_argument_refusal(std::string_view method, json::array const& args) {
  if (method == "preview.getPreviewCode") {
    if (args.size() != 1 || !args[0].is_bool()) return "invalid_preview_arguments";
    return std::nullopt;
  }
  if (method == "release.checkVersion") {
    if (args.size() != 1) return "invalid_toolbar_arguments";
    if (!args[0].is_string() || !valid_release_version(args[0].get_string())) return "invalid_release_version";
    return std::nullopt;
  }
  if (method == "release.release") {
    if (args.size() != 2) return "invalid_toolbar_arguments";
    if (!args[0].is_string() || !valid_release_version(args[0].get_string())) return "invalid_release_version";
    if (!args[1].is_string() || platform::utf16_length(args[1].get_string()) > kReleaseDescriptionLimit) {
      return "invalid_release_description";
    }
    return std::nullopt;
  }
  if (!args.empty()) return "invalid_toolbar_arguments";
  return std::nullopt;
}

json::value version_check_answer(json::value const& reply) {
  auto const* object = reply.if_object();
  auto const version_type = count_member(object, "versionType");
  auto const experience = count_member(object, "experienceState");
  bool allow = true;
  std::string_view message;
  if (version_type == 2u || version_type == 3u) {
    allow = false;
    message = "已存在审核中或正式版本，不允许再次提交";
  } else if (version_type == 1u) {
    message = experience == 1u ? "该版本已被选为体验版，本次上传将会覆盖体验版，是否继续？"
                               : "已存在开发版本，本次提交将会覆盖现有版本，是否继续？";
  }
  // A fixed record: its members in this order.
  json::object out;
  out["needShowDialog"] = version_type.has_value();
  out["allowUpload"] = allow;
  out["dialogMsg"] = message;
  return json::value(std::move(out));
}

std::string pick_release_version(json::value const& reply, std::string_view name) {
  auto const* object = reply.if_object();
  auto const* list = object != nullptr ? object->if_contains(name) : nullptr;
  if (list == nullptr || !list->is_array()) return "0.0.0";
  for (auto const& element : list->get_array()) {
    auto const* entry = element.if_object();
    auto const* code = entry != nullptr ? entry->if_contains("versionCode") : nullptr;
    if (code == nullptr || !code->is_string()) continue;
    std::string_view const text = code->get_string();
    if (text == kPreviewVersion || !valid_release_version(text)) continue;
    return std::string(text);
  }
  return "0.0.0";
}

ApiResult<json::value> release_context_answer(json::value const& info, json::value const& environment) {
  auto const* env = environment.if_object();
  auto const* quz = env != nullptr ? env->if_contains("QUZ_TYPE") : nullptr;
  if (quz == nullptr || !quz->is_string()) return api_refusal("RELEASE_IDE_TYPE_UNAVAILABLE");
  bool const inner = quz->get_string() == "inner";
  auto const* project = info.if_object();
  auto const* id = project != nullptr ? project->if_contains("projectId") : nullptr;
  if (id == nullptr || !id->is_string() || id->get_string().empty()) return api_refusal("MINIAPP_ID_MISSING");
  // A fixed record: its members in this order.
  json::object out;
  out["ideType"] = inner ? "inner" : "outside";
  out["releaseFlow"] = inner ? "internal-portal" : "external-upload";
  out["requiresCompileReady"] = !inner;
  out["requiresVersion"] = !inner;
  out["requiresDescription"] = !inner;
  if (inner) {
    auto const encoded = platform::url::encode_uri_component(id->get_string());
    auto const* type = project->if_contains("type");
    bool const panel = type != nullptr && type->is_string() && type->get_string() == "panel-app";
    std::string url(kInternalPortalBase);
    url += panel ? "/search?miniprogramId=" + encoded : "/miniInfo?miniProgramId=" + encoded + "&tab=ui-package";
    out["internalPortalUrl"] = url;
  }
  return json::value(std::move(out));
}

asio::awaitable<ApiResult<json::value>> run_release_command(ToolbarCall call) {
  std::string_view const method = call.method;
  if (auto const refusal = release_argument_refusal(method, call.args)) co_return api_refusal(*refusal);
  if (method == "release.getContext") {
    auto answer = co_await release_context(call);
    co_return answer;
  }
  if (method == "release.getVersions") {
    auto answer = co_await release_versions(call);
    co_return answer;
  }
  if (method == "release.checkVersion") {
    json::value version = call.args[0];
    auto answer = co_await check_release_version(call, std::move(version));
    co_return answer;
  }
  if (method == "release.openInternal" || method == "release.openPlatform") {
    std::string_view const which = method == "release.openInternal" ? "internal" : "platform";
    auto answer = co_await open_at_main(call, which);
    co_return answer;
  }
  if (method == "preview.getPreviewCode") {
    std::string name = "preview";
    json::object payload{{"force", call.args[0].get_bool()}};
    auto answer = co_await start_job(call, std::move(name), std::move(payload));
    co_return answer;
  }
  // "release.release": a version the platform refuses starts no job.
  json::value version = call.args[0];
  auto checked = co_await check_release_version(call, std::move(version));
  if (!checked) co_return checked;
  auto const* allow = checked->as_object().if_contains("allowUpload");
  if (allow == nullptr || !allow->is_bool() || !allow->get_bool()) co_return api_refusal("release_version_not_allowed");
  std::string name = "release";
  json::object payload{{"version", call.args[0]}, {"description", call.args[1]}};
  auto answer = co_await start_job(call, std::move(name), std::move(payload));
  co_return answer;
}

asio::awaitable<ApiResult<json::value>> run_release(ToolbarJobRun run) {
  auto const& token = run.job->cancel;
  // 1.
  if (auto sent = emit_release(run, "release.onProgress", progress_payload(10, "构建中")); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  // 2.
  auto started_at = co_await run_toolbar_build(run, true);
  if (!started_at) co_return std::unexpected(std::move(started_at.error()));
  // 3.
  if (auto sent = emit_release(run, "release.onProgress", progress_payload(60, "上传中")); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  // 4-5. The answer may have changed during the build.
  json::value const version = member_or_null(run.payload, "version");
  json::value const description = member_or_null(run.payload, "description");
  ToolbarCall call;
  call.host = run.host;
  call.client_token = run.client_token;
  call.view_id = run.view_id;
  call.identity = run.identity;
  json::value checked_version = version;
  auto checked = co_await check_release_version(call, std::move(checked_version));
  if (!checked) co_return checked;
  auto const* allow = checked->as_object().if_contains("allowUpload");
  if (allow == nullptr || !allow->is_bool() || !allow->get_bool()) co_return api_refusal("release_version_not_allowed");
  // 6.
  if (token.is_cancelled()) co_return api_refusal("request_cancelled");
  // 7.
  json::object details{{"startedAt", *started_at}, {"version", version}, {"description", description}};
  auto receipt = co_await upload_production(run, std::move(details));
  if (!receipt) co_return receipt;
  // 8.
  if (token.is_cancelled()) {
    co_return json::value(json::object{{"cancelledAfterUpload", true}, {"uploadReceipt", std::move(*receipt)}});
  }
  // 9.
  if (auto refused =
          co_await check_view_command_target(clients_part(*run.host), run.client_token, run.view_id, run.identity)) {
    co_return std::unexpected(std::move(*refused));
  }
  // 10.
  if (auto sent = emit_release(run, "release.onProgress", progress_payload(100, "云端同步完成")); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  json::value uploaded(json::object{{"error", ""}, {"status", true}});
  if (auto sent = emit_release(run, "release.onUploaded", std::move(uploaded)); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  // 11.
  co_return receipt;
}

asio::awaitable<ApiResult<json::value>> toolbar_production(ToolbarJobRun run) {
  if (run.name == "preview") {
    auto answer = co_await run_preview(std::move(run));
    co_return answer;
  }
  auto answer = co_await run_release(std::move(run));
  co_return answer;
}

}  // namespace workspace::host
