#include "workspace/core/view_launch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json.hpp"

namespace view_launch_test {

namespace json = boost::json;
using namespace workspace::core;

json::value parse(std::string_view text) { return *platform::json::parse(text); }

struct RouteCase {
  std::string target;
  std::string main_answer;
  std::string route;  // the route, or the error code
  unsigned status = 0;  // 0: accepted
};

//! The route, or the error code and status, that the case names.
template <class Route>
void expect_route(Route const& route, RouteCase const& c) {
  if (c.status == 0) {
    ASSERT_TRUE(route.has_value()) << route.error().code;
    EXPECT_EQ(*route, c.route);
  } else {
    ASSERT_FALSE(route.has_value()) << *route;
    EXPECT_EQ(route.error().code, c.route);
    EXPECT_EQ(route.error().status, c.status);
  }
}

class ViewLaunchFrontendRoute : public testing::TestWithParam<RouteCase> {};

TEST_P(ViewLaunchFrontendRoute, TakesMainsRouteOrTheTargetsOwnWhenItIsOneOfTheFour) {
  auto const& c = GetParam();
  expect_route(devtools_frontend_route(c.target, parse(c.main_answer)), c);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ViewLaunchFrontendRoute,
    testing::Values(RouteCase{"aggregate", "{}", "/devtools"}, RouteCase{"page", "{}", "/devtools-page"},
                    RouteCase{"service", "{}", "/devtools-service"}, RouteCase{"widget", "{}", "/devtools-widget"},
                    // Main may pick any of the four, whatever the target.
                    RouteCase{"page", R"({"frontendRoute":"/devtools-widget"})", "/devtools-widget"},
                    RouteCase{"aggregate", R"({"frontendRoute":5})", "/devtools"},
                    RouteCase{"page", R"({"frontendRoute":"/x"})", "invalid_devtools_frontend_route", 502},
                    RouteCase{"page", R"({"frontendRoute":"/devtools?x"})", "invalid_devtools_frontend_route", 502},
                    RouteCase{"page", R"({"frontendRoute":""})", "invalid_devtools_frontend_route", 502}));

class ViewLaunchTargetRoute : public testing::TestWithParam<RouteCase> {};

TEST_P(ViewLaunchTargetRoute, BuildsOrChecksTheRouteOfTheTarget) {
  auto const& c = GetParam();
  expect_route(devtools_target_route(c.target, parse(c.main_answer)), c);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ViewLaunchTargetRoute,
    testing::Values(
        RouteCase{"aggregate", "{}", "/devtools"}, RouteCase{"service", "{}", "/cdp/service"},
        RouteCase{"widget", "{}", "/cdp/widget"},
        RouteCase{"page", R"({"currentPageWebviewId":"a b"})", "/cdp/page?webviewId=a+b"},
        RouteCase{"page", R"({"currentPageWebviewId":"1&x=2"})", "/cdp/page?webviewId=1%26x%3D2"},
        RouteCase{"page", "{}", "debug_target_not_ready", 409},
        RouteCase{"page", R"({"currentPageWebviewId":""})", "debug_target_not_ready", 409},
        RouteCase{"page", R"({"currentPageWebviewId":7})", "debug_target_not_ready", 409},
        // A page id longer than 256 bytes cannot name a page.
        RouteCase{"page", R"({"currentPageWebviewId":")" + std::string(257, 'w') + "\"}",
                  "invalid_devtools_target_route", 502},
        // Main's own routes are checked against the target's form.
        RouteCase{"page", R"({"targetRoute":"/cdp/page"})", "/cdp/page"},
        RouteCase{"page", R"({"targetRoute":"/cdp/page?webviewId=9"})", "/cdp/page?webviewId=9"},
        RouteCase{"page", R"({"targetRoute":"/cdp/page?webviewId=1&x=2"})", "invalid_devtools_target_route", 502},
        RouteCase{"page", R"({"targetRoute":"/cdp/page?webviewId=1&"})", "invalid_devtools_target_route", 502},
        RouteCase{"page", R"({"targetRoute":"/cdp/page?webviewId="})", "invalid_devtools_target_route", 502},
        RouteCase{"page", R"({"targetRoute":"/cdp/page?id=1"})", "invalid_devtools_target_route", 502},
        RouteCase{"page", R"({"targetRoute":"/cdp/page?webviewId=%zz"})", "invalid_devtools_target_route", 502},
        RouteCase{"page", R"({"targetRoute":"/cdp/pages?webviewId=1"})", "invalid_devtools_target_route", 502},
        RouteCase{"service", R"({"targetRoute":"/cdp/service?x=1"})", "invalid_devtools_target_route", 502},
        RouteCase{"service", R"({"targetRoute":"/cdp/widget"})", "invalid_devtools_target_route", 502},
        RouteCase{"aggregate", R"({"targetRoute":"/devtools"})", "/devtools"},
        RouteCase{"aggregate", R"({"targetRoute":"/devtools?"})", "invalid_devtools_target_route", 502}));

TEST(ViewLaunchTargets, PreferMainsListThenTheSimulatorsThenAggregate) {
  EXPECT_EQ(available_debug_targets(parse(R"({"availableTargets":["page"]})"),
                                    parse(R"({"availableTargets":["service"]})")),
            (json::array{"page"}));
  EXPECT_EQ(available_debug_targets(parse(R"({"availableTargets":"page"})"),
                                    parse(R"({"availableTargets":["service"]})")),
            (json::array{"service"}));
  EXPECT_EQ(available_debug_targets(parse("{}"), parse("{}")), (json::array{"aggregate"}));
}

TEST(ViewLaunchDevice, ApiNamesAreTheBuiltinsThenEachMethodsLastSegmentOnce) {
  struct Case {
    std::string builtins;
    std::string registered;
    std::string names;
  };
  Case const cases[] = {
      {R"(["a"])", R"(["x.y.z","w.","a","q"])", R"(["a","z","q"])"},
      {R"(["b","a"])", R"(["p.a","p.c","q.c","d"])", R"(["b","a","c","d"])"},
      {"null", R"(["x.y",5,""])", R"(["y"])"},
      {R"([])", R"([])", R"([])"},
  };
  for (auto const& c : cases) {
    auto const builtins = parse(c.builtins);
    EXPECT_EQ(json::value(device_api_names(&builtins, parse(c.registered).get_array())), parse(c.names))
        << c.registered;
  }
  EXPECT_TRUE(device_method_names_valid(parse(R"(["x.y.z","w.","a"])").get_array()));
  EXPECT_FALSE(device_method_names_valid(parse(R"(["."])").get_array()));
  EXPECT_FALSE(device_method_names_valid(parse(R"(["x.."])").get_array()));
  EXPECT_FALSE(device_method_names_valid(parse(R"([""])").get_array()));
  EXPECT_FALSE(device_method_names_valid(parse(R"([5])").get_array()));
}

TEST(ViewLaunchDevice, AvailabilityAndAbsenceRewriteTheBootstrap) {
  struct Case {
    std::string name;
    std::string before;
    bool available;
    bool stopped;
    std::string after;
  };
  Case const cases[] = {
      {"available, blocked before", R"({"runtimeApiNamesBuiltins":["a"],"launchBlockedReason":"virtual-device-service-stopped","requiresVirtualDevice":true,"virtualDeviceBlocked":true})",
       true, false,
       R"({"runtimeApiNamesBuiltins":["a"],"requiresVirtualDevice":true,"virtualDeviceBlocked":false,"runtimeApiNames":["a","m"],"virtualDeviceLeaseId":"L","virtualDeviceSyncPending":false})"},
      {"available keeps another reason", R"({"launchBlockedReason":"other"})", true, false,
       R"({"launchBlockedReason":"other","runtimeApiNames":["m"],"virtualDeviceLeaseId":"L","virtualDeviceBlocked":false,"virtualDeviceSyncPending":false})"},
      {"stopping, required", R"({"requiresVirtualDevice":true,"runtimeApiNamesBuiltins":["a"],"runtimeApiNames":["a","m"],"virtualDeviceLeaseId":"L"})",
       false, true,
       R"({"requiresVirtualDevice":true,"runtimeApiNamesBuiltins":["a"],"runtimeApiNames":["a"],"virtualDeviceLeaseId":null,"virtualDeviceBlocked":true,"virtualDeviceSyncPending":false,"launchBlockedReason":"virtual-device-service-stopped"})"},
      {"unavailable, required", R"({"requiresVirtualDevice":true})", false, false,
       R"({"requiresVirtualDevice":true,"runtimeApiNames":[],"virtualDeviceLeaseId":null,"virtualDeviceBlocked":true,"virtualDeviceSyncPending":false,"launchBlockedReason":"virtual-device-service-unavailable"})"},
      {"not required loses a device reason", R"({"requiresVirtualDevice":"yes","launchBlockedReason":"virtual-device-service-unavailable"})",
       false, true,
       R"({"requiresVirtualDevice":"yes","runtimeApiNames":[],"virtualDeviceLeaseId":null,"virtualDeviceBlocked":false,"virtualDeviceSyncPending":false})"},
      {"not required keeps another reason", R"({"launchBlockedReason":"other"})", false, false,
       R"({"launchBlockedReason":"other","runtimeApiNames":[],"virtualDeviceLeaseId":null,"virtualDeviceBlocked":false,"virtualDeviceSyncPending":false})"},
  };
  auto const registered = parse(R"(["dev.m"])").get_array();
  for (auto const& c : cases) {
    auto bootstrap = parse(c.before).get_object();
    if (c.available) {
      apply_device_available(bootstrap, "L", registered);
    } else {
      apply_device_unavailable(bootstrap, c.stopped);
    }
    EXPECT_EQ(json::value(bootstrap), parse(c.after)) << c.name;
  }
}

}  // namespace view_launch_test
