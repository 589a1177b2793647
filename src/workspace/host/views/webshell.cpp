#include "workspace/host/views/webshell.hpp"

#include <boost/json/object.hpp>

#include <utility>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/views/views_host.hpp"
#include "workspace/host/common/json_members.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
using protocol::ResourcePhase;

namespace {

bool flag(json::object const& object, std::string_view name) {
  auto const* value = object.if_contains(name);
  return value != nullptr && *value == json::value(true);
}

std::optional<std::string> text_member(json::object const& object, std::string_view name) {
  return string_copy(object.if_contains(name));
}

//! What the event asks for and the view it was delivered to.
struct FrontendEvent {
  std::string method;
  json::array args;
  json::value arg0;
  std::optional<std::string> call_id;
};

FrontendEvent read_event(json::value const& data) {
  FrontendEvent event;
  auto const* object = data.if_object();
  if (object == nullptr) return event;
  event.method = text_member(*object, "method").value_or("");
  if (auto const* args = object->if_contains("args"); args != nullptr && args->is_array()) event.args = args->get_array();
  event.arg0 = event.args.empty() ? json::value(nullptr) : event.args.front();
  event.call_id = text_member(*object, "callId");
  return event;
}

}  // namespace

std::optional<json::array> read_startup_scripts(json::value const& arg0) {
  auto const* list = arg0.if_array();
  if (list == nullptr) return std::nullopt;
  json::array out;
  for (auto const& element : *list) {
    auto const* script = element.if_object();
    if (script == nullptr) return std::nullopt;
    auto id = text_member(*script, "scriptId");
    auto source = text_member(*script, "source");
    if (!id || id->empty() || !source || source->empty()) return std::nullopt;
    if (platform::utf16_length(*source) > kMaxStartupScriptUnits) return std::nullopt;
    out.push_back(json::object{{"scriptId", *id}, {"source", *source}});
  }
  return out;
}

namespace {

struct Outcome {
  //! Empty: success.
  std::string code;
};

class EventRun {
 public:
  EventRun(std::shared_ptr<ViewsHost> host, ViewRecord view, FrontendEvent event, json::object bootstrap,
           std::uint64_t revision)
      : host_(std::move(host)),
        view_(std::move(view)),
        event_(std::move(event)),
        bootstrap_(std::move(bootstrap)),
        revision_(revision) {}

  asio::awaitable<std::string> run() {
    auto const& method = event_.method;
    if (method == "onNavigate") co_return co_await navigate();
    if (method == "onLaunchBlocked") co_return co_await launch_blocked();
    std::string member;
    if (method == "onApplyTheme") member = "theme";
    if (method == "onApplyEmulation") member = "emulation";
    if (method == "onApplyLocalization") member = "localization";
    if (!member.empty()) co_return co_await host_context(std::move(member));
    if (method == "onApplyRuntimeStartupScripts") co_return co_await apply_scripts();
    co_return std::string("unsupported_frontend_capability");
  }

 private:
  //! The view at the revision this run started from.
  ViewRecord at_revision(std::uint64_t revision) const {
    auto view = view_;
    view.revision = revision;
    return view;
  }

  asio::awaitable<bool> device_ready() {
    if (!flag(bootstrap_, "requiresVirtualDevice")) co_return true;
    if (flag(bootstrap_, "virtualDeviceBlocked")) co_return false;
    auto lease = text_member(bootstrap_, "virtualDeviceLeaseId");
    auto const ready = co_await virtual_device_ready(host_, view_.identity, std::move(lease));
    co_return ready;
  }

  asio::awaitable<bool> still_current(std::uint64_t revision) {
    auto view = at_revision(revision);
    auto const current = co_await view_is_current(*host_, std::move(view), revision);
    co_return current;
  }

  asio::awaitable<std::string> commit() {
    auto view = at_revision(revision_);
    json::value bootstrap = bootstrap_;
    auto committed = co_await commit_view_bootstrap(*host_, std::move(view), std::move(bootstrap));
    if (!committed) co_return std::string("view_state_changed");
    revision_ = *committed;
    co_return std::string();
  }

  void push(std::string_view name, json::value data) {
    (void)host_->desktop_clients.push_client_event(view_.client_token, "view", view_.view_id, name, std::move(data));
  }

  //! A webshell call of the view's runtime (a named coroutine, so that no
  //! temporary sits inside the caller's co_await).
  asio::awaitable<ApiResult<json::value>> call(std::string method, json::array args) {
    auto answer = co_await call_webshell(host_, view_.identity, std::move(method), std::move(args));
    co_return answer;
  }

  asio::awaitable<std::string> navigate() {
    if (!event_.arg0.is_string()) co_return std::string("invalid_navigation");
    std::string const url(event_.arg0.get_string());
    auto const current_url = text_member(bootstrap_, "url");
    if (!current_url) co_return std::string("bootstrap_url_missing");
    auto const target = url_origin(url);
    if (!target || target != url_origin(*current_url)) co_return std::string("invalid_simulator_navigation");
    auto ready = co_await device_ready();
    if (!ready) co_return std::string("virtual_device_plugin_unavailable");
    std::string method = "getWebshellLaunchState";
    json::array args;
    auto launch = co_await call(std::move(method), std::move(args));
    if (!launch) co_return std::string("runtime_unavailable");
    auto current = co_await still_current(revision_);
    if (!current) co_return std::string("view_state_changed");
    ready = co_await device_ready();
    if (!ready) co_return std::string("virtual_device_plugin_unavailable");
    if (auto const* state = launch->if_object(); state != nullptr && state->contains("launchBlockedReason")) {
      co_return std::string("launch_blocked");
    }
    method = "getWebshellBootstrap";
    args = json::array{json::value(url)};
    auto shell = co_await call(std::move(method), std::move(args));
    if (!shell) co_return std::string("runtime_unavailable");
    current = co_await still_current(revision_);
    if (!current) co_return std::string("view_state_changed");
    ready = co_await device_ready();
    if (!ready) co_return std::string("virtual_device_plugin_unavailable");
    method = "getWebshellAppConfig";
    args = json::array{json::value(url)};
    auto config = co_await call(std::move(method), std::move(args));
    if (!config) co_return std::string("runtime_unavailable");
    auto const attached = co_await view_is_attached(*host_, view_);
    if (!attached) co_return std::string("view_closed");
    bootstrap_["url"] = url;
    bootstrap_["bootstrap"] = std::move(*shell);
    bootstrap_["appConfig"] = std::move(*config);
    bootstrap_.erase("launchBlockedReason");
    auto failed = co_await commit();
    if (!failed.empty()) co_return failed;
    current = co_await still_current(revision_);
    if (!current) co_return std::string("view_state_changed");
    ready = co_await device_ready();
    if (!ready) co_return std::string("virtual_device_plugin_unavailable");
    push("WorkspaceReload", bootstrap_);
    co_return std::string();
  }

  asio::awaitable<std::string> launch_blocked() {
    std::string reason = "launch-blocked";
    if (flag(bootstrap_, "requiresVirtualDevice") && flag(bootstrap_, "virtualDeviceSyncPending")) {
      reason = "virtual-device-service-unavailable";
    } else if (event_.arg0.is_string()) {
      reason = std::string(event_.arg0.get_string());
    }
    bootstrap_["launchBlockedReason"] = reason;
    auto failed = co_await commit();
    if (!failed.empty()) co_return failed;
    push("WorkspaceLaunchBlocked", json::value(reason));
    co_return std::string();
  }

  asio::awaitable<std::string> host_context(std::string member) {
    auto& context = bootstrap_["hostContext"];
    // A context that is no object is replaced, so the new setting is not lost.
    if (!context.is_object()) context = json::object{};
    context.get_object()[member] = event_.arg0;
    if (member == "localization") bootstrap_["localization"] = event_.arg0;
    auto failed = co_await commit();
    if (!failed.empty()) co_return failed;
    push("WorkspaceHostContext", bootstrap_["hostContext"]);
    co_return std::string();
  }

  asio::awaitable<std::string> apply_scripts() {
    auto scripts = read_startup_scripts(event_.arg0);
    if (!scripts) co_return std::string("invalid_runtime_startup_scripts");
    bootstrap_["startupScripts"] = std::move(*scripts);
    co_return co_await commit();
  }

  std::shared_ptr<ViewsHost> host_;
  ViewRecord view_;
  FrontendEvent event_;
  json::object bootstrap_;
  std::uint64_t revision_;
};

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  // An opaque origin equals no other, not even another opaque one.
  auto origin = platform::url::origin(url);
  if (!origin || *origin == "null") return std::nullopt;
  return origin;
}

asio::awaitable<ApiResult<json::value>> invoke_webshell_method(std::shared_ptr<ViewsHost> host,
                                                               protocol::RuntimeIdentity identity, std::string method,
                                                               json::array params) {
  bool live = false;
  {
    auto access = co_await host->workspaces->workspace_for_project(identity.project_id);
    auto const& engine = access.engine();
    auto found = engine.runtimes.find(protocol::execution_scope_key(identity));
    live = found != engine.runtimes.end() && found->second.identity == identity &&
           found->second.phase == ResourcePhase::ready && !engine.stopping &&
           !engine.stopping_projects.contains(identity.project_id);
  }
  if (!live) co_return std::unexpected(protocol::error_for_code("runtime_identity_mismatch"));
  auto const& invoke = host->runtime_event_services.runtime_invoke;
  if (!invoke) co_return std::unexpected(protocol::error_for_code("node_unavailable"));
  auto request_id = platform::crypto::uuid_v4();
  auto answer = co_await invoke(std::move(identity), std::move(request_id), std::move(method), std::move(params),
                                kWebshellCallLimit);
  if (!answer) co_return std::unexpected(protocol::api_error(answer.error().code, answer.error().status));
  co_return std::move(*answer);
}

asio::awaitable<ApiResult<json::value>> call_webshell(std::shared_ptr<ViewsHost> host,
                                                      protocol::RuntimeIdentity identity, std::string method,
                                                      json::array args) {
  auto answer = co_await invoke_webshell_method(std::move(host), std::move(identity), std::move(method), std::move(args));
  if (!answer) co_return answer;
  if (auto* object = answer->if_object()) {
    if (auto const* error = object->if_contains("error"); error != nullptr && error->is_string()) {
      co_return std::unexpected(protocol::api_error(error->get_string(), 502));
    }
    if (auto* result = object->if_contains("result")) co_return std::move(*result);
  }
  co_return answer;
}

asio::awaitable<bool> virtual_device_ready(std::shared_ptr<ViewsHost> host, protocol::RuntimeIdentity identity,
                                           std::optional<std::string> lease_id) {
  if (!lease_id) co_return false;
  auto access = co_await host->workspaces->workspace_for_project(identity.project_id);
  for (auto const& [key, record] : access.engine().plugin_runtimes) {
    if (record.plugin_id != protocol::kVirtualDevicePlugin || record.identity.project_id != identity.project_id ||
        record.identity.checkout_id != identity.checkout_id || record.phase != ResourcePhase::ready) {
      continue;
    }
    auto const* metadata = record.metadata.if_object();
    if (metadata != nullptr && text_member(*metadata, "leaseId") == lease_id) co_return true;
  }
  co_return false;
}

asio::awaitable<void> handle_webshell_event(std::shared_ptr<ViewsHost> host, ViewRecord view, json::value data) {
  auto event = read_event(data);
  auto held = host->desktop_clients.view_by_id(view.view_id);
  if (!held || held->client_token != view.client_token || !(held->identity == view.identity)) co_return;
  auto const* bootstrap = held->bootstrap.if_object();
  auto call_id = event.call_id;
  EventRun run(host, *held, std::move(event), bootstrap ? *bootstrap : json::object{}, held->revision);
  auto const code = co_await run.run();
  if (!call_id) co_return;
  auto const attached = co_await view_is_attached(*host, view);
  if (!attached) co_return;
  json::object answer{{"callId", *call_id}};
  if (code.empty()) {
    answer["result"] = nullptr;
  } else {
    answer["error"] = code;
  }
  std::string resolve = "frontend.resolve";
  json::array args{json::value(std::move(answer))};
  (void)co_await call_webshell(host, view.identity, std::move(resolve), std::move(args));
}

asio::awaitable<void> push_toolbar_invocation(std::shared_ptr<ViewsHost> host, ViewRecord view, std::string method,
                                              json::array args) {
  // A built object: members in byte order, at every level.
  auto const data = platform::json::sorted(json::object{{"args", std::move(args)}, {"method", method}});
  for (std::string_view target : {"view", "toolbar"}) {
    auto const attached = co_await view_is_attached(*host, view);
    if (!attached) co_return;
    (void)host->desktop_clients.push_client_event(view.client_token, target, view.view_id, "WorkspaceToolbarEvent",
                                                  data);
  }
}

}  // namespace workspace::host
