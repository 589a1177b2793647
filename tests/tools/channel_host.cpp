// The workspace daemon as it starts (bootstrap line, ready line, every
// route), plus one loopback test route that runs a runtime method the way
// the resource and view commands will: POST /test/runtime-method with
// {"scopeKey", "requestId", "method", "args", "limitSeconds"?} runs the
// runtime command path against the runtime under the scope key and answers
// its value with 200, or its error as the daemon's error body and status.
#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "workspace/host/daemon.hpp"
#include "workspace/host/host.hpp"
#include "workspace/host/runtime_methods.hpp"
#include "workspace/host/workspace_routes.hpp"
#include "workspace/protocol/errors.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
using workspace::host::HostState;

net::Response invalid(std::string text) { return net::Response::text(422, std::move(text)); }

asio::awaitable<net::Response> runtime_method(std::shared_ptr<HostState> host, net::Request& request) {
  auto body = co_await request.read_body();
  if (!body) co_return invalid("unreadable body");
  auto parsed = platform::json::parse(*body);
  if (!parsed || !parsed->is_object()) co_return invalid("body must be a JSON object");
  auto const& object = parsed->get_object();
  auto text = [&](char const* name) -> std::optional<std::string> {
    auto const* found = object.if_contains(name);
    if (!found || !found->is_string()) return std::nullopt;
    return std::string(found->get_string());
  };
  auto key = text("scopeKey");
  auto id = text("requestId");
  auto method = text("method");
  auto const* args = object.if_contains("args");
  if (!key || !id || !method || !args) co_return invalid("scopeKey, requestId, method and args are required");
  std::chrono::seconds limit{20};
  if (auto const* given = object.if_contains("limitSeconds"); given && given->is_int64() && given->get_int64() > 0) {
    limit = std::chrono::seconds(given->get_int64());
  }
  workspace::host::RuntimeMethodRequest call{std::move(*id), std::move(*method), *args};
  auto answer = co_await workspace::host::run_workspace_channel_command(std::move(*key), std::move(call), limit, host);
  if (!answer) co_return net::json_response(answer.error().status, workspace::protocol::error_body(answer.error()));
  co_return net::json_response(200, *answer);
}

std::vector<workspace::host::RouteHandler> test_routes(std::shared_ptr<HostState> const& host) {
  using workspace::host::with_host;
  std::weak_ptr<HostState> weak = host;
  return {{"POST", "/test/runtime-method", with_host(weak, runtime_method)}};
}

}  // namespace

int main() { return workspace::host::run_siteward(test_routes); }
