#include "workspace/host/views/view_delivery.hpp"

#include <boost/json/object.hpp>

#include <utility>

#include "platform/json.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/views/views_host.hpp"
#include "workspace/host/common/json_members.hpp"
#include "workspace/host/clients/views.hpp"
#include "workspace/host/views/webshell.hpp"
#include "workspace/protocol/node_event.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
using protocol::ResourcePhase;

namespace {

json::value or_null(json::value const* value) { return value == nullptr ? json::value(nullptr) : *value; }

//! The view as the table holds it, while it still has this client and identity.
std::optional<ViewRecord> same_view_now(ViewsHost& host, ViewRecord const& view) {
  auto found = host.desktop_clients.view_by_id(view.view_id);
  if (!found || found->client_token != view.client_token || !(found->identity == view.identity)) return std::nullopt;
  return found;
}

//! The liveness test of a delivery the caller has not confirmed: the table
//! still holds the view as delivered, open, and its client is registered.
//! Looked at in place: this runs for every event and every view.
bool still_delivered(ViewsHost& host, ViewRecord const& view) {
  // A record found elsewhere would differ in identity or kind, so looking
  // under the view's own project and kind gives the same answer.
  auto const* found = host.desktop_clients.views().find_placed(view);
  if (found == nullptr || found->client_token != view.client_token || !(found->identity == view.identity) ||
      found->kind != view.kind || found->cancel->is_set() || view.cancel->is_set()) {
    return false;
  }
  return host.desktop_clients.resolve_client(view.client_token) != nullptr;
}

//! Whether a JSON runtime identity names another runtime than `identity`;
//! false when it is no identity at all. Plain identities are compared member
//! by member without building a record.
bool other_identity(json::value const& value, protocol::RuntimeIdentity const& identity) {
  if (auto const* object = value.if_object(); object != nullptr && object->size() == 5) {
    auto const* project = object->if_contains("projectId");
    auto const* checkout = object->if_contains("checkoutId");
    auto const* kind = object->if_contains("resourceId");
    auto const* epoch = object->if_contains("epoch");
    auto const* root = object->if_contains("canonicalRoot");
    if (project && project->is_string() && checkout && checkout->is_string() && kind && kind->is_string() && epoch &&
        (epoch->is_uint64() || (epoch->is_int64() && epoch->get_int64() >= 0)) && root && root->is_string()) {
      auto const resource = protocol::resource_kind_from_name(kind->get_string());
      if (resource) {
        auto const number = epoch->is_uint64() ? epoch->get_uint64() : static_cast<std::uint64_t>(epoch->get_int64());
        return project->get_string() != identity.project_id || checkout->get_string() != identity.checkout_id ||
               *resource != identity.resource_id || number != identity.epoch ||
               root->get_string() != identity.canonical_root;
      }
    }
  }
  auto read = protocol::read_runtime_identity(value);
  return read && !(*read == identity);
}

asio::awaitable<bool> runtime_compile_ready(std::shared_ptr<ViewsHost> host, protocol::RuntimeIdentity identity) {
  auto access = co_await host->workspaces->workspace_for_project(identity.project_id);
  auto const& runtimes = access.engine().runtimes;
  auto found = runtimes.find(protocol::execution_scope_key(identity));
  co_return found != runtimes.end() && found->second.identity == identity &&
      found->second.phase == ResourcePhase::ready && found->second.compile_status == "succeeded";
}

//! Steps 5.2-5.3: stores the readiness in the bootstrap and tells toolbar
//! and simulator views when it changed; false when the view is gone.
asio::awaitable<bool> refresh_compile_ready(std::shared_ptr<ViewsHost> host, ViewRecord view) {
  auto const ready = co_await runtime_compile_ready(host, view.identity);
  auto held = same_view_now(*host, view);
  if (!held) co_return true;
  auto const* before = member(held->bootstrap, "compileReady");
  bool const old = before != nullptr && *before == json::value(true);
  if (old == ready) co_return true;
  auto copy = held->bootstrap.is_object() ? held->bootstrap.get_object() : json::object{};
  copy["compileReady"] = ready;
  auto const attached = co_await view_is_attached(*host, view);
  if (!attached) co_return false;
  if (!view_set_bootstrap(*host, view.view_id, std::move(copy))) co_return true;
  if (view.kind == ViewKind::toolbar || view.kind == ViewKind::simulator) {
    std::string method = "workspace.onCompileReadyChange";
    json::array args{json::value(ready)};
    co_await push_toolbar_invocation(host, view, std::move(method), std::move(args));
  }
  co_return true;
}

//! Stores the webshell's current page in the bootstrap, expecting the
//! delivered revision; false when the commit was refused.
asio::awaitable<bool> commit_current_page(std::shared_ptr<ViewsHost> host, ViewRecord view, std::string webview_id) {
  auto held = same_view_now(*host, view);
  if (!held) co_return false;
  auto copy = held->bootstrap.is_object() ? held->bootstrap.get_object() : json::object{};
  copy["currentPageWebviewId"] = std::move(webview_id);
  json::value bootstrap = std::move(copy);
  auto committed = co_await commit_view_bootstrap(*host, std::move(view), std::move(bootstrap));
  co_return committed.has_value();
}

void push_view(ViewsHost& host, ViewRecord const& view, std::string_view name, json::value data) {
  (void)host.desktop_clients.push_client_event(view.client_token, "view", view.view_id, name, std::move(data));
}

bool is_handled_frontend(std::string_view method) {
  return method == "onNavigate" || method == "onLaunchBlocked" || method == "onApplyTheme" ||
         method == "onApplyEmulation" || method == "onApplyLocalization" || method == "onApplyRuntimeStartupScripts";
}

}  // namespace

asio::awaitable<bool> deliver_view_event(std::shared_ptr<ViewsHost> host, ViewRecord const& view, std::string_view name,
                                         json::value const& payload, bool already_checked) {
  // 1.
  if (already_checked) {
    auto const attached = co_await view_is_attached(*host, view);
    if (!attached) co_return false;
  } else if (!still_delivered(*host, view)) {
    co_return false;
  }
  // 2.
  auto const* runtime = member(payload, "runtime");
  if (runtime != nullptr && !runtime->is_object()) runtime = nullptr;
  // 3.
  if (name == "runtime.invalidated") {
    auto const& id = view.identity;
    if (string_value(member(payload, "projectId")) != id.project_id ||
        string_value(member(payload, "checkoutId")) != id.checkout_id ||
        string_value(member(payload, "canonicalRoot")) != id.canonical_root) {
      co_return true;
    }
  }
  // 4.
  if (runtime != nullptr) {
    auto const* identity = member(*runtime, "identity");
    auto read = identity ? protocol::read_runtime_identity(*identity) : platform::fail("missing");
    if (!read || !(*read == view.identity)) co_return true;
  }
  // 5.
  if (name == "runtime.invalidated" || (runtime != nullptr && (name == "runtime.changed" || name == "runtime.result"))) {
    auto const kept = co_await refresh_compile_ready(host, view);
    co_return kept;
  }
  // 6.
  if (name == "plugin.event" || name == "plugin.changed") {
    auto const* plugin = member(payload, "plugin");
    auto id = string_value(plugin);
    if (!id && plugin != nullptr) id = string_value(member(*plugin, "plugin"));
    auto const* identity = plugin != nullptr ? member(*plugin, "identity") : nullptr;
    if (identity == nullptr) identity = member(payload, "identity");
    if (id == protocol::kVirtualDevicePlugin && view.kind == ViewKind::simulator) {
      if (identity != nullptr) {
        auto read = protocol::read_runtime_identity(*identity);
        if (read && (read->project_id != view.identity.project_id || read->checkout_id != view.identity.checkout_id)) {
          co_return true;
        }
      }
      push_view(*host, view, "WorkspaceVirtualDevicePlugin", payload);
      if (auto const& sync = host->runtime_event_services.virtual_device_sync) {
        json::value event_payload = payload;
        co_await sync(view, std::move(event_payload));
      }
    }
    co_return true;
  }
  // 7. Written in place (no helper coroutine): it runs for every message and view.
  auto const* message = name == "runtime.message" ? member(payload, "event") : nullptr;
  if (message != nullptr && message->is_object()) {
    auto const& event = *message;
    // 7.1
    auto const* identity = member(event, "identity");
    if (identity != nullptr && other_identity(*identity, view.identity)) co_return true;
    // 7.2
    auto type = string_value(member(event, "type"));
    if (!type) type = string_value(member(event, "eventType"));
    if (!type) co_return true;
    auto const* inner = member(event, "payload");
    // 7.3
    if (*type == "webshell" && view.kind == ViewKind::simulator && inner != nullptr) {
      auto const shell_event = string_value(member(*inner, "event"));
      auto const* data = member(*inner, "data");
      auto const page = data ? string_value(member(*data, "webviewId")) : std::nullopt;
      if (shell_event == "PageShow" && page) {
        std::string webview(*page);
        auto const committed = co_await commit_current_page(host, view, std::move(webview));
        if (!committed) co_return true;
      }
      if (shell_event) push_view(*host, view, *shell_event, or_null(data));
      co_return true;
    }
    // 7.4
    if (*type != "message" || inner == nullptr) co_return true;
    auto const event_name = string_value(member(*inner, "eventName"));
    auto const* data = member(*inner, "data");
    if (!event_name || data == nullptr) co_return true;
    auto const method = string_value(member(*data, "method"));
    json::array args;
    if (auto const* list = member(*data, "args"); list != nullptr && list->is_array()) args = list->get_array();
    if (*event_name == "runtime.frontend" && view.kind == ViewKind::simulator) {
      auto const m = method.value_or("");
      if (m == "onWebshellEvent") {
        if (!args.empty() && args[0].is_string()) {
          push_view(*host, view, args[0].get_string(), args.size() > 1 ? args[1] : json::value(nullptr));
        }
      } else if (m == "onWebshellSocketMessage") {
        push_view(*host, view, "WorkspaceSocketMessage", args.empty() ? json::value(nullptr) : args[0]);
      } else if (m == "onPageShow") {
        auto const page = args.empty() ? std::nullopt : string_value(member(args[0], "webviewId"));
        if (page) {
          std::string webview(*page);
          (void)co_await commit_current_page(host, view, std::move(webview));
        }
      } else if (is_handled_frontend(m) || string_value(member(*data, "callId"))) {
        co_await handle_webshell_event(host, view, *data);
      }
      co_return true;
    }
    if (*event_name == "runtime.debug" && (view.kind == ViewKind::simulator || view.kind == ViewKind::toolbar)) {
      std::string invocation = "debug." + std::string(method.value_or(""));
      co_await push_toolbar_invocation(host, view, std::move(invocation), std::move(args));
    }
  }
  co_return true;
}

asio::awaitable<void> relay_toolbar_invocation(std::shared_ptr<ViewsHost> host, ViewRecord view, std::string method,
                                               json::array args) {
  // A built object: members in byte order, at every level.
  auto const data = platform::json::sorted(json::object{{"args", std::move(args)}, {"method", std::move(method)}});
  auto still_there = [&] {
    auto found = same_view_now(*host, view);
    return found && !found->cancel->is_set() && host->desktop_clients.resolve_client(view.client_token) != nullptr;
  };
  for (std::string_view target : {"view", "toolbar"}) {
    if (!still_there()) co_return;
    (void)host->desktop_clients.push_client_event(view.client_token, target, view.view_id, "WorkspaceToolbarEvent",
                                                  data);
  }
}

}  // namespace workspace::host
