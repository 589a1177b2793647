#include "workspace/host/channels/guest_channels.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/net/extract.hpp"
#include "platform/race.hpp"
#include "platform/url.hpp"
#include "workspace/host/channels/channels.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/channels/channels_host.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/common/route_answers.hpp"
#include "workspace/host/node/runtime_method_entries.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
using protocol::WorkspaceApiError;

namespace {

struct BridgePath {
  std::string_view path;
  std::string_view origin;
};
constexpr std::array<BridgePath, 4> kBridgePaths{{
    {"/bridge", "webshell"},
    {"/bridge/service", "service"},
    {"/bridge/widget", "widget"},
    {"/bridge/view", "view"},
}};

//! The positional argument, or null when `args` is not an array that long.
json::value const* argument(json::value const& args, std::size_t index) {
  auto const* array = args.if_array();
  if (array == nullptr || index >= array->size()) return nullptr;
  return &(*array)[index];
}

//! A channel id argument: a string of 1 to 128 bytes.
std::optional<std::string> channel_id_argument(json::value const& args) {
  auto const* id = argument(args, 0);
  if (id == nullptr || !id->is_string()) return std::nullopt;
  auto const& text = id->get_string();
  if (text.empty() || text.size() > kGuestChannelIdMax) return std::nullopt;
  return std::string(text);
}

//! Asks the runtime to close a channel that will not be handed to the guest,
//! then drops it here too: nobody is bound to it any more.
asio::awaitable<void> close_at_runtime(std::shared_ptr<HostState> host, std::string scope_key, std::string id) {
  // Named: no temporary inside the co_await expression (g++ 12).
  RuntimeMethodRequest request{platform::crypto::uuid_v4(), "channel.close", json::object{{"channelId", id}}};
  std::optional<core::OperationContext> const outside;
  auto dropped = co_await spawn_operation_scoped_task(host, outside, std::move(scope_key), std::move(request),
                                                      kGuestChannelCloseLimit);
  (void)dropped;
  part_of<ChannelsHost>(*host).channels.remove_channel(id);
}

//! What the runtime sends on the channel, as events of the guest's stream,
//! until the view goes, the runtime closes, or the channel is removed. The
//! host is held weakly: the relay does not keep the daemon alive.
asio::awaitable<void> relay_to_guest(std::weak_ptr<HostState> weak, std::string token, std::string channel_id,
                                     std::shared_ptr<Channel> channel, ChannelReceiver receiver,
                                     std::shared_ptr<platform::Latch> view_cancel) {
  auto& queue = receiver.queue();
  for (;;) {
    // The view's end wins over anything still queued: a closed view's
    // guest hears nothing more of its channels.
    if (view_cancel->is_set()) break;
    if (auto message = queue.pop()) {
      auto host = weak.lock();
      if (!host) co_return;
      if (!message->close) {
        auto pushed = part_of<ClientsHost>(*host).desktop_clients.push_client_event(
            token, "channel", channel_id, "data", json::value(json::string(std::move(message->text))));
        if (!pushed) break;
        continue;
      }
      (void)part_of<ClientsHost>(*host).desktop_clients.push_client_event(token, "channel", channel_id, "closed",
                                                                          json::object{{"closed", true}});
      break;
    }
    // Closed with nothing left: the close message did not fit the queue.
    if (channel->closed) break;
    // A close wakes the queue too, so the channel needs no wait of its own.
    auto queued = queue.wait();
    auto released = view_cancel->wait();
    (void)co_await platform::race(std::move(queued), std::move(released));
  }
  if (auto host = weak.lock()) {
    part_of<ClientsHost>(*host).desktop_clients.unbind_channel(channel_id, token);
    part_of<ChannelsHost>(*host).channels.remove_channel(channel_id);
  }
}

asio::awaitable<ApiResult<json::value>> open_channel(std::shared_ptr<HostState> host, std::string token,
                                                     json::value const& args) {
  // The caller found a registered guest, and nothing has waited since.
  auto client = part_of<ClientsHost>(*host).desktop_clients.resolve_client(token);
  auto const view_id = client ? client->registration.view_id : std::nullopt;
  if (!view_id) co_return api_refusal(403, "guest_view_required");
  client.reset();
  auto view = part_of<ClientsHost>(*host).desktop_clients.view_for_client(token, *view_id);
  if (!view) co_return api_refusal(403, "view_not_owned");
  auto refused = co_await check_view_command_target(part_of<ClientsHost>(*host), token, *view_id, view->identity);
  if (refused) co_return std::unexpected(std::move(*refused));
  auto const* url = argument(args, 0);
  if (url == nullptr || !url->is_string()) co_return api_refusal(400, "invalid_channel_url");
  auto route = read_channel_url(url->get_string());
  if (!route) co_return std::unexpected(std::move(route.error()));
  auto const scope_key = protocol::execution_scope_key(view->identity);
  json::object params{{"kind", "bridge"}, {"origin", route->origin}, {"route", route->route}};
  params["webviewId"] = route->webview_id ? json::value(*route->webview_id) : json::value(nullptr);
  RuntimeMethodRequest request{platform::crypto::uuid_v4(), "channel.open", std::move(params)};
  std::optional<core::OperationContext> const outside;
  auto answer =
      co_await spawn_operation_scoped_task(host, outside, scope_key, std::move(request), kGuestChannelOpenLimit);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::optional<std::string> opened;
  if (auto const* object = answer->if_object(); object != nullptr && !object->contains("error")) {
    auto const* result = object->if_contains("result");
    auto const* members = result != nullptr ? result->if_object() : nullptr;
    auto const* id = members != nullptr ? members->if_contains("channelId") : nullptr;
    if (id != nullptr && id->is_string() && !id->get_string().empty() &&
        id->get_string().size() <= kGuestChannelIdMax) {
      opened = std::string(id->get_string());
    }
  }
  if (!opened) co_return api_refusal(502, "channel_open_failed");
  auto const& id = *opened;
  ChannelBinding binding{token, *view_id, view->identity, id};
  bool const bound = co_await part_of<ClientsHost>(*host).desktop_clients.bind_channel(std::move(binding));
  if (!bound) {
    co_await close_at_runtime(host, scope_key, id);
    co_return api_refusal(403, "view_not_owned");
  }
  std::string_view failure;
  std::optional<ChannelReceiver> receiver;
  auto channel = part_of<ChannelsHost>(*host).channels.resolve(id, scope_key);
  if (!channel) {
    failure = "channel_not_found";
  } else if (channel->identity != view->identity) {
    failure = "runtime_identity_mismatch";
  } else {
    receiver = Channels::claim_desktop_side(*channel);
    if (!receiver) failure = "channel_peer_exists";
  }
  if (!failure.empty()) {
    part_of<ClientsHost>(*host).desktop_clients.unbind_channel(id, token);
    co_await close_at_runtime(host, scope_key, id);
    co_return api_refusal(409, failure);
  }
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 relay_to_guest(host, token, id, std::move(channel), std::move(*receiver), view->cancel),
                 asio::detached);
  co_return json::value(json::string(id));
}

asio::awaitable<ApiResult<json::value>> send_or_close(std::shared_ptr<HostState> host, std::string token,
                                                      bool send, json::value const& args) {
  auto id = channel_id_argument(args);
  if (!id) co_return api_refusal(400, "invalid_channel");
  auto binding = part_of<ClientsHost>(*host).desktop_clients.channel_binding_for_client(*id, token);
  if (!binding) co_return api_refusal(403, "channel_not_owned");
  auto refused =
      co_await check_view_command_target(part_of<ClientsHost>(*host), token, binding->view_id, binding->identity);
  if (refused) co_return std::unexpected(std::move(*refused));
  if (!send) {
    part_of<ClientsHost>(*host).desktop_clients.unbind_channel(*id, token);
    part_of<ChannelsHost>(*host).channels.remove_channel(*id);
    co_return json::value(json::object{{"closed", true}});
  }
  auto const* frame = argument(args, 1);
  if (frame == nullptr || !frame->is_string() || frame->get_string().size() > kGuestChannelFrameMax) {
    co_return api_refusal(400, "invalid_channel_frame");
  }
  auto channel = part_of<ChannelsHost>(*host).channels.resolve(*id, protocol::execution_scope_key(binding->identity));
  if (!channel) co_return api_refusal(409, "channel_not_found");
  if (channel->identity != binding->identity) co_return api_refusal(409, "runtime_identity_mismatch");
  // Sending never waits: a runtime that does not read breaks the channel.
  if (!Channels::queue_text(*channel, ChannelSide::desktop, std::string(frame->get_string()))) {
    channel->close(std::nullopt);
    co_return api_refusal(409, "channel_backpressure");
  }
  co_return json::value(json::object{{"sent", true}});
}

asio::awaitable<net::Response> handle_channel_command(std::shared_ptr<HostState> host, net::Request& request) {
  auto body = co_await net::json_body<ClientCommand>(request);
  if (!body) co_return net::rejection(body.error());
  auto token = read_workspace_client_header(request);
  if (!token) co_return error_answer(protocol::error_for_code(token.error().code));
  auto answer = co_await run_guest_channel_command(std::move(host), std::move(*token), std::move(*body));
  if (!answer) co_return error_answer(answer.error());
  co_return net::json_response(200, std::move(*answer));
}

}  // namespace

ApiResult<BridgeRoute> read_channel_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return api_refusal(400, "invalid_channel_url");
  auto const& u = *parsed;
  // The host is compared as written: no shorthand address is accepted.
  bool const form = u.scheme() == "ws" && u.has_authority() && u.encoded_host() == "127.0.0.1" && u.has_port() &&
                    u.port_number() == 1 && u.encoded_user().empty() && !u.has_password() && !u.has_fragment();
  if (!form) return api_refusal(403, "invalid_channel_route");
  auto const path = std::string_view(u.encoded_path());
  BridgePath const* row = nullptr;
  for (auto const& candidate : kBridgePaths) {
    if (candidate.path == path) row = &candidate;
  }
  if (row == nullptr) return api_refusal(403, "invalid_channel_route");
  BridgeRoute out{std::string(row->path), std::string(row->origin), std::nullopt};
  if (row->origin != "view") {
    if (u.has_query()) return api_refusal(403, "invalid_channel_route");
    return out;
  }
  auto pairs = platform::url::read_form(u.encoded_query());
  if (!pairs) return api_refusal(400, "invalid_channel_route");
  if (pairs->empty()) return out;
  if (pairs->size() != 1) return api_refusal(400, "invalid_channel_route");
  auto& [name, value] = pairs->front();
  if (name != "webviewId" || value.empty() || value.size() > kBridgeWebviewIdMax) {
    return api_refusal(400, "invalid_channel_route");
  }
  out.route += "?webviewId=" + platform::url::encode_form_value(value);
  out.webview_id = std::move(value);
  return out;
}

asio::awaitable<ApiResult<json::value>> run_guest_channel_command(std::shared_ptr<HostState> host, std::string token,
                                                                  ClientCommand command) {
  auto client = part_of<ClientsHost>(*host).desktop_clients.resolve_client(token);
  if (!client || client->is_owner()) co_return api_refusal(403, "workspace_client_role_forbidden");
  client.reset();
  auto const& op = command.op;
  if (op == "channel.open") {
    auto answer = co_await open_channel(std::move(host), std::move(token), command.args);
    co_return answer;
  }
  if (op == "channel.send" || op == "channel.close") {
    auto answer = co_await send_or_close(std::move(host), std::move(token), op == "channel.send", command.args);
    co_return answer;
  }
  co_return api_refusal(400, "channel_operation_not_allowed");
}

std::vector<RouteHandler> guest_channel_route_handlers(std::shared_ptr<HostState> const& host) {
  std::weak_ptr<HostState> weak = host;
  return {{"POST", "/api/v1/channels/commands", with_host(weak, handle_channel_command)}};
}

}  // namespace workspace::host
