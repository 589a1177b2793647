// The request guard: its admission rules and time-limit table as pure
// tables, and the layer around a real router with in-memory requests, its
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

#include "workspace/host/guard.hpp"
#include "workspace/host/routes.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace net = platform::net;
using namespace std::chrono_literals;

std::string const kTok = "bootstrap_token_0123456789abcdefghijklmnop";
std::string const kRtok = "runtime-token-0123456789ABCDEFGHIJKLMNOPQ";
std::string const kHost = "127.0.0.1:4000";

GuardIdentity identity() {
  GuardIdentity id;
  id.host_authority = kHost;
  id.token = kTok;
  id.runtime_token = kRtok;
  return id;
}

std::string bearer(std::string const& token) { return "Bearer " + token; }

struct AdmitCase {
  char const* name;
  char const* method;
  char const* path;
  bool has_query;
  std::optional<std::string> host;
  bool origin;
  std::optional<std::string> authorization;
  Admission::Outcome outcome;
  unsigned status;
};

class AdmitRequest : public ::testing::TestWithParam<AdmitCase> {};

TEST_P(AdmitRequest, FollowsTheRulesInOrder) {
  auto const& c = GetParam();
  auto id = identity();
  auto admission = admit_request(c.method, c.path, c.has_query,
                                 c.host ? std::optional<std::string_view>(*c.host) : std::nullopt, c.origin,
                                 c.authorization ? std::optional<std::string_view>(*c.authorization) : std::nullopt, id);
  EXPECT_EQ(admission.outcome, c.outcome);
  if (c.outcome == Admission::Outcome::refuse) {
    EXPECT_EQ(admission.status, c.status);
    EXPECT_EQ(admission.code, c.status == 403 ? "role_forbidden" : "unauthorized");
  }
}

using O = Admission::Outcome;
INSTANTIATE_TEST_SUITE_P(
    Cases, AdmitRequest,
    ::testing::Values(
        AdmitCase{"token_ok", "GET", "/api/v1/status", false, kHost, false, bearer(kTok), O::proceed, 0},
        AdmitCase{"no_token", "GET", "/api/v1/status", false, kHost, false, std::nullopt, O::refuse, 401},
        AdmitCase{"token_without_scheme", "GET", "/api/v1/status", false, kHost, false, kTok, O::refuse, 401},
        AdmitCase{"lower_case_scheme", "GET", "/api/v1/status", false, kHost, false, "bearer " + kTok, O::refuse, 401},
        AdmitCase{"token_prefix", "GET", "/api/v1/status", false, kHost, false, bearer(kTok.substr(1)), O::refuse, 401},
        AdmitCase{"localhost", "GET", "/api/v1/status", false, "localhost:4000", false, bearer(kTok), O::refuse, 401},
        AdmitCase{"no_host", "GET", "/api/v1/status", false, std::nullopt, false, bearer(kTok), O::refuse, 401},
        AdmitCase{"origin", "GET", "/api/v1/status", false, kHost, true, bearer(kTok), O::refuse, 401},
        AdmitCase{"bootstrap_on_node", "GET", "/api/v1/node/ready", false, kHost, false, bearer(kTok), O::refuse, 403},
        AdmitCase{"runtime_on_api", "GET", "/api/v1/workspaces", false, kHost, false, bearer(kRtok), O::refuse, 403},
        AdmitCase{"runtime_on_node", "GET", "/api/v1/node/ready", false, kHost, false, bearer(kRtok), O::proceed, 0},
        AdmitCase{"unknown_path_no_token", "GET", "/api/v1/nope", false, kHost, false, std::nullopt, O::refuse, 401},
        AdmitCase{"unknown_path_token", "GET", "/api/v1/nope", false, kHost, false, bearer(kTok), O::proceed, 0},
        AdmitCase{"channel_stream", "GET", "/api/v1/channels/c/stream", false, kHost, false, bearer(kTok), O::proceed, 0},
        AdmitCase{"channel_stream_query", "GET", "/api/v1/channels/c/stream", true, kHost, false, bearer(kTok), O::refuse, 401},
        AdmitCase{"node_channel_stream_query", "GET", "/api/v1/node/channels/c/stream", true, kHost, false, bearer(kRtok), O::refuse, 401},
        AdmitCase{"channels_slash_query", "GET", "/api/v1/x/channels/", true, kHost, false, bearer(kTok), O::refuse, 401},
        AdmitCase{"other_path_query", "GET", "/api/v1/workspaces", true, kHost, false, bearer(kTok), O::proceed, 0},
        AdmitCase{"devtools_no_token", "GET", "/projects/p/devtools/cdp/l", false, kHost, false, std::nullopt, O::pass_untimed, 0},
        AdmitCase{"remote_debug_no_token", "GET", "/projects/p/remote-debug/cdp/l", false, kHost, false, std::nullopt, O::pass_untimed, 0},
        AdmitCase{"devtools_empty_pieces", "GET", "/projects//devtools/cdp/", false, kHost, false, std::nullopt, O::pass_untimed, 0},
        AdmitCase{"devtools_query", "GET", "/projects/p/devtools/cdp/l", true, kHost, false, bearer(kTok), O::refuse, 401},
        AdmitCase{"devtools_post", "POST", "/projects/p/devtools/cdp/l", false, kHost, false, bearer(kTok), O::refuse, 401},
        AdmitCase{"devtools_origin", "GET", "/projects/p/devtools/cdp/l", false, kHost, true, std::nullopt, O::refuse, 401},
        AdmitCase{"devtools_bad_host", "GET", "/projects/p/devtools/cdp/l", false, "localhost:4000", false, std::nullopt, O::refuse, 401},
        AdmitCase{"other_module_needs_token", "GET", "/projects/p/other/cdp/l", false, kHost, false, std::nullopt, O::refuse, 401},
        AdmitCase{"seven_pieces_needs_token", "GET", "/projects/p/devtools/cdp/l/x", false, kHost, false, std::nullopt, O::refuse, 401}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(AdmitRequest, RetiredRuntimeTokenIsUnauthorized) {
  auto id = identity();
  EXPECT_EQ(classify_bearer(bearer(kRtok), id), Caller::runtime);
  id.node_token_retired->store(true);
  EXPECT_EQ(classify_bearer(bearer(kRtok), id), Caller::none);
  EXPECT_EQ(classify_bearer(bearer(kTok), id), Caller::bootstrap);
  auto admission = admit_request("GET", "/api/v1/node/ready", false, kHost, false, bearer(kRtok), id);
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
  char const* path;
  std::string body;
  bool save;
};

class SaveFileCall : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveFileCall, IsToldByPathAndBody) {
  auto const& c = GetParam();
  EXPECT_EQ(is_save_file_call(c.path, c.body), c.save);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveFileCall,
    ::testing::Values(
        SaveCase{"virtual_device", "/api/v1/projects/p/resources/virtualDevice/commands", kSaveCall, true},
        SaveCase{"language", "/api/v1/projects/p/resources/language/commands", kSaveCall, true},
        SaveCase{"other_resource", "/api/v1/projects/p/resources/terminal/commands", kSaveCall, false},
        SaveCase{"empty_project", "/api/v1/projects//resources/language/commands", kSaveCall, false},
        SaveCase{"plugin_commands", "/api/v1/workspaces/w/plugins/x/commands", kSaveCall, true},
        SaveCase{"plugin_empty_id", "/api/v1/workspaces/w/plugins//commands", kSaveCall, false},
        SaveCase{"plugin_extra_piece", "/api/v1/workspaces/w/plugins/x/y/commands", kSaveCall, false},
        SaveCase{"other_method", "/api/v1/workspaces/w/plugins/x/commands",
                 R"({"method":"call","payload":{"method":"quz.invoke","params":{"module":"utils","method":"readFile"}}})", false},
        SaveCase{"not_json", "/api/v1/workspaces/w/plugins/x/commands", "{", false},
        SaveCase{"capability_save", "/api/v1/node/main/capabilities", kCapabilitySave, true},
        SaveCase{"capability_with_command_shape", "/api/v1/node/main/capabilities", kSaveCall, false},
        SaveCase{"command_with_capability_shape", "/api/v1/projects/p/resources/language/commands", kCapabilitySave, false},
        SaveCase{"other_path", "/api/v1/mcp/call", kSaveCall, false}),
    [](auto const& info) { return std::string(info.param.name); });

struct LimitCase {
  char const* name;
  char const* path;
  bool save;
  long seconds;
};

class TimeLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(TimeLimit, FirstMatchingRuleWins) {
  auto const& c = GetParam();
  EXPECT_EQ(request_time_limit(c.path, c.save).count(), c.seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeLimit,
    ::testing::Values(LimitCase{"views", "/api/v1/projects/p/resources/r/views/commands", false, 900},
                      LimitCase{"views_over_save", "/api/v1/projects/p/resources/r/views/commands", true, 900},
                      LimitCase{"auth", "/api/v1/auth/commands", false, 900},
                      LimitCase{"settings", "/api/v1/workspaces/w/settings", false, 25},
                      LimitCase{"settings_catalog", "/api/v1/workspaces/w/settings/catalog", false, 25},
                      LimitCase{"settings_elsewhere", "/api/v1/other/settings", false, 30},
                      LimitCase{"mcp_call", "/api/v1/mcp/call", false, 305},
                      LimitCase{"save", "/api/v1/workspaces/w/plugins/x/commands", true, 335},
                      LimitCase{"save_on_node", "/api/v1/node/main/capabilities", true, 335},
                      LimitCase{"node", "/api/v1/node/main/capabilities", false, 25},
                      LimitCase{"commands", "/api/v1/workspaces/w/plugins/x/commands", false, 25},
                      LimitCase{"execute", "/api/v1/x/execute", false, 25},
                      LimitCase{"status", "/api/v1/status", false, 30},
                      LimitCase{"mcp_cancel", "/api/v1/mcp/cancel", false, 30}),
    [](auto const& info) { return std::string(info.param.name); });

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
    r.post("/api/v1/slow/commands", [this](net::Request&) -> asio::awaitable<net::Response> {
      ++stalled_runs;
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return net::Response::text(200, "late");
    });
    r.post("/api/v1/workspaces/{id}/plugins/{pid}/commands", [](net::Request& request) -> asio::awaitable<net::Response> {
      auto body = co_await request.read_body();
      auto response = net::Response::text(200, body ? std::string(*body) : "no body");
      response.headers.set("cache-control", "max-age=60");
      co_return response;
    });
    r.get("/projects/{p}/{m}/cdp/{l}", [](net::Request&) -> asio::awaitable<net::Response> {
      co_return net::Response::text(200, "cdp");
    });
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
  request.headers().add("authorization", bearer(kTok));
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
}

}  // namespace
}  // namespace workspace::host
