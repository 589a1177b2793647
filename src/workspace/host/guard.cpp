#include "workspace/host/guard.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/error_json.hpp"
#include "platform/json.hpp"
#include "platform/net/extract.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;

namespace {

constexpr std::string_view kBearer = "Bearer ";

std::vector<std::string_view> split_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(path.substr(start));
      return pieces;
    }
    pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

bool bearer_matches(std::string_view authorization, std::string_view token) {
  if (authorization.size() != kBearer.size() + token.size()) return false;
  // Both parts are compared in full so the time does not tell where they differ.
  bool prefix = platform::crypto::constant_time_equal(authorization.substr(0, kBearer.size()), kBearer);
  bool rest = platform::crypto::constant_time_equal(authorization.substr(kBearer.size()), token);
  return prefix && rest;
}

bool member_is(boost::json::object const* object, std::string_view key, std::string_view expected) {
  if (object == nullptr) return false;
  auto const* value = object->if_contains(key);
  return value != nullptr && value->is_string() && value->get_string() == expected;
}

boost::json::object const* object_at(boost::json::object const* object, std::string_view key) {
  if (object == nullptr) return nullptr;
  auto const* value = object->if_contains(key);
  return value == nullptr ? nullptr : value->if_object();
}

//! The resource and plugin command paths whose "call" may carry a file save.
bool is_command_call_path(std::string_view path) {
  constexpr std::string_view kProjects = "/api/v1/projects/";
  constexpr std::string_view kWorkspaces = "/api/v1/workspaces/";
  if (path.starts_with(kProjects)) {
    auto pieces = split_pieces(path.substr(kProjects.size()));
    return pieces.size() == 4 && !pieces[0].empty() && pieces[1] == "resources" &&
           (pieces[2] == "virtualDevice" || pieces[2] == "language") && pieces[3] == "commands";
  }
  if (path.starts_with(kWorkspaces)) {
    auto pieces = split_pieces(path.substr(kWorkspaces.size()));
    return pieces.size() == 4 && !pieces[0].empty() && pieces[1] == "plugins" && !pieces[2].empty() &&
           pieces[3] == "commands";
  }
  return false;
}

net::Response refusal(unsigned status, std::string_view code) {
  return net::json_response(status, platform::workspace_error_body(code));
}

std::chrono::steady_clock::duration real_time(std::chrono::seconds limit) { return limit; }

//! The body read raced with its timer: the body, a refusal, or nothing when
//! the request is no POST.
asio::awaitable<std::optional<net::Response>> buffer_post_body(net::Request& request,
                                                               std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto raced = co_await (request.read_body() || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return refusal(408, "request_timeout");
  // Too long, or the peer failed to send it: both are 413 here.
  if (!std::get<0>(raced)) co_return refusal(413, "body_too_large");
  co_return std::nullopt;
}

asio::awaitable<net::Response> run_timed(net::Request& request, net::Next const& next,
                                         std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (next(request) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return refusal(408, "request_timeout");
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<net::Response> guard(std::shared_ptr<GuardIdentity const> identity, GuardTimers timers,
                                     net::Request& request, net::Next const& next) {
  auto const& headers = request.headers();
  Admission admission = admit_request(request.method(), request.path(), request.query().has_value(),
                                      headers.find("host"), headers.contains("origin"),
                                      headers.find("authorization"), *identity);
  switch (admission.outcome) {
    case Admission::Outcome::refuse:
      co_return refusal(admission.status, admission.code);
    case Admission::Outcome::pass_untimed:
      co_return co_await next(request);
    case Admission::Outcome::proceed:
      break;
  }
  bool save_file = false;
  if (request.method() == "POST") {
    auto refused = co_await buffer_post_body(request, timers.body_timeout);
    if (refused) co_return std::move(*refused);
    auto body = co_await request.read_body();  // kept by the request: no second read
    save_file = body && is_save_file_call(request.path(), *body);
  }
  auto limit = request_time_limit(request.path(), save_file);
  auto handler_time = timers.handler_time != nullptr ? timers.handler_time : real_time;
  net::Response response = co_await run_timed(request, next, handler_time(limit));
  response.headers.set("cache-control", "no-store");
  co_return response;
}

}  // namespace

Caller classify_bearer(std::optional<std::string_view> authorization, GuardIdentity const& identity) {
  std::string_view given = authorization.value_or(std::string_view{});
  if (bearer_matches(given, identity.token)) return Caller::bootstrap;
  if (identity.runtime_token && !identity.node_token_retired->load() &&
      bearer_matches(given, *identity.runtime_token)) {
    return Caller::runtime;
  }
  return Caller::none;
}

bool is_devtools_route(std::string_view path) {
  auto pieces = split_pieces(path);
  return pieces.size() == 6 && pieces[1] == "projects" && (pieces[3] == "devtools" || pieces[3] == "remote-debug") &&
         pieces[4] == "cdp";
}

bool is_channel_stream_path(std::string_view path) {
  return path.ends_with("/channels/") || (path.ends_with("/stream") && path.find("/channels/") != std::string_view::npos);
}

bool is_node_path(std::string_view path) { return path.starts_with(kNodePathPrefix); }

bool is_save_file_call(std::string_view path, std::string_view body) {
  bool command_call = is_command_call_path(path);
  bool capability_call = path == "/api/v1/node/main/capabilities";
  if (!command_call && !capability_call) return false;
  auto parsed = platform::json::parse(body);
  if (!parsed) return false;
  auto const* root = parsed->if_object();
  if (command_call) {
    auto const* payload = object_at(root, "payload");
    auto const* params = object_at(payload, "params");
    return member_is(root, "method", "call") && member_is(payload, "method", "quz.invoke") &&
           member_is(params, "module", "utils") && member_is(params, "method", "saveFile");
  }
  auto const* params = object_at(root, "params");
  return member_is(root, "method", "plugin.call") && member_is(params, "module", "utils") &&
         member_is(params, "method", "saveFile");
}

std::chrono::seconds request_time_limit(std::string_view path, bool save_file_call) {
  using std::chrono::seconds;
  if (path.ends_with("/views/commands")) return seconds(900);
  if (path == "/api/v1/auth/commands") return seconds(900);
  if (path.starts_with("/api/v1/workspaces/") && (path.ends_with("/settings") || path.ends_with("/settings/catalog"))) {
    return seconds(25);
  }
  if (path == "/api/v1/mcp/call") return seconds(305);
  if (save_file_call) return seconds(335);
  if (is_node_path(path)) return seconds(25);
  if (path.ends_with("/commands")) return seconds(25);
  if (path.ends_with("/execute")) return seconds(25);
  return seconds(30);
}

Admission admit_request(std::string_view method, std::string_view path, bool has_query,
                        std::optional<std::string_view> host, bool has_origin,
                        std::optional<std::string_view> authorization, GuardIdentity const& identity) {
  constexpr Admission kUnauthorized{Admission::Outcome::refuse, 401, "unauthorized"};
  bool host_ok = host.has_value() && *host == identity.host_authority;
  if (is_devtools_route(path)) {
    // The route checks its lease secret itself; the guard only pins its shape.
    if (host_ok && !has_origin && !has_query && method == "GET") return {Admission::Outcome::pass_untimed, 0, {}};
    return kUnauthorized;
  }
  Caller caller = classify_bearer(authorization, identity);
  if (!host_ok || has_origin) return kUnauthorized;
  if (is_channel_stream_path(path)) {
    if (caller == Caller::none || has_query) return kUnauthorized;
  } else if (caller == Caller::none) {
    return kUnauthorized;
  }
  if ((caller == Caller::runtime) != is_node_path(path)) {
    return {Admission::Outcome::refuse, 403, "role_forbidden"};
  }
  return {Admission::Outcome::proceed, 0, {}};
}

net::Layer make_api_guard(std::shared_ptr<GuardIdentity const> identity, GuardTimers timers) {
  return [identity = std::move(identity), timers](net::Request& request, net::Next const& next) {
    return guard(identity, timers, request, next);
  };
}

}  // namespace workspace::host
