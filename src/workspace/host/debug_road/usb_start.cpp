#include "workspace/host/debug_road/usb_start.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "workspace/host/common/json_members.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/debug_road/debug_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/debug_road/debug_commands.hpp"
#include "workspace/host/debug_road/debug_start.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/session/device_selection.hpp"
#include "workspace/host/remote_debug/transports/ios_pairing.hpp"
#include "workspace/host/remote_debug/transports/ios_transport.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"
#include "workspace/host/remote_debug/transports/usb_accessory_transport.hpp"
#include "workspace/host/remote_debug/transports/usb_helper_client.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace rd = remote_debug;

namespace {

//! A string member's text; empty when absent or of another type.
std::string_view usb_text_member(json::object const& object, std::string_view key) {
  return string_member(object, key).value_or(std::string_view());
}

//! The device of a debug entry: its live session's, else the one its status
//! keeps.
json::value const* entry_device(rd::RuntimeRecord const& record) {
  if (record.session && record.session->project.device && !record.session->project.device->is_null()) {
    return &*record.session->project.device;
  }
  return record.status.if_contains("device");
}

//! Step 3: another runtime that used the device and left a write of unknown
//! outcome on it; its fence's error text, or none.
std::optional<std::string> unsettled_write_on(HostState& host, protocol::RuntimeIdentity const& identity,
                                              std::string_view platform, std::optional<std::string> const& key) {
  for (auto const& record : part_of<DebugHost>(host).remote_debug.entry_snapshot()) {
    if (record->identity == identity || !record->fence->outcome_unknown()) continue;
    auto const* device = entry_device(*record);
    auto const* object = device ? device->if_object() : nullptr;
    if (!object || usb_text_member(*object, "platform") != platform) continue;
    auto const other = rd::usb_device_key(platform, usb_text_member(*object, "deviceId"));
    if (!key || !other || *other != *key) continue;
    if (auto text = record->fence->unknown_error()) return text;
    return std::string(rd::kCleanupUnconfirmed);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::pair<std::string, std::string>, std::string> usb_start_request(json::value const& options) {
  auto const* object = options.if_object();
  auto const* platform = object ? object->if_contains("platform") : nullptr;
  auto const* device = object ? object->if_contains("deviceId") : nullptr;
  bool const platform_ok =
      platform && platform->is_string() && (platform->get_string() == "usb" || platform->get_string() == "ios");
  bool const device_ok = device && device->is_string() && !device->get_string().empty() &&
                         device->get_string().size() <= kUsbDeviceIdMax;
  if (!platform_ok || !device_ok) return std::unexpected(std::string(kExplicitUsbDeviceRequired));
  return std::pair{std::string(platform->get_string()), std::string(device->get_string())};
}

std::expected<void, std::string> check_usb_inventory(json::value const& devices, std::string_view platform,
                                                     std::string_view device_id) {
  auto const* list = devices.if_array();
  if (!list) return std::unexpected(std::string(kUsbDeviceOffline));
  bool ready = false;
  for (auto const& entry : *list) {
    auto const* object = entry.if_object();
    if (!object || usb_text_member(*object, "platform") != platform || usb_text_member(*object, "deviceId") != device_id) {
      continue;
    }
    auto const state = usb_text_member(*object, "state");
    ready = platform == "ios" ? state == "device" : state == "candidate" || state == "accessory";
    if (ready) break;
  }
  if (!ready) return std::unexpected(std::string(kUsbDeviceOffline));
  // 5. Any accessory entry of the same id whose host needs a driver.
  for (auto const& entry : *list) {
    auto const* object = entry.if_object();
    if (!object || usb_text_member(*object, "deviceId") != device_id || usb_text_member(*object, "state") != "accessory") {
      continue;
    }
    auto const* host = object->if_contains("host");
    if (host && host->is_object() && usb_text_member(host->get_object(), "driverStatus") == "requires-driver") {
      return std::unexpected(std::string(kAccessoryDriverRequired));
    }
  }
  return {};
}

std::expected<void, std::string> check_usb_holders(rd::RemoteDebugControl const& control,
                                                   protocol::RuntimeIdentity const& identity,
                                                   std::string_view platform, std::string_view device_id) {
  auto const holders = rd::list_usb_device_holders(control, identity, platform, device_id);
  for (auto const& holder : holders) {
    auto const* object = holder.if_object();
    auto const* unknown = object ? object->if_contains("unknown") : nullptr;
    if (unknown && unknown->is_bool() && unknown->get_bool()) return std::unexpected(std::string(rd::kCleanupUnconfirmed));
  }
  if (!holders.empty()) return std::unexpected(std::string(kUsbDeviceBusy));
  return {};
}

asio::awaitable<std::expected<UsbSelection, std::string>> select_usb_device(std::shared_ptr<HostState> host,
                                                                           json::value options,
                                                                           protocol::RuntimeIdentity identity) {
  // 1.
  auto request = usb_start_request(options);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto [platform, device_id] = std::move(*request);
  // 2.
  auto const key = rd::usb_device_key(platform, device_id);
  // 3. Before the inventory is asked.
  if (auto unsettled = unsettled_write_on(*host, identity, platform, key)) co_return std::unexpected(*unsettled);
  // 4-5.
  auto inventory = co_await list_usb_devices(host);
  if (!inventory) co_return std::unexpected(std::move(inventory.error()));
  json::value devices;
  if (auto const* object = inventory->if_object(); object && object->contains("devices")) devices = object->at("devices");
  if (auto checked = check_usb_inventory(devices, platform, device_id); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // 6. Read afresh: entries may have come since step 3.
  if (auto held = check_usb_holders(part_of<DebugHost>(*host).remote_debug, identity, platform, device_id); !held) {
    co_return std::unexpected(std::move(held.error()));
  }
  // 7.
  auto helper = part_of<DebugHost>(*host).remote_debug.usb_helper;
  if (!helper) co_return std::unexpected(std::string(rd::kUnavailable));
  auto started = co_await helper->ensure_started(part_of<HostCore>(*host).fixed.usb_helper_path,
                                                 part_of<HostCore>(*host).shutdown.get_token());
  if (!started) co_return std::unexpected(std::move(started.error().code));
  co_return UsbSelection{std::move(platform), std::move(device_id), std::move(*started)};
}

bool is_iphone_device_id(std::string_view device_id) {
  if (device_id.empty() || device_id.size() > 128) return false;
  for (char c : device_id) {
    bool const ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

json::value usb_session_device(std::string_view platform, std::string_view device_id) {
  return json::object{{"deviceId", device_id}, {"platform", platform == "ios" ? "ios" : "usb"}};
}

namespace {

//! A fresh generation for the session's next link: one more than the
//! session's link counter, never 0 (which would read as "none").
std::uint64_t next_usb_link_generation(rd::DebugSession& session) {
  auto const next = ++session.app_connections;
  return next == 0 ? std::numeric_limits<std::uint64_t>::max() : next;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> open_usb_link(std::shared_ptr<HostState> host,
                                                               std::shared_ptr<rd::DebugSession> session,
                                                               UsbSelection selection, std::uint16_t port,
                                                               std::stop_token cancel, std::string project_id,
                                                               std::string lease_id) {
  // 4.
  session->project.device = usb_session_device(selection.platform, selection.device_id);
  // 5. The session must still be there to take a link.
  if (session->closed() || session->closing) co_return std::unexpected(std::string(rd::kDebugClosed));
  auto link = session->take_usb_link();
  if (!link) co_return std::unexpected(std::string(rd::kDebugClosed));
  std::optional<rd::IosLinkSlot> forward_requests;
  if (selection.platform == "ios") {
    if (!session->usb_http) co_return std::unexpected(std::string(kUsbHttpNotReady));
    forward_requests = session->take_ios_link();
    if (!forward_requests) co_return std::unexpected(std::string(rd::kDebugClosed));
  }
  if (selection.platform == "usb") {
    // 6.
    auto const& helper = selection.supervisor;
    if (!helper || !helper->connection || helper->connection->closed()) {
      co_return std::unexpected(std::string(rd::kHelperExited));
    }
    // 7.
    std::string device = selection.device_id;
    if (device.starts_with("aoa:")) {
      auto resolved = rd::resolve_device_selection("usb", device);
      if (!resolved) co_return std::unexpected(std::string(kInvalidAoaSelection));
      device = std::move(*resolved);
    }
    // 8-10. A refused "open" has already given its handle back.
    auto opening = rd::open_accessory(helper, std::move(device));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error().code));
    // 11. The task reports through the session's inbox and stops the link
    // (closing the handle) whichever way it ends: when the session begins to
    // close, or when the session's side of the queue goes. The session's
    // teardown waits for it in the task slot.
    rd::AccessoryLinkInputs inputs;
    inputs.recorder = session->timing;
    inputs.outbound = std::move(link->outbound);
    inputs.inbox = std::move(link->inbox);
    inputs.cancel = session->token.get_token();
    inputs.generation = next_usb_link_generation(*session);
    auto const executor = co_await asio::this_coro::executor;
    session->second_task =
        rd::accessory_link_slot(executor, rd::spawn_accessory_link_task(executor, std::move(*opened), std::move(inputs)));
    co_return std::expected<void, std::string>{};
  }
  // iPhone. 6.
  if (!is_iphone_device_id(selection.device_id)) co_return std::unexpected(std::string(kUsbInvalidDevice));
  // 7.
  if (port == 0) co_return std::unexpected(std::string(kUsbRpcPortUnavailable));
  // 8.
  auto const& debug = part_of<DebugHost>(*host);
  auto checking = rd::check_ios_pairing(debug.debug_stand_ins.usbmux_socket, selection.device_id, std::move(cancel),
                                        debug.remote_debug.clock);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // 9.
  rd::IphoneLinkStart link_start;
  link_start.device_id = selection.device_id;
  link_start.rpc_port = port;
  link_start.resource_port = port;
  link_start.link = std::move(*link);
  link_start.forward_requests = std::move(*forward_requests);
  link_start.cancel = {cancel, session->token.get_token()};
  link_start.forward = session->usb_http;
  link_start.timing = session->timing;
  link_start.project_id = std::move(project_id);
  link_start.lease_id = std::move(lease_id);
  link_start.generation = next_usb_link_generation(*session);
  link_start.usbmux_socket = part_of<DebugHost>(*host).debug_stand_ins.usbmux_socket;
  auto const executor = co_await asio::this_coro::executor;
  session->second_task = rd::spawn_iphone_link_task(executor, std::move(link_start));
  co_return std::expected<void, std::string>{};
}

}  // namespace workspace::host
