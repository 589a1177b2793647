#include "workspace/host/common/guard.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <variant>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/error_json.hpp"
#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "platform/race.hpp"
#include "workspace/host/common/route_answers.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;

bool bearer_matches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.size() != kBearer.size() + token.size()) return false;
  // Both parts are compared in full so the time does not tell where they differ.
  bool prefix = platform::crypto::constant_time_equal(authorization.substr(0, kBearer.size()), kBearer);
  bool rest = platform::crypto::constant_time_equal(authorization.substr(kBearer.size()), token);
  return prefix && rest;
}

namespace {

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

std::chrono::steady_clock::duration real_time(std::chrono::seconds limit) { return limit; }

//! The body read raced with its timer: the body, a refusal, or nothing when
//! the request is no POST.
asio::awaitable<std::optional<net::Response>> buffer_post_body(net::Request& request,
                                                               std::chrono::steady_clock::duration timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  std::optional<platform::Result<std::string_view>> body;
  auto reading = platform::result_into(request.read_body(), body);
  auto expired = timer.async_wait(asio::use_awaitable);
  auto const won = co_await platform::race(std::move(reading), std::move(expired));
  if (won == 1) co_return refusal_answer(408, "request_timeout");
  // Too long, or the peer failed to send it: both are 413 here.
  if (!*body) co_return refusal_answer(413, "body_too_large");
  co_return std::nullopt;
}

asio::awaitable<net::Response> run_timed(net::Request& request, net::Next const& next,
                                         std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::optional<net::Response> answer;
  auto answering = platform::result_into(next(request), answer);
  auto expired = timer.async_wait(asio::use_awaitable);
  auto const won = co_await platform::race(std::move(answering), std::move(expired));
  if (won == 1) co_return refusal_answer(408, "request_timeout");
  co_return std::move(*answer);
}

asio::awaitable<net::Response> guard(std::shared_ptr<GuardIdentity const> identity, GuardTimers timers,
                                     net::Request& request, net::Next const& next) {
  auto const& headers = request.headers();
  auto const route = guarded_options(request);
  RequestHead const head{request.method(), request.query().has_value(), headers.find_all("host"),
                         headers.contains("origin"), headers.find("authorization")};
  Admission admission = admit_request(route, head, *identity);
  switch (admission.outcome) {
    case Admission::Outcome::refuse:
      co_return refusal_answer(admission.status, admission.code);
    case Admission::Outcome::pass_untimed:
      co_return co_await next(request);
    case Admission::Outcome::proceed:
      break;
  }
  bool save_file = false;
  std::optional<std::chrono::seconds> capability_limit;
  if (request.method() == "POST") {
    auto refused = co_await buffer_post_body(request, timers.body_timeout);
    if (refused) co_return std::move(*refused);
    auto body = co_await request.read_body();  // kept by the request: no second read
    if (body && static_cast<RouteKind>(route.kind) == RouteKind::capability_call) {
      capability_limit = capability_time_limit(*body);
    } else {
      save_file = body && is_save_file_call(route.kind, *body);
    }
  }
  auto limit = capability_limit.value_or(request_time_limit(route, save_file));
  auto handler_time = timers.handler_time != nullptr ? timers.handler_time : real_time;
  net::Response response = co_await run_timed(request, next, handler_time(limit));
  response.headers.set("cache-control", "no-store");
  co_return response;
}

}  // namespace

Caller classify_bearer(std::optional<std::string_view> authorization, GuardIdentity const& identity) {
  std::string_view given = authorization.value_or(std::string_view{});
  if (bearer_matches(given, identity.token)) return Caller::bootstrap;
  if (identity.runtime_token && !*identity.node_token_retired &&
      bearer_matches(given, *identity.runtime_token)) {
    return Caller::runtime;
  }
  return Caller::none;
}

net::RouteOptions unserved_path_options(std::string_view path) {
  auto const pieces = net::split_path(path);
  bool const devtools_shape = pieces.size() == 5 && pieces[0] == "projects" &&
                              (pieces[2] == "devtools" || pieces[2] == "remote-debug") && pieces[3] == "cdp";
  if (devtools_shape) {
    return net::RouteOptions{.time_limit = std::chrono::seconds{0}, .caller = net::RouteCaller::self_checked};
  }
  bool const channel_stream =
      path.ends_with("/channels/") || (path.ends_with("/stream") && path.find("/channels/") != std::string_view::npos);
  return net::RouteOptions{
      .caller = path.starts_with("/api/v1/node/") ? net::RouteCaller::runtime : net::RouteCaller::owner,
      .no_query = channel_stream,
  };
}

net::RouteOptions guarded_options(net::Request const& request) {
  auto options = request.route_options();
  if (options.caller == net::RouteCaller::any) {
    auto unserved = unserved_path_options(request.path());
    unserved.body_limit = options.body_limit;
    return unserved;
  }
  auto const kind = static_cast<RouteKind>(options.kind);
  if (kind == RouteKind::resource_commands) {
    auto const resource = request.path_param("resource_id");
    if (resource != "virtualDevice" && resource != "language") {
      options.kind = route_kind(RouteKind::plain);
      if (resource == "compiler") options.time_limit = std::max(options.time_limit, kCompilerCommandTimeLimit);
    } else {
      // Their calls go to the plugin's runtime, which has 40 seconds.
      options.time_limit = std::max(options.time_limit, kPluginCallTimeLimit);
    }
  } else if (kind == RouteKind::devtools) {
    auto const module = request.path_param("module");
    if (module != "devtools" && module != "remote-debug") {
      options = net::RouteOptions{.body_limit = options.body_limit};
    }
  }
  return options;
}

bool is_save_file_call(std::uint8_t kind, std::string_view body) {
  auto const route = static_cast<RouteKind>(kind);
  bool const command_call = route == RouteKind::resource_commands || route == RouteKind::plugin_commands;
  if (!command_call && route != RouteKind::capability_call) return false;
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

std::chrono::seconds capability_time_limit(std::string_view body) {
  using std::chrono::seconds;
  auto parsed = platform::json::parse(body);
  if (!parsed) return seconds(25);
  auto const* root = parsed->if_object();
  auto const* params = object_at(root, "params");
  if (member_is(root, "method", "plugin.call") && member_is(params, "module", "utils") &&
      member_is(params, "method", "saveFile")) {
    return kSaveFileTimeLimit;
  }
  for (std::string_view long_method : {"compiler.kits", "compiler.context", "compiler.functionalInfo", "framework.resolve"}) {
    if (member_is(root, "method", long_method)) return seconds(845);
  }
  if (member_is(root, "method", "compiler.prepareFunctional")) return seconds(300);
  return seconds(25);
}

std::chrono::seconds request_time_limit(net::RouteOptions const& route, bool save_file_call) {
  return save_file_call ? kSaveFileTimeLimit : route.time_limit;
}

Admission admit_request(net::RouteOptions const& route, RequestHead const& head, GuardIdentity const& identity) {
  constexpr Admission kUnauthorized{Admission::Outcome::refuse, 401, "unauthorized"};
  if (head.hosts.size() > 1) return {Admission::Outcome::refuse, 400, "invalid_host"};
  bool const host_ok = head.hosts.size() == 1 && head.hosts.front() == identity.host_authority;
  if (route.caller == net::RouteCaller::self_checked) {
    // The route checks its lease secret itself; the guard only pins its shape.
    if (host_ok && !head.has_origin && !head.has_query && head.method == "GET") {
      return {Admission::Outcome::pass_untimed, 0, {}};
    }
    return kUnauthorized;
  }
  Caller caller = classify_bearer(head.authorization, identity);
  if (!host_ok || head.has_origin || caller == Caller::none) return kUnauthorized;
  if (route.no_query && head.has_query) return kUnauthorized;
  bool const role_ok = route.caller == net::RouteCaller::any ||
                       (caller == Caller::runtime) == (route.caller == net::RouteCaller::runtime);
  if (!role_ok) return {Admission::Outcome::refuse, 403, "role_forbidden"};
  return {Admission::Outcome::proceed, 0, {}};
}

net::Layer make_api_guard(std::shared_ptr<GuardIdentity const> identity, GuardTimers timers) {
  return [identity = std::move(identity), timers](net::Request& request, net::Next const& next) {
    return guard(identity, timers, request, next);
  };
}

}  // namespace workspace::host
