#include "workspace/host/views/virtual_device_sync.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/url.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/view_launch.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/views/views_host.hpp"
#include "workspace/host/common/json_members.hpp"
#include "workspace/host/plugins/plugin_calls.hpp"
#include "workspace/host/views/webshell.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
using protocol::ResourcePhase;

namespace {

bool is_device_of(core::RuntimeRecord const& record, protocol::RuntimeIdentity const& identity) {
  return record.plugin_id == protocol::kVirtualDevicePlugin && record.identity.project_id == identity.project_id &&
         record.identity.checkout_id == identity.checkout_id;
}

//! The device record of the view's checkout with the highest epoch
//! (the later one on equal epochs).
asio::awaitable<std::optional<core::RuntimeRecord>> newest_device(std::shared_ptr<HostState> host,
                                                                  protocol::RuntimeIdentity identity) {
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(identity.project_id);
  std::optional<core::RuntimeRecord> chosen;
  for (auto const& [key, record] : access.engine().plugin_runtimes) {
    if (!is_device_of(record, identity)) continue;
    if (!chosen || record.identity.epoch >= chosen->identity.epoch) chosen = record;
  }
  co_return chosen;
}

//! While a device is available: the chosen record still serves under the lease.
asio::awaitable<bool> still_serving(std::shared_ptr<HostState> host, protocol::RuntimeIdentity device,
                                    std::string lease) {
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(device.project_id);
  for (auto const& [key, record] : access.engine().plugin_runtimes) {
    if (record.plugin_id == protocol::kVirtualDevicePlugin && record.identity == device &&
        record.phase == ResourcePhase::ready && string_copy(member(&record.metadata, "leaseId")) == lease) {
      co_return true;
    }
  }
  co_return false;
}

//! The view as remembered: same client and identity and, when given, the revision.
bool unchanged(HostState& host, ViewRecord const& view, std::optional<std::uint64_t> revision) {
  auto now = part_of<ClientsHost>(host).desktop_clients.view_by_id(view.view_id);
  return now && now->client_token == view.client_token && now->identity == view.identity &&
         (!revision || now->revision == *revision);
}

class DeviceSync {
 public:
  DeviceSync(std::shared_ptr<HostState> host, ViewRecord view) : host_(std::move(host)), view_(std::move(view)) {}

  asio::awaitable<void> run(json::value payload) {
    auto held = part_of<ClientsHost>(*host_).desktop_clients.view_by_id(view_.view_id);
    if (!held || held->client_token != view_.client_token || !(held->identity == view_.identity)) co_return;
    view_ = *held;
    bootstrap_ = held->bootstrap.is_object() ? held->bootstrap.get_object() : json::object{};
    auto const* plugin = member(&payload, "plugin");
    if (plugin == nullptr) co_return;
    event_phase_ = string_copy(member(plugin, "phase"));
    if (!event_phase_) event_phase_ = string_copy(member(&payload, "state"));
    auto event_lease = string_copy(member(member(plugin, "metadata"), "leaseId"));
    if (!event_lease) event_lease = string_copy(member(&payload, "leaseId"));
    auto record = co_await newest_device(host_, view_.identity);
    if (!record) co_return;
    // A lease other than the record's: the event is stale.
    auto const record_lease = string_copy(member(&record->metadata, "leaseId"));
    if (event_lease && record_lease && *event_lease != *record_lease) co_return;
    auto const active = event_lease ? event_lease : record_lease;
    bool const ready = record->phase == ResourcePhase::ready && active && active == record_lease;
    if (ready && string_copy(bootstrap_.if_contains("virtualDeviceLeaseId")) == active &&
        bootstrap_.if_contains("virtualDeviceBlocked") != nullptr &&
        *bootstrap_.if_contains("virtualDeviceBlocked") == json::value(false) &&
        !(bootstrap_.if_contains("virtualDeviceSyncPending") != nullptr &&
          *bootstrap_.if_contains("virtualDeviceSyncPending") == json::value(true))) {
      co_return;
    }
    if (ready) {
      co_await available(*record, *active);
    } else {
      co_await unavailable(*record);
    }
  }

 private:
  asio::awaitable<void> available(core::RuntimeRecord const& record, std::string active) {
    json::object request;
    request["leaseId"] = active;
    request["method"] = "capabilities";
    PluginCommand call{platform::crypto::uuid_v4(), "call", json::value(std::move(request))};
    auto project_id = view_.identity.project_id;
    std::string plugin(protocol::kVirtualDevicePlugin);
    auto answer = co_await call_plugin(host_, std::move(project_id), std::move(plugin), std::move(call));
    if (!answer) co_return;
    auto const* methods = member(member(&*answer, "result"), "registeredMethods");
    if (methods == nullptr || !methods->is_array()) co_return;
    for (auto const& method : methods->get_array()) {
      if (!method.is_string()) co_return;
    }
    auto const registered = methods->get_array();
    auto const serving = co_await still_serving(host_, record.identity, active);
    if (!serving || !unchanged(*host_, view_, view_.revision)) co_return;
    auto next = bootstrap_;
    core::apply_device_available(next, active, registered);
    if (!core::requires_device(next)) {
      (void)co_await commit(std::move(next));
      co_return;
    }
    // Relaunch, checking the device and the view after every call.
    bool blocked = false;
    std::string method = "getWebshellLaunchState";
    json::array no_args;
    auto launch = co_await call_webshell(part_of<ViewsHost>(host_), view_.identity, std::move(method), no_args);
    if (!launch) co_return;
    bool const fine = co_await in_step(active);
    if (!fine) co_return;
    if (auto const* reason = member(&*launch, "launchBlockedReason"); reason != nullptr && !reason->is_null()) {
      next["launchBlockedReason"] = *reason;
      blocked = true;
    }
    auto url = string_copy(member(&*launch, "url")).value_or("");
    if (url.empty()) url = string_copy(next.if_contains("url")).value_or("");
    auto const origin = platform::url::origin(url);
    if (!origin) co_return;
    method = "getWebshellBootstrap";
    json::array url_args{json::value(url)};
    auto shell = co_await call_webshell(part_of<ViewsHost>(host_), view_.identity, std::move(method), url_args);
    if (!shell) co_return;
    bool const still = co_await in_step(active);
    if (!still) co_return;
    next["url"] = url;
    next["origin"] = *origin;
    next["bootstrap"] = std::move(*shell);
    method = "getWebshellAppConfig";
    auto config = co_await call_webshell(part_of<ViewsHost>(host_), view_.identity, std::move(method), url_args);
    if (!config) co_return;
    bool const last = co_await in_step(active);
    if (!last) co_return;
    next["appConfig"] = std::move(*config);
    auto const told = next;
    auto committed = co_await commit(std::move(next));
    if (!committed || !unchanged(*host_, view_, *committed)) co_return;
    if (blocked) {
      push("WorkspaceLaunchBlocked", told.at("launchBlockedReason"));
    } else {
      push("WorkspaceReload", told);
    }
  }

  asio::awaitable<void> unavailable(core::RuntimeRecord const& record) {
    if (!unchanged(*host_, view_, view_.revision)) co_return;
    bool const stopped = record.phase == ResourcePhase::stopping || record.phase == ResourcePhase::stopped ||
                         event_phase_ == "stopped";
    auto next = bootstrap_;
    core::apply_device_unavailable(next, stopped);
    bool const needed = core::requires_device(next);
    auto reason = needed ? next.at("launchBlockedReason") : json::value(nullptr);
    auto committed = co_await commit(std::move(next));
    if (!committed) co_return;
    if (needed) push("WorkspaceLaunchBlocked", std::move(reason));
  }

  //! The device still serves under the lease and the view has not moved.
  asio::awaitable<bool> in_step(std::string active) {
    auto const ready = co_await virtual_device_ready(part_of<ViewsHost>(host_), view_.identity, active);
    if (!ready) co_return false;
    auto view = view_;
    auto const current = co_await view_is_current(part_of<ClientsHost>(*host_), std::move(view), view_.revision);
    co_return current;
  }

  asio::awaitable<std::optional<std::uint64_t>> commit(json::object bootstrap) {
    auto view = view_;
    json::value stored = std::move(bootstrap);
    auto committed = co_await commit_view_bootstrap(part_of<ClientsHost>(*host_), std::move(view), std::move(stored));
    if (!committed) co_return std::nullopt;
    co_return *committed;
  }

  void push(std::string_view event, json::value data) {
    // A refused push (the client's limits) changes nothing.
    (void)part_of<ClientsHost>(*host_).desktop_clients.push_client_event(view_.client_token, "view", view_.view_id,
                                                                         event, std::move(data));
  }

  std::shared_ptr<HostState> host_;
  ViewRecord view_;
  json::object bootstrap_;
  std::optional<std::string> event_phase_;
};

}  // namespace

asio::awaitable<void> synchronise_virtual_device(std::shared_ptr<HostState> host, ViewRecord view,
                                                 json::value payload) {
  DeviceSync sync(std::move(host), std::move(view));
  co_await sync.run(std::move(payload));
}

asio::awaitable<void> synchronise_virtual_device_of(std::weak_ptr<HostState> host, ViewRecord view,
                                                    json::value payload) {
  auto held = host.lock();
  if (!held) co_return;
  co_await synchronise_virtual_device(std::move(held), std::move(view), std::move(payload));
}

}  // namespace workspace::host
