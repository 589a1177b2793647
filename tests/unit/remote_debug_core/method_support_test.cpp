#include "remote_debug_core/method_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace remote_debug_core {
namespace {

TEST(MethodSupport, Table) {
  using enum MethodSupport;
  struct Case {
    std::string target;
    std::optional<std::string> platform;
    std::string method;
    MethodSupport expected;
  };
  std::string const synthetic_logic = R"({"type":"logic","cdp_backend":"synthetic"})";
  std::string const lynx = R"({"type":"view","cdp_backend":"lynx"})";
  std::string const lynx_empty = R"({"type":"view","cdp_backend":"lynx","capabilities":[]})";
  std::string const by_caps = R"({"type":"view","cdp_backend":"lynx","capabilities":["Runtime",7,"Page.captureScreenshot"]})";
  std::string const logic_caps = R"({"type":"logic","cdp_backend":"synthetic","capabilities":["Debugger"]})";
  std::string const native = R"({"type":"native","cdp_backend":"other"})";
  std::string const web = R"({"type":"web","cdp_backend":"other"})";
  for (auto const& c : std::vector<Case>{
           {synthetic_logic, "Android", "Runtime.evaluate", supported},
           {synthetic_logic, "Android", "Profiler.stopPreciseCoverage", unsupported},
           {synthetic_logic, "iOS", "Runtime.evaluate", unknown},
           {synthetic_logic, std::nullopt, "Profiler.stopPreciseCoverage", unknown},
           {logic_caps, "Android", "Debugger.enable", supported},
           {logic_caps, "Android", "Runtime.evaluate", unsupported},
           {lynx, "Android", "DOM.getDocument", supported},
           {lynx, "Android", "Overlay.highlightNode", supported},
           {lynx, "Android", "Runtime.evaluate", unsupported},
           {lynx_empty, "Android", "DOM.getDocument", unsupported},
           {lynx_empty, "Android", "Runtime.evaluate", unsupported},
           {by_caps, "iOS", "Runtime.evaluate", supported},
           {by_caps, "iOS", "Page.captureScreenshot", supported},
           {by_caps, "iOS", "Page.reload", unsupported},
           {native, "Android", "DOM.getDocument", unsupported},
           {web, "Android", "DOM.getDocument", unknown},
           {R"({"type":"view","capabilities":["Foo"]})", "Android", "Foo", supported},
           {R"({"type":"view","capabilities":["Foo"]})", "Android", "Foo.bar", supported},
           {R"({"type":"view","capabilities":["Foo.bar"]})", "Android", "Foo", unsupported},
       }) {
    auto target = CdpJson::parse(c.target);
    ASSERT_TRUE(target.has_value());
    std::optional<std::string_view> platform;
    if (c.platform) platform = *c.platform;
    EXPECT_EQ(method_support(*target, platform, c.method), c.expected) << c.target << " " << c.method;
  }
}

TEST(MethodSupport, BackendKindAndDeviceInfo) {
  auto json = [](std::string const& text) { return *CdpJson::parse(text); };
  EXPECT_EQ(target_backend_kind(json(R"({"type":"native"})")), "native");
  EXPECT_EQ(target_backend_kind(json(R"({"type":"view","cdp_backend":"lynx"})")), "native");
  EXPECT_EQ(target_backend_kind(json(R"({"type":"view","cdp_backend":"synthetic"})")), "web");
  EXPECT_EQ(target_backend_kind(json(R"({"type":"web"})")), "web");
  EXPECT_EQ(target_backend_kind(json(R"({"type":"logic"})")), std::nullopt);

  CdpJson const logic = json(R"({"type":"logic","cdp_backend":"synthetic"})");
  CdpJson const android = json(R"({"platform":"Android"})");
  EXPECT_FALSE(target_supports_method(logic, &android, "Page.reload"));
  EXPECT_TRUE(target_supports_method(logic, nullptr, "Page.reload")) << "unknown counts as supported";
}

}  // namespace
}  // namespace remote_debug_core
