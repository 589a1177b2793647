#include "platform/net/router.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "net_test_support.hpp"

namespace {

namespace asio = boost::asio;
using platform::net::MatchKind;
using platform::net::Next;
using platform::net::Request;
using platform::net::Response;
using platform::net::Router;

asio::awaitable<Response> answer(std::string text) { co_return Response::text(200, std::move(text)); }

//! A handler that answers with its own name, so a test sees which route ran.
platform::net::Handler named(std::string name) {
  return [name = std::move(name)](Request&) { return answer(name); };
}

// ---- matching -----------------------------------------------------------------

Router sample_router() {
  Router router;
  router.get("/", named("root"));
  router.get("/hello", named("hello get"));
  router.post("/hello", named("hello post"));
  router.get("/users/me", named("me"));
  router.get("/users/{id}", named("user"));
  router.get("/a/{x}/b", named("a-x-b"));
  router.get("/a/{y}/c", named("a-y-c"));
  router.get("/files/{*file}", named("files"));
  router.get("/mixed/{id}/edit", named("mixed edit"));
  router.get("/mixed/{*rest}", named("mixed rest"));
  router.post("/only-post", named("only post"));
  router.get("/explicit-head", named("explicit get"));
  router.route("HEAD", "/explicit-head", named("explicit head"));
  router.route("PURGE", "/cache/{key}", named("purge"));
  return router;
}

struct MatchCase {
  std::string method;
  std::string path;
  MatchKind kind;
  std::string pattern;
  std::vector<std::pair<std::string, std::string>> params;
  std::string allow;
};

class RouterMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(RouterMatch, DecidesPathThenMethod) {
  auto const& c = GetParam();
  auto const router = sample_router();
  auto const match = router.match(c.method, c.path);
  EXPECT_EQ(match.kind, c.kind);
  EXPECT_EQ(match.pattern, c.pattern);
  EXPECT_EQ(match.params, c.params);
  EXPECT_EQ(match.allow, c.allow);
}

using P = std::vector<std::pair<std::string, std::string>>;

INSTANTIATE_TEST_SUITE_P(
    Table, RouterMatch,
    testing::Values(
        MatchCase{"GET", "/", MatchKind::found, "/", {}, ""},
        MatchCase{"GET", "/hello", MatchKind::found, "/hello", {}, ""},
        MatchCase{"POST", "/hello", MatchKind::found, "/hello", {}, ""},
        MatchCase{"HEAD", "/hello", MatchKind::found, "/hello", {}, ""},
        MatchCase{"DELETE", "/hello", MatchKind::method_not_allowed, "/hello", {}, "GET, HEAD, POST"},
        MatchCase{"get", "/hello", MatchKind::method_not_allowed, "/hello", {}, "GET, HEAD, POST"},
        MatchCase{"GET", "/only-post", MatchKind::method_not_allowed, "/only-post", {}, "POST"},
        MatchCase{"HEAD", "/only-post", MatchKind::method_not_allowed, "/only-post", {}, "POST"},
        MatchCase{"GET", "/explicit-head", MatchKind::found, "/explicit-head", {}, ""},
        MatchCase{"PUT", "/explicit-head", MatchKind::method_not_allowed, "/explicit-head", {}, "GET, HEAD"},
        MatchCase{"PURGE", "/cache/k1", MatchKind::found, "/cache/{key}", P{{"key", "k1"}}, ""},
        MatchCase{"GET", "/cache/k1", MatchKind::method_not_allowed, "/cache/{key}", P{{"key", "k1"}}, "PURGE"},
        // A literal segment is more specific than a capture.
        MatchCase{"GET", "/users/me", MatchKind::found, "/users/me", {}, ""},
        MatchCase{"GET", "/users/42", MatchKind::found, "/users/{id}", P{{"id", "42"}}, ""},
        MatchCase{"GET", "/users/", MatchKind::not_found, "", {}, ""},
        MatchCase{"GET", "/users/42/x", MatchKind::not_found, "", {}, ""},
        // Different capture names at the same position in different routes.
        MatchCase{"GET", "/a/1/b", MatchKind::found, "/a/{x}/b", P{{"x", "1"}}, ""},
        MatchCase{"GET", "/a/2/c", MatchKind::found, "/a/{y}/c", P{{"y", "2"}}, ""},
        MatchCase{"GET", "/a/2/d", MatchKind::not_found, "", {}, ""},
        MatchCase{"GET", "/a//b", MatchKind::not_found, "", {}, ""},
        // The rest capture takes slashes and needs at least one byte.
        MatchCase{"GET", "/files/x/y/z", MatchKind::found, "/files/{*file}", P{{"file", "x/y/z"}}, ""},
        MatchCase{"GET", "/files/x/", MatchKind::found, "/files/{*file}", P{{"file", "x/"}}, ""},
        MatchCase{"GET", "/files/", MatchKind::not_found, "", {}, ""},
        MatchCase{"GET", "/files", MatchKind::not_found, "", {}, ""},
        // A single-segment capture is more specific than a rest capture.
        MatchCase{"GET", "/mixed/7/edit", MatchKind::found, "/mixed/{id}/edit", P{{"id", "7"}}, ""},
        MatchCase{"GET", "/mixed/7/other", MatchKind::found, "/mixed/{*rest}", P{{"rest", "7/other"}}, ""},
        // Matching works on the encoded path; decoding comes later.
        MatchCase{"GET", "/users/a%2Fb", MatchKind::found, "/users/{id}", P{{"id", "a%2Fb"}}, ""},
        MatchCase{"GET", "/hello/", MatchKind::not_found, "", {}, ""},
        MatchCase{"GET", "", MatchKind::not_found, "", {}, ""},
        MatchCase{"OPTIONS", "*", MatchKind::not_found, "", {}, ""}));

TEST(RouterMatch, HeadUsesAnExplicitHeadRouteOverGet) {
  auto const router = sample_router();
  Request request("HEAD", "/explicit-head");
  auto response = net_test::run(router.dispatch(request));
  EXPECT_EQ(*response.text_body(), "explicit head");
  Request get("GET", "/explicit-head");
  EXPECT_EQ(*net_test::run(router.dispatch(get)).text_body(), "explicit get");
}

// ---- dispatch -----------------------------------------------------------------

TEST(RouterDispatch, RunsTheMatchedHandlerWithDecodedParameters) {
  Router router;
  router.get("/a/{x}/b", [](Request& r) { return answer(std::string(r.path_param("x").value_or("?"))); });
  router.get("/files/{*file}", [](Request& r) { return answer(std::string(r.path_param("file").value_or("?"))); });
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  for (auto const& c : {Case{"/a/%41%20b/b", 200, "A b"}, Case{"/a/x%2Fy/b?q=1", 200, "x/y"},
                        Case{"/files/d%2F1/e.txt", 200, "d/1/e.txt"}, Case{"/a/%zz/b", 400, ""}}) {
    Request request("GET", c.target);
    auto response = net_test::run(router.dispatch(request));
    EXPECT_EQ(response.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(*response.text_body(), c.body) << c.target;
    }
  }
}

TEST(RouterDispatch, NotFoundAndMethodNotAllowedHaveEmptyBodies) {
  Router router;
  router.get("/thing", named("thing"));
  Request unknown("GET", "/nothing");
  auto not_found = net_test::run(router.dispatch(unknown));
  EXPECT_EQ(not_found.status, 404u);
  EXPECT_EQ(*not_found.text_body(), "");
  EXPECT_FALSE(not_found.headers.contains("content-type"));

  Request wrong("DELETE", "/thing");
  auto not_allowed = net_test::run(router.dispatch(wrong));
  EXPECT_EQ(not_allowed.status, 405u);
  EXPECT_EQ(not_allowed.headers.find("allow"), "GET, HEAD");
  EXPECT_EQ(*not_allowed.text_body(), "");
}

asio::awaitable<Response> trace_around(std::string name, std::shared_ptr<std::vector<std::string>> trace,
                                       Request& request, Next const& next) {
  trace->push_back(name + ">");
  auto response = co_await next(request);
  trace->push_back("<" + name);
  response.headers.add("x-layers", name);
  co_return response;
}

//! A layer that records when it runs, before and after the rest of the chain.
platform::net::Layer tracing_layer(std::string name, std::shared_ptr<std::vector<std::string>> trace) {
  return [name = std::move(name), trace](Request& request, Next const& next) {
    return trace_around(name, trace, request, next);
  };
}

asio::awaitable<Response> refuse(unsigned status) { co_return Response::empty(status); }

TEST(RouterLayers, EachLaterLayerWrapsTheFormer) {
  auto trace = std::make_shared<std::vector<std::string>>();
  Router router;
  router.get("/x", [trace](Request&) {
    trace->push_back("handler");
    return answer("x");
  });
  router.layer(tracing_layer("inner", trace));
  router.layer(tracing_layer("outer", trace));
  Request request("GET", "/x");
  auto response = net_test::run(router.dispatch(request));
  EXPECT_EQ(*trace, (std::vector<std::string>{"outer>", "inner>", "handler", "<inner", "<outer"}));
  EXPECT_EQ(response.headers.find_all("x-layers"), (std::vector<std::string_view>{"inner", "outer"}));
}

TEST(RouterLayers, WrapTheRoutersOwnAnswersToo) {
  auto trace = std::make_shared<std::vector<std::string>>();
  Router router;
  router.post("/x", named("x"));
  router.layer(tracing_layer("guard", trace));
  for (auto const& [method, target, status] :
       {std::tuple{"GET", "/unknown", 404u}, std::tuple{"GET", "/x", 405u}, std::tuple{"POST", "/x", 200u}}) {
    trace->clear();
    Request request(method, target);
    auto response = net_test::run(router.dispatch(request));
    EXPECT_EQ(response.status, status) << target;
    EXPECT_EQ(*trace, (std::vector<std::string>{"guard>", "<guard"})) << method << " " << target;
  }
}

TEST(RouterLayers, AGuardCanAnswerWithoutRunningTheHandler) {
  bool handler_ran = false;
  Router router;
  router.get("/secret", [&handler_ran](Request&) {
    handler_ran = true;
    return answer("secret");
  });
  router.layer([](Request& request, Next const& next) {
    return request.headers().contains("authorization") ? next(request) : refuse(401);
  });
  Request refused("GET", "/secret");
  EXPECT_EQ(net_test::run(router.dispatch(refused)).status, 401u);
  EXPECT_FALSE(handler_ran);
  Request unknown("GET", "/unknown");
  EXPECT_EQ(net_test::run(router.dispatch(unknown)).status, 401u) << "unknown paths pass the guard first";
  Request allowed("GET", "/secret");
  allowed.headers().add("Authorization", "Bearer t");
  EXPECT_EQ(net_test::run(router.dispatch(allowed)).status, 200u);
  EXPECT_TRUE(handler_ran);
}

TEST(RouterLayers, RoutesAddedAfterALayerAreNotWrapped) {
  Router router;
  router.get("/before", named("before"));
  router.layer([](Request&, Next const&) { return answer("layer"); });
  router.get("/after", named("after"));
  Request before("GET", "/before");
  Request after("GET", "/after");
  EXPECT_EQ(*net_test::run(router.dispatch(before)).text_body(), "layer");
  EXPECT_EQ(*net_test::run(router.dispatch(after)).text_body(), "after");
  EXPECT_EQ(router.match("GET", "/before").layer_count, 1u);
  EXPECT_EQ(router.match("GET", "/after").layer_count, 0u);
}

// ---- body limits ----------------------------------------------------------------

TEST(RouterBodyLimit, DefaultsPerRouteAndOneLimitForAll) {
  Router router;
  router.get("/default", named("d"));
  router.post("/small", named("s"), {.body_limit = 10});
  EXPECT_EQ(router.match("GET", "/default").body_limit, platform::net::kDefaultBodyLimit);
  EXPECT_EQ(router.match("POST", "/small").body_limit, 10u);
  EXPECT_EQ(router.match("GET", "/nowhere").body_limit, platform::net::kDefaultBodyLimit);

  router.body_limit(67'108'864);
  for (auto const& [method, path] : {std::pair{"GET", "/default"}, std::pair{"POST", "/small"},
                                     std::pair{"GET", "/nowhere"}, std::pair{"PUT", "/small"}}) {
    EXPECT_EQ(router.match(method, path).body_limit, 67'108'864u) << method << " " << path;
  }
}

TEST(RouterBodyLimit, DispatchHandsTheRoutesLimitToTheRequest) {
  Router router;
  router.post("/small", [](Request& r) { return answer(std::to_string(r.body_limit())); }, {.body_limit = 10});
  Request request("POST", "/small");
  EXPECT_EQ(*net_test::run(router.dispatch(request)).text_body(), "10");
}

// A layer sees the matched route's options; a path or method no route serves
// carries the not-found answer's, whose caller is "any".
TEST(RouterOptions, TheMatchedRoutesOptionsReachTheLayers) {
  using platform::net::RouteCaller;
  using platform::net::RouteOptions;
  Router router;
  RouteOptions const node{.time_limit = std::chrono::seconds(25), .caller = RouteCaller::runtime, .kind = 3};
  router.get("/node/{id}", named("n"), node);
  router.post("/control", named("c"), {.control = true, .no_query = true});
  router.body_limit(1000);
  std::vector<std::string> seen;
  router.layer([&seen](Request& request, Next const& next) {
    auto const& o = request.route_options();
    seen.push_back(std::to_string(o.time_limit.count()) + "/" + std::to_string(static_cast<int>(o.caller)) + "/" +
                   std::to_string(o.control) + std::to_string(o.no_query) + "/" + std::to_string(o.kind) + "/" +
                   std::to_string(o.body_limit));
    return next(request);
  });
  for (auto [method, target] : {std::pair{"GET", "/node/a"}, {"HEAD", "/node/a"}, {"POST", "/control"},
                                {"GET", "/control"}, {"GET", "/nowhere"}}) {
    Request request(method, target);
    (void)net_test::run(router.dispatch(request));
  }
  // The 405 of GET "/control" reads as the path's route; "/nowhere" as the not-found answer.
  EXPECT_EQ(seen, (std::vector<std::string>{"25/1/00/3/1000", "25/1/00/3/1000", "30/0/11/0/1000", "30/0/11/0/1000",
                                            "30/3/00/0/1000"}));
  auto const listed = router.routes();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].method, "GET");
  EXPECT_EQ(listed[0].pattern, "/node/{id}");
  EXPECT_EQ(listed[0].options.caller, RouteCaller::runtime);
  EXPECT_EQ(listed[0].options.body_limit, 1000u);
  EXPECT_TRUE(listed[1].options.control);
}

// ---- merging and copying ---------------------------------------------------------

asio::awaitable<Response> add_via(std::string value, Request& request, Next const& next) {
  auto response = co_await next(request);
  response.headers.add("x-via", value);
  co_return response;
}

platform::net::Layer header_layer(std::string value) {
  return [value = std::move(value)](Request& request, Next const& next) { return add_via(value, request, next); };
}

TEST(RouterMerge, EachRouteKeepsItsLayersAndTheFirstKeepsItsNotFound) {
  Router api;
  api.get("/api", named("api"));
  api.body_limit(1000);
  api.layer(header_layer("api-guard"));
  Router transport;
  transport.get("/transport", named("transport"));
  transport.layer(header_layer("transport-guard"));
  Router merged = api;
  merged.merge(transport);

  struct Case {
    std::string path;
    unsigned status;
    std::string via;
    std::size_t limit;
  };
  for (auto const& c : {Case{"/api", 200, "api-guard", 1000}, Case{"/transport", 200, "transport-guard", 2'097'152},
                        Case{"/unknown", 404, "api-guard", 1000}}) {
    Request request("GET", c.path);
    auto response = net_test::run(merged.dispatch(request));
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.headers.find_all("x-via"), (std::vector<std::string_view>{c.via})) << c.path;
    EXPECT_EQ(merged.match("GET", c.path).body_limit, c.limit) << c.path;
  }
}

TEST(RouterMerge, MethodsOfTheSamePathFromBothRoutersCombine) {
  Router first;
  first.get("/items/{id}", named("get"));
  Router second;
  second.del("/items/{id}", named("delete"));
  first.merge(second);
  EXPECT_EQ(first.match("DELETE", "/items/3").kind, MatchKind::found);
  EXPECT_EQ(first.match("PUT", "/items/3").allow, "GET, HEAD, DELETE");
}

TEST(RouterCopy, LayeringACopyLeavesTheOriginalAlone) {
  Router api;
  api.get("/x", named("x"));
  Router control = api;
  control.layer(header_layer("filter"));
  Request via_api("GET", "/x");
  Request via_control("GET", "/x");
  EXPECT_TRUE(net_test::run(api.dispatch(via_api)).headers.find_all("x-via").empty());
  EXPECT_EQ(net_test::run(control.dispatch(via_control)).headers.find_all("x-via").size(), 1u);
}

// ---- programming errors ------------------------------------------------------------

struct BadTable {
  std::string name;
  void (*build)(Router&);
};

class RouterTableFault : public testing::TestWithParam<BadTable> {};

TEST_P(RouterTableFault, EndsTheProcessAtStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Router router;
        GetParam().build(router);
      },
      "invalid route");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RouterTableFault,
    testing::Values(
        BadTable{"NoLeadingSlash", [](Router& r) { r.get("x", named("x")); }},
        BadTable{"RestNotLast", [](Router& r) { r.get("/a/{*rest}/b", named("x")); }},
        BadTable{"EmptyCaptureName", [](Router& r) { r.get("/a/{}", named("x")); }},
        BadTable{"UnclosedCapture", [](Router& r) { r.get("/a/{x", named("x")); }},
        BadTable{"StrayBrace", [](Router& r) { r.get("/a/b}c", named("x")); }},
        BadTable{"SameNameTwice", [](Router& r) { r.get("/a/{x}/{x}", named("x")); }},
        BadTable{"SameMethodTwice", [](Router& r) { r.get("/a", named("x")).get("/a", named("y")); }},
        BadTable{"SameShapeOtherNames", [](Router& r) { r.get("/a/{x}", named("x")).post("/a/{y}", named("y")); }},
        BadTable{"MergeDuplicate",
                 [](Router& r) {
                   Router other;
                   other.get("/a", named("y"));
                   r.get("/a", named("x")).merge(other);
                 }}),
    [](testing::TestParamInfo<BadTable> const& info) { return info.param.name; });

}  // namespace
