// The session actor's side of the accessory resource server: an Android or
// HarmonyOS app on the USB accessory link fetches the package's files with
// resource requests on the session itself. The actor keeps each request
// until the turn is over, then hands them to the server one at a time (the
// server is started at the first one), answers a refusal to the app, and
// closes the server when the link it served ends or the session stops.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "remote_debug_core/cdp_build.hpp"
#include "remote_debug_core/cdp_json.hpp"
#include "workspace/host/remote_debug/transports/accessory_resource_server.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"
#include "workspace/host/remote_debug/runtime/runtime_state.hpp"
#include "workspace/host/remote_debug/packages/secure_packages.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

//! The identity the app's resource requests must carry: the secure package
//! provider's instance, once there is one.
std::optional<json::object> accessory_provider_identity(std::shared_ptr<SecurePackageProvider> const& provider) {
  if (!provider) return std::nullopt;
  return provider->instance_identity;
}

//! The provider's instance identity, read under its lock: a package reset
//! holding it is seen whole, never half done.
asio::awaitable<std::optional<json::object>> locked_provider_identity(
    std::shared_ptr<std::shared_ptr<SecurePackageProvider>> slot) {
  auto provider = *slot;
  if (!provider) co_return std::nullopt;
  auto guard = co_await provider->instance_identity_lock.lock();
  co_return provider->instance_identity;
}

//! The lease's record of `name`, read under the file table's lock.
asio::awaitable<std::shared_ptr<PackageResource const>> locked_lease_file(std::shared_ptr<ResourceLease> lease,
                                                                          std::string name) {
  if (!lease) co_return nullptr;
  auto guard = co_await lease->files_lock.lock();
  auto const found = lease->files.find(name);
  co_return found == lease->files.end() ? nullptr : found->second;
}

//! What the server reads of the session, each time it reads it. The
//! functions hold the lease and the provider slot, never the runtime.
AccessorySessionView accessory_view(std::shared_ptr<DebugSession> const& session, SessionRuntimeOptions const& options,
                                    std::shared_ptr<std::shared_ptr<SecurePackageProvider>> provider_slot,
                                    std::shared_ptr<platform::Clock> clock) {
  AccessorySessionView view;
  auto const lease = options.lease;
  view.transport = lease ? lease->transport : options.transport;
  view.session_token = session->token.get_token();
  view.project_id = options.project_id;
  view.miniapp_id = options.miniapp_id;
  view.lease_id = lease ? lease->lease_id : std::string();
  view.identity = [provider_slot] { return locked_provider_identity(provider_slot); };
  view.file = [lease](std::string name) { return locked_lease_file(lease, std::move(name)); };
  view.clock = std::move(clock);
  view.pool = options.blocking_pool;
  return view;
}

}  // namespace

bool SessionRuntime::take_accessory_origin(json::value const& hello, std::string_view platform) {
  accessory_origin_.reset();
  // Only an app on the accessory link fetches through the session; an
  // iPhone has its HTTP forward, a LAN app the resource routes.
  auto const& lease = options_.lease;
  if (!lease || lease->transport != "usb" || platform == "ios") return true;
  auto origin = accessory_http_origin(hello);
  if (!origin) return false;
  accessory_origin_ = std::move(*origin);
  return true;
}

std::optional<json::object> SessionRuntime::current_accessory_identity() const {
  return accessory_provider_identity(*provider_slot_);
}

void SessionRuntime::queue_resource_request(rdc::CdpJson message) {
  resource_requests_.push_back(PendingResourceRequest{std::move(message), current_accessory_identity()});
}

void SessionRuntime::answer_resource_failure(rdc::CdpJson const& message, std::string const& code) {
  log("protocol.error", json::object{{"errorCode", code}, {"protocol", log_label()}});
  rdc::CdpJson const* id = message.get("id");
  if (id == nullptr || id->is_null()) return;
  rdc::SecureAction answer;
  answer.tag = rdc::SecureActionTag::to_app;
  answer.message = rdc::cdp_object(
      {{"jsonrpc", rdc::cdp_text("2.0")},
       {"id", *id},
       {"error", rdc::cdp_object({{"code", rdc::CdpJson(-32603)}, {"message", rdc::cdp_text(code)}})}});
  apply_effects(encode_engine_outputs({std::move(answer)}));
}

asio::awaitable<void> SessionRuntime::serve_resource_requests() {
  // The link the server served is gone: its streams end with it.
  if (accessory_server_ && !connection_) co_await release_accessory_streams();
  while (!resource_requests_.empty() && !stopped_) {
    auto request = std::move(resource_requests_.front());
    resource_requests_.pop_front();
    std::string failure;
    if (!accessory_server_) {
      if (!accessory_origin_) {
        failure = std::string(kUsbResourceNotReady);
      } else {
        auto started = AccessoryResourceServer::start(
            executor_, accessory_view(session_, options_, provider_slot_, clock_), *accessory_origin_,
            task_token_.get_token(), own_sender_, tasks_);
        if (started) {
          accessory_server_ = std::move(*started);
        } else {
          failure = std::move(started.error());
        }
      }
    }
    if (failure.empty()) {
      auto const as_json = json_of_cdp(request.message);
      json::object message = as_json && as_json->is_object() ? as_json->get_object() : json::object();
      auto server = accessory_server_;
      auto handling = server->handle_request(std::move(message), std::move(request.identity));
      auto outcome = co_await std::move(handling);
      if (stopped_) co_return;
      if (!outcome) {
        failure = std::move(outcome.error());
      } else if (!*outcome) {
        // A method of the resource families that the server does not know
        // is the engine's to answer.
        apply_effects(on_app_message(request.message));
        continue;
      }
    }
    if (!failure.empty()) answer_resource_failure(request.message, failure);
  }
}

asio::awaitable<void> SessionRuntime::release_accessory_streams() {
  auto server = std::exchange(accessory_server_, nullptr);
  if (!server) co_return;
  co_await server->close();
}

}  // namespace workspace::host::remote_debug
