// Fuzz target: HTTP/1.1 requests (heads, bodies, pipelining) served in
// process by the platform server's connection loop, router, extractors and
// each daemon's guard. The first input byte picks the router: siteward's
// loopback service, crewhall's listener router, toolgate's router, or a small
// router of JSON and path extractors; the rest is what the client sent, and
// is carried to the server on one stream of a yamux session (no socket).
// Invariants: no crash, no leak, and the connection ends once the client's
// bytes end (anything still waiting then is reported as a hang by the engine).
// Limits: at most 128 KiB of request bytes; no timers run (the header and
// body time limits are off), so only byte-driven paths are reached; routes
// that the daemons have not plugged in answer 501 before reaching any store.
// fuzz-link: module_transport workspace_host agent_host mcp_host platform_net
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "agent/host/common/routes.hpp"
#include "agent/host/common/state.hpp"
#include "mcp/host/host_state.hpp"
#include "mcp/host/routes.hpp"
#include "module_transport/catalog.hpp"
#include "module_transport/yamux.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/http_connection.hpp"
#include "platform/net/router.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/daemon/routes.hpp"

namespace asio = boost::asio;
namespace net = platform::net;
namespace yamux = module_transport::yamux;

namespace {

constexpr std::string_view kAuthority = "127.0.0.1:5555";
constexpr std::string_view kToken = "fuzz-token";
constexpr std::size_t kMaxInput = 128 * 1024;

asio::awaitable<net::Response> catalog_echo(net::Request& request) {
  auto body = co_await net::json_body<module_transport::CatalogBody>(request);
  if (!body) co_return net::rejection(body.error());
  co_return net::json_response(200, *body);
}

asio::awaitable<net::Response> path_echo(net::Request& request) {
  boost::json::object out;
  for (auto const& [name, value] : request.path_params()) out[name] = value;
  co_return net::json_response(200, boost::json::value(std::move(out)));
}

struct Routers {
  std::shared_ptr<net::Router const> routers[4];

  Routers() {
    auto identity = std::make_shared<workspace::host::GuardIdentity>();
    identity->host_authority = std::string(kAuthority);
    identity->token = std::string(kToken);
    identity->runtime_token = "fuzz-runtime-token";
    routers[0] = workspace::host::build_loopback_service(identity);

    auto agent = std::make_shared<agent::host::AgentHostState>();
    agent->config.token = std::string(kToken);
    agent->listen_address = std::string(kAuthority);
    agent->endpoint = "http://" + std::string(kAuthority);
    routers[1] = std::make_shared<net::Router const>(agent::host::build_agent_router(agent));

    auto mcp = std::make_shared<mcp::host::McpHostState>();
    mcp->instance_id = "11111111-2222-4333-8444-555555555555";
    mcp->authority = std::string(kAuthority);
    mcp->token = std::string(kToken);
    routers[2] = mcp::host::build_router(mcp);

    net::Router plain;
    plain.post("/catalog", catalog_echo);
    plain.get("/items/{id}/parts/{part}", path_echo);
    plain.body_limit(4096);
    routers[3] = std::make_shared<net::Router const>(std::move(plain));
  }
};

std::string frame(yamux::FrameType type, std::uint16_t flags, std::uint32_t length, std::string_view payload = {}) {
  auto const header = yamux::encode_header({type, flags, 1, length});
  return std::string(header.data(), header.size()) + std::string(payload);
}

asio::awaitable<void> serve(std::shared_ptr<yamux::Stream> stream, std::shared_ptr<net::Router const> router,
                            std::shared_ptr<bool> done) {
  net::ConnectionContext context;
  context.peer = {"127.0.0.1", 40000, false};
  context.options.header_timeout = std::nullopt;
  co_await net::serve_http_connection(*stream, std::move(router), std::move(context));
  *done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static Routers const routers;
  if (size < 1) return 0;
  auto const& router = routers.routers[data[0] % 4];
  std::string_view const bytes(reinterpret_cast<char const*>(data) + 1, std::min(size - 1, kMaxInput));

  asio::io_context io;
  auto session = yamux::Session::create(io.get_executor(), yamux::Role::server);
  session->receive(frame(yamux::FrameType::window_update, yamux::flag::kSyn, 0));
  auto accepted = session->poll_accept();
  auto* stream = std::get_if<yamux::Stream>(&accepted);
  if (stream == nullptr) std::abort();
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(io, serve(std::make_shared<yamux::Stream>(std::move(*stream)), router, done), asio::detached);

  for (std::size_t at = 0; at < bytes.size(); at += 16384) {
    auto const piece = bytes.substr(at, 16384);
    session->receive(frame(yamux::FrameType::data, 0, static_cast<std::uint32_t>(piece.size()), piece));
    io.poll();
    (void)session->take_output();
  }
  session->receive(frame(yamux::FrameType::data, yamux::flag::kFin, 0));
  while (!*done && io.poll() > 0) (void)session->take_output();
  session->close();
  io.poll();
  return 0;
}
