#include "workspace/host/clients/client_routes.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "platform/net/extract.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/clients/releases.hpp"
#include "workspace/host/common/route_answers.hpp"
#include "workspace/host/clients/views.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;
namespace json = boost::json;

namespace {

net::Response flag_answer(char const* name) {
  json::object body;
  body[name] = true;
  return net::json_response(200, json::value(std::move(body)));
}

asio::awaitable<net::Response> handle_register(std::shared_ptr<HostState> host, net::Request& request) {
  // 1.
  auto body = co_await net::json_body<ClientRegistration>(request);
  if (!body) co_return net::rejection(body.error());
  // 2. Before any lock: a registration meant for another daemon.
  if (body->host_instance_id != part_of<HostCore>(*host).fixed.instance_id)
    co_return error_answer("host_instance_mismatch", 409);
  // 3. Every decision of the registry is a conflict, whatever its code.
  auto decided = co_await part_of<ClientsHost>(*host).desktop_clients.register_client(std::move(*body));
  if (!decided) co_return error_answer(decided.error().code, 409);
  // 4-5. The replaced client's resources go before the answer.
  if (decided->changed && decided->replaced) {
    co_await release_detached_resources(host, std::move(*decided->replaced));
  }
  co_return flag_answer("registered");
}

asio::awaitable<net::Response> handle_revoke(std::shared_ptr<HostState> host, net::Request& request) {
  auto body = co_await net::json_body<ClientRevocation>(request);
  if (!body) co_return net::rejection(body.error());
  if (body->host_instance_id != part_of<HostCore>(*host).fixed.instance_id)
    co_return error_answer("host_instance_mismatch", 409);
  auto revoked =
      co_await part_of<ClientsHost>(*host).desktop_clients.revoke(std::move(body->client_token), body->generation);
  if (!revoked) co_return error_answer(revoked.error().code, 409);
  co_await release_detached_resources(host, std::move(*revoked));
  co_return flag_answer("revoked");
}

asio::awaitable<net::Response> handle_events(std::shared_ptr<HostState> host, net::Request& request) {
  auto token = read_workspace_client_header(request);
  if (!token) co_return error_answer(token.error().code, token.error().status);
  net::EventStreamOptions options;
  options.keep_alive = part_of<ClientsHost>(*host).client_stream_keep_alive;
  options.keep_alive_frame = ": keepalive\n\n";
  auto executor = co_await asio::this_coro::executor;
  auto opened = part_of<ClientsHost>(*host).desktop_clients.open_event_stream(executor, *token, options);
  if (!opened) co_return error_answer(opened.error().code, opened.error().status);
  co_return std::move(*opened);
}

}  // namespace

std::vector<RouteHandler> client_route_handlers(std::shared_ptr<HostState> const& host) {
  std::weak_ptr<HostState> const weak = host;
  auto with_host = [weak](auto handle) { return host::with_host(weak, std::move(handle)); };
  return {
      {"POST", "/api/v1/desktop/clients", with_host(handle_register)},
      {"POST", "/api/v1/desktop/clients/revoke", with_host(handle_revoke)},
      {"GET", "/api/v1/client/events", with_host(handle_events)},
  };
}

}  // namespace workspace::host
