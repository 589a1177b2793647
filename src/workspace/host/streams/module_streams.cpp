#include "workspace/host/streams/module_streams.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>
#include <variant>

#include "platform/net/extract.hpp"
#include "platform/race.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/streams/event_stream_route.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/streams/streams_host.hpp"
#include "workspace/host/node/node_events.hpp"
#include "workspace/host/clients/views.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;

namespace {

constexpr std::size_t kModuleStreamRoomBytes = 4 * 1024 * 1024;

asio::awaitable<void> wait_set(platform::Latch& latch) { co_await latch.wait(); }

asio::awaitable<std::optional<std::string>> open_stream(std::shared_ptr<HostState> host, std::string project_id) {
  auto opened = co_await ensure_project_event_stream(std::move(host), std::move(project_id));
  co_return opened;
}

//! Gives the subscription back however the forwarder ends.
struct ModuleStreamRelease {
  std::shared_ptr<DesktopClient> client;
  SubscriptionKey key;
  std::shared_ptr<WorkspaceStreamEntry> entry;
  ~ModuleStreamRelease() { release_client_stream(*client, key, entry); }
};

asio::awaitable<net::Response> handle_module_events(std::shared_ptr<HostState> host, net::Request& request) {
  // 1.
  std::string project_id(request.path_param("project_id").value_or(""));
  std::string module(request.path_param("module").value_or(""));
  // 2.
  if (!is_module_stream_module(module)) co_return code_response("unsupported_module", 400);
  // 3-4. Every failure to resolve is 409: the window opens again later.
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project_id);
  auto resolved = access.engine().resolve_project(project_id);
  // 5.
  auto state = access.state();
  access.release();
  if (!resolved) co_return code_response(resolved.error().code, 409);
  // 6.
  auto token = read_workspace_client_header(request);
  if (!token) co_return code_response(token.error().code, token.error().status);
  auto client = part_of<ClientsHost>(*host).desktop_clients.resolve_client(*token);
  if (!client || !client->is_owner() || client->closed) co_return code_response(kClientNotRegistered, 403);
  SubscriptionKey key{project_id, module};
  auto entry = std::make_shared<WorkspaceStreamEntry>();
  bool const subscribed = co_await subscribe_client_stream(client, key, entry);
  if (!subscribed) co_return code_response(kClientNotRegistered, 403);
  // 7.
  auto const refuse = [&](std::string_view code, unsigned status) {
    release_client_stream(*client, key, entry);
    return code_response(code, status);
  };
  if (state->cancellation.is_set()) co_return refuse("project_mutating", 409);
  if (entry->stop.is_set()) co_return refuse("subscription_replaced", 409);
  core::FrameBroadcast::Receiver receiver;
  {
    auto const table = state->module_listeners;
    auto held = table->lock.try_lock();
    if (!held) held = co_await table->lock.lock();
    receiver = core::FrameBroadcast::subscribe(table->channel(module));
  }
  auto mutating = wait_set(state->cancellation);
  auto replaced = wait_set(entry->stop);
  std::optional<std::optional<std::string>> open_end;
  auto opening = platform::result_into(open_stream(host, project_id), open_end);
  auto const raced = co_await platform::race(std::move(mutating), std::move(replaced), std::move(opening));
  if (raced == 0) co_return refuse("project_mutating", 409);
  if (raced == 1) co_return refuse("subscription_replaced", 409);
  if (auto failed = std::move(*open_end)) {
    co_return refuse(*failed, *failed == "node_unavailable" ? 503 : 502);
  }
  // 8.
  net::EventStreamOptions options;
  options.clock = part_of<StreamsHost>(*host).event_stream_clock;
  // What the connection may hold beside the channel's own room.
  options.room_frames = core::kModuleBroadcastRoom;
  options.room_bytes = kModuleStreamRoomBytes;
  auto stream = net::event_stream_response(options);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor,
      forward_module_events(host_stopping_probe(part_of<StreamsHost>(host)), std::move(state), std::move(client),
                            std::move(key), std::move(entry), std::move(receiver), std::move(stream.sender)),
      asio::detached);
  co_return std::move(stream.response);
}

}  // namespace

bool is_module_stream_module(std::string_view module) {
  return module == protocol::kVirtualDeviceModule || module == protocol::kMultilingualModule;
}

asio::awaitable<void> forward_module_events(std::function<bool()> host_stopping,
                                            std::shared_ptr<core::WorkspaceState> state,
                                            std::shared_ptr<DesktopClient> client, SubscriptionKey key,
                                            std::shared_ptr<WorkspaceStreamEntry> entry,
                                            core::FrameBroadcast::Receiver receiver, net::EventSender sender) {
  ModuleStreamRelease release{client, std::move(key), entry};
  auto const channel = receiver.channel;
  auto const ended = [&] {
    return entry->stop.is_set() || state->cancellation.is_set() || host_stopping() || !sender.is_open();
  };
  for (;;) {
    if (ended()) break;
    if (core::FrameBroadcast::lagged(receiver)) break;
    // Frames are taken from the channel only while the connection's queue
    // has room: a window that keeps up empties the channel as fast as it
    // fills, one that stops reading falls behind in the channel, not in
    // memory here.
    if (!sender.has_room()) {
      std::optional<bool> room;
      auto roomy = platform::result_into(sender.wait_room(), room);
      auto changed = channel->changed.wait();
      auto replaced = wait_set(entry->stop);
      auto mutating = wait_set(state->cancellation);
      (void)co_await platform::race(std::move(roomy), std::move(changed), std::move(replaced), std::move(mutating));
      continue;
    }
    auto next = core::FrameBroadcast::read(receiver);
    if (auto* frame = std::get_if<core::FrameBroadcast::Frame>(&next)) {
      if (!sender.send_frame(std::move(*frame))) break;
      continue;
    }
    if (std::holds_alternative<core::FrameBroadcast::Lagged>(next)) break;
    if (std::holds_alternative<core::FrameBroadcast::Closed>(next)) {
      sender.close();
      co_return;
    }
    auto changed = channel->changed.wait();
    auto replaced = wait_set(entry->stop);
    auto mutating = wait_set(state->cancellation);
    auto ended = sender.wait_ended();
    (void)co_await platform::race(std::move(changed), std::move(replaced), std::move(mutating), std::move(ended));
  }
  if (core::FrameBroadcast::lagged(receiver)) {
    // "event_stream_lagged": the window sees its connection break.
    sender.abort();
    co_return;
  }
  sender.close();
}

std::vector<RouteHandler> module_stream_route_handlers(std::shared_ptr<HostState> const& host) {
  return {
      {"GET", "/api/v1/workspaces/{project_id}/modules/{module}/events", with_host(host, handle_module_events)},
  };
}

}  // namespace workspace::host
