#include "workspace/host/compiler_routes/capability_route.hpp"

#include "module_transport/main_bridge.hpp"
#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/http_client.hpp"
#include "workspace/compiler/capabilities.hpp"
#include "workspace/host/compiler_routes/compiler_host.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
namespace mt = module_transport;

asio::awaitable<std::expected<compiler::SourceReply, std::string>> send_to_source(
    CompilerHost const& host, Source source, std::string method, std::string path, json::value body,
    std::chrono::steady_clock::duration timeout, std::size_t limit) {
  using Failed = std::unexpected<std::string>;
  if (source.kind == Source::Kind::main) {
    mt::MainRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.body = std::move(body);
    request.timeout = timeout;
    request.response_limit = limit;
    request.clock = host.clock;
    auto const bridge = host.main_bridge;
    if (!bridge) co_return Failed("no main connection");
    auto reply = co_await bridge->request_json(std::move(request));
    if (!reply) co_return Failed(reply.error().details.empty() ? reply.error().code : reply.error().details);
    // The bridge's own answer for a missing connection is no answer of Main.
    if (mt::is_main_unavailable(*reply)) co_return Failed("Main connection unavailable");
    co_return compiler::SourceReply{reply->status, std::move(reply->value)};
  }
  net::ClientRequest request;
  request.method = std::move(method);
  request.url = source.url;
  request.headers.add("authorization", "Bearer " + source.token);
  request.content_type = "application/json";
  request.body = platform::json::write(body);
  request.timeout = timeout;
  request.response_limit = limit;
  auto response = co_await net::http_request(std::move(request));
  if (!response) {
    // The client's texts name no header, so the token stays out of them.
    auto const& code = response.error().code;
    if (code == net::client_error::kTimeout) co_return Failed(std::string(mt::kTimedOutText));
    if (code == net::client_error::kResponseTooLarge) co_return Failed(std::string(mt::kTooLargeText));
    co_return Failed("capability source unreachable: " + code);
  }
  auto parsed = platform::json::parse(response->body);
  if (!parsed) co_return Failed("capability source answer is not JSON");
  co_return compiler::SourceReply{response->status, std::move(*parsed)};
}

namespace {

//! Sends through the host state, if it is still there.
struct SourceSender {
  std::weak_ptr<CompilerHost> host;
  asio::awaitable<std::expected<compiler::SourceReply, std::string>> operator()(
      json::value body, std::chrono::steady_clock::duration timeout) const {
    auto strong = host.lock();
    if (!strong) co_return std::unexpected(std::string("daemon stopping"));
    if (!strong->fixed.capability_source) co_return std::unexpected(std::string("no capability source configured"));
    auto source = *strong->fixed.capability_source;
    std::string method = "POST";
    std::string path = "/capabilities";
    co_return co_await send_to_source(*strong, std::move(source), std::move(method), std::move(path), std::move(body),
                                      timeout, kCapabilityAnswerLimit);
  }
};

asio::awaitable<net::Response> handle_capability(std::shared_ptr<CompilerHost> host, platform::BlockingPool* pool,
                                                 net::Request& request) {
  auto body = co_await net::json_body<json::value>(request);
  if (!body) co_return net::rejection(body.error());
  auto env = compiler_env(host, pool);
  host.reset();
  auto answer = co_await compiler::handle_node_capability(std::move(env), std::move(*body));
  co_return net::json_response(answer.status, answer.body);
}

}  // namespace

std::shared_ptr<compiler::CompilerEnv> compiler_env(std::shared_ptr<CompilerHost> const& host,
                                                    platform::BlockingPool* pool) {
  auto env = std::make_shared<compiler::CompilerEnv>();
  env->owner = host;
  env->workspaces = host->workspaces;
  env->root_locks = &host->project_root_locks;
  env->pool = pool;
  env->data_root = host->fixed.workspace_data_root;
  env->send = SourceSender{host};
  env->permits = host->compiler_permits;
  env->timings = host->compiler_timings;
  env->clock = host->clock;
  return env;
}

std::vector<RouteHandler> capability_route_handlers(std::shared_ptr<CompilerHost> const& host,
                                                    platform::BlockingPool& pool) {
  std::weak_ptr<CompilerHost> const weak = host;
  platform::BlockingPool* const pool_ptr = &pool;
  return {
      {"POST", "/api/v1/node/main/capabilities",
       with_host(weak,
                 [pool_ptr](std::shared_ptr<CompilerHost> strong, net::Request& request) {
                   return handle_capability(std::move(strong), pool_ptr, request);
                 })},
  };
}

}  // namespace workspace::host
