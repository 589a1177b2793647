// The request guard: its admission rules as a pure table over route
// options, and the layer around a real router with in-memory requests, its
// timers shortened by hand so that no test waits for a real limit.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "workspace/host/common/guard.hpp"
#include "workspace/host/daemon/routes.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace net = platform::net;
using namespace std::chrono_literals;

std::string const kGuardTok = "bootstrap_token_0123456789abcdefghijklmnop";
std::string const kRtok = "runtime-token-0123456789ABCDEFGHIJKLMNOPQ";
std::string const kHost = "127.0.0.1:4000";

GuardIdentity identity() {
  GuardIdentity id;
  id.host_authority = kHost;
  id.token = kGuardTok;
  id.runtime_token = kRtok;
  return id;
}

std::string bearer(std::string const& token) { return "Bearer " + token; }

// Options as the route table states them (routes.cpp), by the kind of route.
net::RouteOptions const kApi{};
net::RouteOptions const kNode{.time_limit = 25s, .caller = net::RouteCaller::runtime};
net::RouteOptions const kNotFound{.caller = net::RouteCaller::any};
net::RouteOptions const kStream{.no_query = true};
net::RouteOptions const kNodeStream{.time_limit = 25s, .caller = net::RouteCaller::runtime, .no_query = true};
net::RouteOptions const kDevTools{.time_limit = 0s, .caller = net::RouteCaller::self_checked, .no_query = true,
                                  .kind = route_kind(RouteKind::devtools)};

struct AdmitCase {
  char const* name;
  net::RouteOptions route;
  char const* method;
  bool has_query;
  std::vector<std::string> hosts;
  bool origin;
  std::optional<std::string> authorization;
  Admission::Outcome outcome;
  unsigned status;
};

class AdmitRequest : public ::testing::TestWithParam<AdmitCase> {};

TEST_P(AdmitRequest, FollowsTheRulesInOrder) {
  auto const& c = GetParam();
  auto id = identity();
  RequestHead head{c.method, c.has_query, {}, c.origin,
                   c.authorization ? std::optional<std::string_view>(*c.authorization) : std::nullopt};
  for (auto const& host : c.hosts) head.hosts.push_back(host);
  auto admission = admit_request(c.route, head, id);
  EXPECT_EQ(admission.outcome, c.outcome);
  if (c.outcome == Admission::Outcome::refuse) {
    EXPECT_EQ(admission.status, c.status);
    EXPECT_EQ(admission.code, c.status == 403 ? "role_forbidden" : c.status == 400 ? "invalid_host" : "unauthorized");
  }
}

using O = Admission::Outcome;
using Hosts = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(
    Cases, AdmitRequest,
    ::testing::Values(
        AdmitCase{"token_ok", kApi, "GET", false, {kHost}, false, bearer(kGuardTok), O::proceed, 0},
        AdmitCase{"no_token", kApi, "GET", false, {kHost}, false, std::nullopt, O::refuse, 401},
        AdmitCase{"token_without_scheme", kApi, "GET", false, {kHost}, false, kGuardTok, O::refuse, 401},
        AdmitCase{"lower_case_scheme", kApi, "GET", false, {kHost}, false, "bearer " + kGuardTok, O::refuse, 401},
        AdmitCase{"token_prefix", kApi, "GET", false, {kHost}, false, bearer(kGuardTok.substr(1)), O::refuse, 401},
        AdmitCase{"localhost", kApi, "GET", false, {"localhost:4000"}, false, bearer(kGuardTok), O::refuse, 401},
        AdmitCase{"no_host", kApi, "GET", false, {}, false, bearer(kGuardTok), O::refuse, 401},
        AdmitCase{"two_hosts", kApi, "GET", false, Hosts{kHost, kHost}, false, bearer(kGuardTok), O::refuse, 400},
        AdmitCase{"two_hosts_other_second", kApi, "GET", false, Hosts{kHost, "evil:1"}, false, bearer(kGuardTok), O::refuse,
                  400},
        AdmitCase{"two_hosts_devtools", kDevTools, "GET", false, Hosts{kHost, kHost}, false, std::nullopt, O::refuse,
                  400},
        AdmitCase{"origin", kApi, "GET", false, {kHost}, true, bearer(kGuardTok), O::refuse, 401},
        AdmitCase{"bootstrap_on_node", kNode, "GET", false, {kHost}, false, bearer(kGuardTok), O::refuse, 403},
        AdmitCase{"runtime_on_api", kApi, "GET", false, {kHost}, false, bearer(kRtok), O::refuse, 403},
        AdmitCase{"runtime_on_node", kNode, "GET", false, {kHost}, false, bearer(kRtok), O::proceed, 0},
        AdmitCase{"unknown_path_no_token", kNotFound, "GET", false, {kHost}, false, std::nullopt, O::refuse, 401},
        AdmitCase{"unknown_path_token", kNotFound, "GET", false, {kHost}, false, bearer(kGuardTok), O::proceed, 0},
        AdmitCase{"unknown_path_runtime_token", kNotFound, "GET", false, {kHost}, false, bearer(kRtok), O::proceed, 0},
        AdmitCase{"channel_stream", kStream, "GET", false, {kHost}, false, bearer(kGuardTok), O::proceed, 0},
        AdmitCase{"channel_stream_query", kStream, "GET", true, {kHost}, false, bearer(kGuardTok), O::refuse, 401},
        AdmitCase{"channel_stream_no_token", kStream, "GET", false, {kHost}, false, std::nullopt, O::refuse, 401},
        AdmitCase{"node_channel_stream_query", kNodeStream, "GET", true, {kHost}, false, bearer(kRtok), O::refuse,
                  401},
        AdmitCase{"other_path_query", kApi, "GET", true, {kHost}, false, bearer(kGuardTok), O::proceed, 0},
        AdmitCase{"devtools_no_token", kDevTools, "GET", false, {kHost}, false, std::nullopt, O::pass_untimed, 0},
        AdmitCase{"devtools_query", kDevTools, "GET", true, {kHost}, false, bearer(kGuardTok), O::refuse, 401},
        AdmitCase{"devtools_post", kDevTools, "POST", false, {kHost}, false, bearer(kGuardTok), O::refuse, 401},
        AdmitCase{"devtools_origin", kDevTools, "GET", false, {kHost}, true, std::nullopt, O::refuse, 401},
        AdmitCase{"devtools_bad_host", kDevTools, "GET", false, {"localhost:4000"}, false, std::nullopt, O::refuse,
                  401}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(AdmitRequest, RetiredRuntimeTokenIsUnauthorized) {
  auto id = identity();
  EXPECT_EQ(classify_bearer(bearer(kRtok), id), Caller::runtime);
  *id.node_token_retired = true;
  EXPECT_EQ(classify_bearer(bearer(kRtok), id), Caller::none);
  EXPECT_EQ(classify_bearer(bearer(kGuardTok), id), Caller::bootstrap);
  auto admission = admit_request(kNode, RequestHead{"GET", false, {kHost}, false, bearer(kRtok)}, id);
  EXPECT_EQ(admission.status, 401u);
}

TEST(AdmitRequest, NoRuntimeTokenWithoutRuntimeService) {
  auto id = identity();
  id.runtime_token.reset();
  EXPECT_EQ(classify_bearer(bearer(kRtok), id), Caller::none);
  EXPECT_EQ(classify_bearer(std::string("Bearer "), id), Caller::none);
}

std::string const kSaveCall =
    R"({"method":"call","payload":{"method":"quz.invoke","params":{"module":"utils","method":"saveFile"}}})";
std::string const kCapabilitySave = R"({"method":"plugin.call","params":{"module":"utils","method":"saveFile"}})";

struct SaveCase {
  char const* name;
  RouteKind kind;
  std::string body;
  bool save;
};

class SaveFileCall : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveFileCall, IsToldByRouteKindAndBody) {
  auto const& c = GetParam();
  EXPECT_EQ(is_save_file_call(route_kind(c.kind), c.body), c.save);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveFileCall,
    ::testing::Values(
        SaveCase{"resource_commands", RouteKind::resource_commands, kSaveCall, true},
        SaveCase{"plugin_commands", RouteKind::plugin_commands, kSaveCall, true},
        SaveCase{"other_method", RouteKind::plugin_commands,
                 R"({"method":"call","payload":{"method":"quz.invoke","params":{"module":"utils","method":"readFile"}}})", false},
        SaveCase{"not_json", RouteKind::plugin_commands, "{", false},
        SaveCase{"capability_save", RouteKind::capability_call, kCapabilitySave, true},
        SaveCase{"capability_with_command_shape", RouteKind::capability_call, kSaveCall, false},
        SaveCase{"command_with_capability_shape", RouteKind::resource_commands, kCapabilitySave, false},
        SaveCase{"plain_route", RouteKind::plain, kSaveCall, false},
        SaveCase{"devtools_route", RouteKind::devtools, kSaveCall, false}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(TimeLimit, IsTheRoutesUnlessAFileSaveCall) {
  EXPECT_EQ(request_time_limit(kApi, false).count(), 30);
  EXPECT_EQ(request_time_limit(kNode, false).count(), 25);
  EXPECT_EQ(request_time_limit(kNode, true).count(), 335);
}

// The time each command route gets, as the route table states it and the
// guard applies it: plugin commands (and a plugin resource's commands) 45 s,
// so that the plugin's own 40 s limit answers first; a save-file call 335 s;
// a compiler resource's commands 900 s (a start waits for the runtime's
// start); other commands 25 s.
TEST(TimeLimit, PluginCommandsOutlastThePluginsOwnLimit) {
  constexpr char const* kCall = R"({"method":"call","payload":{"method":"x"}})";
  constexpr char const* kSave =
      R"({"method":"call","payload":{"method":"quz.invoke","params":{"module":"utils","method":"saveFile"}}})";
  struct Row {
    char const* pattern;
    std::vector<std::pair<std::string, std::string>> params;
    char const* body;
    long seconds;
  };
  for (auto const& row : {
           Row{"/api/v1/workspaces/{project_id}/plugins/{plugin_id}/commands",
               {{"project_id", "p1"}, {"plugin_id", "ide-virtual-device"}}, kCall, 45},
           Row{"/api/v1/workspaces/{project_id}/plugins/{plugin_id}/commands",
               {{"project_id", "p1"}, {"plugin_id", "ide-virtual-device"}}, kSave, 335},
           Row{"/api/v1/projects/{project_id}/resources/{resource_id}/commands",
               {{"project_id", "p1"}, {"resource_id", "virtualDevice"}}, kCall, 45},
           Row{"/api/v1/projects/{project_id}/resources/{resource_id}/commands",
               {{"project_id", "p1"}, {"resource_id", "language"}}, kCall, 45},
           Row{"/api/v1/projects/{project_id}/resources/{resource_id}/commands",
               {{"project_id", "p1"}, {"resource_id", "language"}}, kSave, 335},
           Row{"/api/v1/projects/{project_id}/resources/{resource_id}/commands",
               {{"project_id", "p1"}, {"resource_id", "simulator"}}, kCall, 25},
           // A compiler start waits for the runtime's start, up to 900 s.
           Row{"/api/v1/projects/{project_id}/resources/{resource_id}/commands",
               {{"project_id", "p1"}, {"resource_id", "compiler"}}, R"({"method":"start","payload":{}})", 900},
           Row{"/api/v1/projects/{project_id}/resources/{resource_id}/commands",
               {{"project_id", "p1"}, {"resource_id", "compiler"}}, kSave, 900},
           Row{"/api/v1/projects/{project_id}/resources/{resource_id}/operations",
               {{"project_id", "p1"}, {"resource_id", "compiler"}}, kCall, 30},
           Row{"/api/v1/projects/{project_id}/resources/{resource_id}/commands",
               {{"project_id", "p1"}, {"resource_id", "simulator"}}, kSave, 25},
           Row{"/api/v1/projects/{project_id}/resources/{resource_id}/instances/{terminal_id}/commands",
               {{"project_id", "p1"}, {"resource_id", "terminal"}, {"terminal_id", "t"}}, kCall, 25},
       }) {
    net::Request request("POST", "/x");
    request.set_route_options(route_options_of(api_route_table(), "POST", row.pattern));
    request.set_path_params(row.params);
    auto const options = guarded_options(request);
    auto const limit = request_time_limit(options, is_save_file_call(options.kind, row.body));
    EXPECT_EQ(limit.count(), row.seconds) << row.pattern << " " << row.params[1].second << " " << row.body;
  }
}

TEST(TimeLimit, CapabilityCallsTakeTheirMethodsClass) {
  struct Case {
    char const* body;
    long seconds;
  };
  for (auto const& c : std::vector<Case>{
           {R"({"method":"compiler.kits"})", 845},
           {R"({"method":"compiler.context"})", 845},
           {R"({"method":"compiler.functionalInfo"})", 845},
           {R"({"method":"framework.resolve"})", 845},
           {R"({"method":"compiler.prepareFunctional"})", 300},
           {R"({"method":"plugin.call","params":{"module":"utils","method":"saveFile"}})", 335},
           {R"({"method":"plugin.call","params":{"module":"utils","method":"other"}})", 25},
           {R"({"method":"debug.logs"})", 25},
           {R"({"method":["compiler.kits"]})", 25},
           {"not json", 25},
       }) {
    EXPECT_EQ(capability_time_limit(c.body).count(), c.seconds) << c.body;
  }
}

// Which options the guard applies, with the path parameters the router set.
TEST(GuardedOptions, ReadThePathParameterWhereARuleNeedsIt) {
  auto options_for = [](net::RouteOptions route, std::vector<std::pair<std::string, std::string>> params) {
    net::Request request("GET", "/x");
    request.set_route_options(route);
    request.set_path_params(std::move(params));
    return guarded_options(request);
  };
  net::RouteOptions const resource{.time_limit = 25s, .kind = route_kind(RouteKind::resource_commands)};
  for (auto const* id : {"virtualDevice", "language"}) {
    EXPECT_EQ(options_for(resource, {{"project_id", "p"}, {"resource_id", id}}).kind, resource.kind) << id;
  }
  EXPECT_EQ(options_for(resource, {{"project_id", "p"}, {"resource_id", "terminal"}}).kind,
            route_kind(RouteKind::plain));
  for (auto const* module : {"devtools", "remote-debug"}) {
    EXPECT_EQ(options_for(kDevTools, {{"module", module}}), kDevTools) << module;
  }
  // Another module is an ordinary guarded route: a token, 30 seconds.
  auto other = options_for(kDevTools, {{"module", "other"}});
  EXPECT_EQ(other.caller, net::RouteCaller::owner);
  EXPECT_EQ(other.time_limit.count(), 30);
  EXPECT_FALSE(other.no_query);
}

// ---------------------------------------------------------------------------
// The layer around a router.

//! A body that never arrives: waits until the read is cancelled.
class StalledBody : public net::BodySource {
 public:
  asio::awaitable<platform::Result<std::string>> read(std::size_t) override {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return platform::fail(std::string(net::kBodyReadFailedCode));
  }
};

//! The limits the guard asked for, in order; the handler gets 20 ms of real time.
std::vector<long>& asked_limits() {
  static std::vector<long> limits;
  return limits;
}
std::chrono::steady_clock::duration record_limit(std::chrono::seconds limit) {
  asked_limits().push_back(static_cast<long>(limit.count()));
  return 20ms;
}

struct Harness {
  asio::io_context context;
  std::shared_ptr<net::Router const> router;
  int stalled_runs = 0;

  explicit Harness(GuardTimers timers, std::size_t body_limit = 16) {
    net::Router r;
    r.post(
        "/api/v1/slow/commands",
        [this](net::Request&) -> asio::awaitable<net::Response> {
          ++stalled_runs;
          asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
          co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
          co_return net::Response::text(200, "late");
        },
        {.time_limit = 25s});
    r.post(
        "/api/v1/workspaces/{id}/plugins/{pid}/commands",
        [](net::Request& request) -> asio::awaitable<net::Response> {
          auto body = co_await request.read_body();
          auto response = net::Response::text(200, body ? std::string(*body) : "no body");
          response.headers.set("cache-control", "max-age=60");
          co_return response;
        },
        {.time_limit = 25s, .kind = route_kind(RouteKind::plugin_commands)});
    r.get(
        "/projects/{p}/{module}/cdp/{l}",
        [](net::Request&) -> asio::awaitable<net::Response> { co_return net::Response::text(200, "cdp"); }, kDevTools);
    r.body_limit(body_limit);
    r.layer(make_api_guard(std::make_shared<GuardIdentity const>(identity()), timers));
    router = std::make_shared<net::Router const>(std::move(r));
  }

  net::Response run(net::Request& request) {
    std::optional<net::Response> out;
    asio::co_spawn(context, router->dispatch(request), [&](std::exception_ptr e, net::Response response) {
      if (!e) out = std::move(response);
    });
    context.run();
    context.restart();
    EXPECT_TRUE(out.has_value());
    return out.value_or(net::Response::empty(0));
  }
};

net::Request make(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
  net::Request request(std::move(method), std::move(target));
  request.headers().add("host", kHost);
  request.headers().add("authorization", bearer(kGuardTok));
  if (body) request.set_body(*body);
  return request;
}

std::string error_of(net::Response const& response) {
  return response.text_body() ? *response.text_body() : std::string();
}

TEST(GuardLayer, HandlerAnswerGetsNoStoreAndTheBufferedBody) {
  Harness harness({});
  auto request = make("POST", "/api/v1/workspaces/w/plugins/x/commands", std::string("{\"a\":1}"));
  auto response = harness.run(request);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(error_of(response), "{\"a\":1}");
  EXPECT_EQ(response.headers.find("cache-control"), "no-store");
}

TEST(GuardLayer, RefusalsCarryTheCodeAndNoCacheControl) {
  Harness harness({});
  net::Request request("GET", "/api/v1/status");
  request.headers().add("host", kHost);
  auto response = harness.run(request);
  EXPECT_EQ(response.status, 401u);
  EXPECT_EQ(error_of(response), R"({"error":"unauthorized"})");
  EXPECT_FALSE(response.headers.contains("cache-control"));
}

TEST(GuardLayer, NotFoundPassesTheGuardAndGetsNoStore) {
  Harness harness({});
  auto request = make("GET", "/api/v1/nope");
  auto response = harness.run(request);
  EXPECT_EQ(response.status, 404u);
  EXPECT_EQ(error_of(response), "");
  EXPECT_EQ(response.headers.find("cache-control"), "no-store");
}

// A path no route serves answers as its place in the API would: the role and
// query rules of the served paths around it come before the 404.
TEST(GuardLayer, UnservedPathsKeepTheRoleAndQueryRules) {
  struct Case {
    char const* target;
    std::string const* token;
    unsigned status;
    char const* body;
  };
  Case const cases[] = {
      {"/api/v1/nope", &kGuardTok, 404, ""},
      {"/api/v1/nope", &kRtok, 403, R"({"error":"role_forbidden"})"},
      {"/api/v1/node/nope", &kRtok, 404, ""},
      {"/api/v1/node/nope", &kGuardTok, 403, R"({"error":"role_forbidden"})"},
      {"/api/v1/projects/p/channels/", &kGuardTok, 404, ""},
      {"/api/v1/projects/p/channels/?x=1", &kGuardTok, 401, R"({"error":"unauthorized"})"},
      {"/api/v1/x/channels/c/stream?", &kGuardTok, 401, R"({"error":"unauthorized"})"},
      {"/api/v1/x/stream?x=1", &kGuardTok, 404, ""},
      // The DevTools socket's shape takes no token: its route checks its lease.
      {"/projects/p/devtools/cdp/", nullptr, 404, ""},
      {"/projects/p/devtools/cdp/?q", nullptr, 401, R"({"error":"unauthorized"})"},
  };
  Harness harness({});
  for (auto const& c : cases) {
    net::Request request("GET", c.target);
    request.headers().add("host", kHost);
    if (c.token != nullptr) request.headers().add("authorization", bearer(*c.token));
    auto response = harness.run(request);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(error_of(response), c.body) << c.target;
  }
}

TEST(GuardLayer, OversizedBodyIs413BeforeTheHandler) {
  Harness harness({});
  auto request = make("POST", "/api/v1/workspaces/w/plugins/x/commands", std::string(17, 'x'));
  auto response = harness.run(request);
  EXPECT_EQ(response.status, 413u);
  EXPECT_EQ(error_of(response), R"({"error":"body_too_large"})");
  EXPECT_FALSE(response.headers.contains("cache-control"));
}

TEST(GuardLayer, BodyThatNeverComesIs408) {
  GuardTimers timers;
  timers.body_timeout = 20ms;
  Harness harness(timers);
  auto request = make("POST", "/api/v1/workspaces/w/plugins/x/commands");
  request.set_body_source(std::make_shared<StalledBody>());
  auto response = harness.run(request);
  EXPECT_EQ(response.status, 408u);
  EXPECT_EQ(error_of(response), R"({"error":"request_timeout"})");
  EXPECT_FALSE(response.headers.contains("cache-control"));
}

TEST(GuardLayer, HandlerPastItsLimitIsDroppedWith408AndNoStore) {
  GuardTimers timers;
  timers.handler_time = record_limit;
  Harness harness(timers);
  asked_limits().clear();
  auto request = make("POST", "/api/v1/slow/commands", std::string("{}"));
  auto response = harness.run(request);
  EXPECT_EQ(harness.stalled_runs, 1);
  EXPECT_EQ(response.status, 408u);
  EXPECT_EQ(error_of(response), R"({"error":"request_timeout"})");
  EXPECT_EQ(response.headers.find("cache-control"), "no-store");
  EXPECT_EQ(asked_limits(), (std::vector<long>{25}));
}

TEST(GuardLayer, TimeLimitFollowsTheBufferedBody) {
  GuardTimers timers;
  timers.handler_time = record_limit;
  Harness harness(timers, kApiBodyLimit);
  asked_limits().clear();
  auto save = make("POST", "/api/v1/workspaces/w/plugins/x/commands", kSaveCall);
  EXPECT_EQ(harness.run(save).status, 200u);
  auto other = make("POST", "/api/v1/workspaces/w/plugins/x/commands", std::string(R"({"method":"call"})"));
  EXPECT_EQ(harness.run(other).status, 200u);
  EXPECT_EQ(asked_limits(), (std::vector<long>{335, 25}));
}

TEST(GuardLayer, RepeatedHostHeaderIs400) {
  Harness harness({});
  auto request = make("GET", "/api/v1/nope");
  request.headers().add("host", kHost);
  auto response = harness.run(request);
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(error_of(response), R"({"error":"invalid_host"})");
  EXPECT_FALSE(response.headers.contains("cache-control"));
}

TEST(GuardLayer, DevToolsRouteIsNeitherTimedNorChanged) {
  GuardTimers timers;
  timers.handler_time = record_limit;
  Harness harness(timers);
  asked_limits().clear();
  net::Request request("GET", "/projects/p/devtools/cdp/l");
  request.headers().add("host", kHost);
  auto response = harness.run(request);
  EXPECT_EQ(response.status, 200u);
  EXPECT_FALSE(response.headers.contains("cache-control"));
  EXPECT_TRUE(asked_limits().empty());
  // Another module takes a token and is timed like any route.
  net::Request other("GET", "/projects/p/other/cdp/l");
  other.headers().add("host", kHost);
  EXPECT_EQ(harness.run(other).status, 401u);
  auto with_token = make("GET", "/projects/p/other/cdp/l");
  EXPECT_EQ(harness.run(with_token).status, 200u);
  EXPECT_EQ(asked_limits(), (std::vector<long>{30}));
  // A method the route does not serve is refused like the route's own rules say, token or not.
  auto post = make("POST", "/projects/p/devtools/cdp/l", std::string("{}"));
  EXPECT_EQ(harness.run(post).status, 401u);
  auto post_other = make("POST", "/projects/p/other/cdp/l", std::string("{}"));
  EXPECT_EQ(harness.run(post_other).status, 405u);
}

}  // namespace
}  // namespace workspace::host
