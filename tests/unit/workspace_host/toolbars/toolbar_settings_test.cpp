// The argument rules of the toolbar's project, simulator and debug methods,
// and the debug follow-up of a compilation-mode change, as tables over the
// rule functions.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "workspace/host/toolbars/toolbar_settings.hpp"

namespace workspace::host::toolbar_settings_test {

namespace json = boost::json;

//! `text` repeated `count` times.
std::string times(std::string const& text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

//! [{"<member>": "<text>"}] as an argument array.
std::string one_member(std::string const& member, std::string const& text) {
  return R"([{")" + member + R"(":")" + text + R"("}])";
}

std::string refusal_of(std::string const& method, std::string const& args) {
  auto const refusal = toolbar_argument_refusal(method, json::parse(args).as_array());
  return refusal ? std::string(*refusal) : "ok";
}

struct RuleCase {
  std::string method;
  std::string args;
  std::string expected;
};

TEST(ToolbarArguments, EachMethodRefusesWhatItMayNotPassOn) {
  std::string const emoji = "\xF0\x9F\x98\x80";  // one code point, two UTF-16 units
  std::string const size = R"("screenWidth":375,"screenHeight":812,"safeHeight":34)";
  std::vector<RuleCase> const cases = {
      // Methods without arguments.
      {"project.getCompilationMode", "[]", "ok"},
      {"project.getCompilationMode", "[1]", "invalid_toolbar_arguments"},
      {"project.getPluginRuntimeEnvironment", "[null]", "invalid_toolbar_arguments"},
      {"simulator.getSimulatorSettings", "[{}]", "invalid_toolbar_arguments"},
      {"simulator.reload", "[true]", "invalid_toolbar_arguments"},
      {"simulator.loadUrl", "[]", "ok"},
      {"simulator.loadUrl", "[false]", "ok"},
      {"simulator.loadUrl", R"(["true"])", "invalid_toolbar_arguments"},
      {"simulator.loadUrl", "[true,true]", "invalid_toolbar_arguments"},
      // The compilation mode.
      {"project.setCompilationMode", "[]", "invalid_toolbar_arguments"},
      {"project.setCompilationMode", "[{},{}]", "invalid_toolbar_arguments"},
      {"project.setCompilationMode", "[5]", "invalid_compilation_mode"},
      {"project.setCompilationMode", R"([{"page":5}])", "invalid_compilation_mode"},
      {"project.setCompilationMode", R"([{"page":"p","x":1}])", "invalid_compilation_mode"},
      {"project.setCompilationMode", R"([{"params":true}])", "invalid_compilation_mode"},
      {"project.setCompilationMode", one_member("page", times("a", 2047) + emoji), "invalid_compilation_mode"},
      {"project.setCompilationMode", one_member("page", times("a", 2046) + emoji), "ok"},
      {"project.setCompilationMode", one_member("page", times("a", 2048)), "ok"},
      {"project.setCompilationMode", one_member("params", times("b", 8193)), "invalid_compilation_mode"},
      {"project.setCompilationMode", one_member("params", times("b", 8192)), "ok"},
      {"project.setCompilationMode", R"([{"page":null}])", "ok"},
      {"project.setCompilationMode", "[{}]", "ok"},
      // Simulator settings.
      {"simulator.updateSimulatorSettings", "[]", "invalid_toolbar_arguments"},
      {"simulator.updateSimulatorSettings", "[[]]", "invalid_simulator_settings"},
      {"simulator.updateSimulatorSettings", R"([{"zoom":100}])", "invalid_simulator_settings"},
      {"simulator.updateSimulatorSettings", R"([{"zoom":"90"}])", "invalid_simulator_settings"},
      {"simulator.updateSimulatorSettings", R"([{"lowPhoneMode":null}])", "invalid_simulator_settings"},
      {"simulator.updateSimulatorSettings", R"([{"debugEnv":"test"}])", "invalid_simulator_settings"},
      {"simulator.updateSimulatorSettings", R"([{"network":"wifi"}])", "invalid_simulator_settings"},
      {"simulator.updateSimulatorSettings", R"([{"theme":"Dark"}])", "invalid_simulator_settings"},
      {"simulator.updateSimulatorSettings", R"([{"x":1}])", "invalid_simulator_settings"},
      {"simulator.updateSimulatorSettings", one_member("model", times("m", 129)), "invalid_simulator_settings"},
      {"simulator.updateSimulatorSettings", one_member("model", times("m", 128)), "ok"},
      {"simulator.updateSimulatorSettings", one_member("langKey", times("k", 33)), "invalid_simulator_settings"},
      {"simulator.updateSimulatorSettings", one_member("langKey", times("k", 32)), "ok"},
      {"simulator.updateSimulatorSettings",
       R"([{"model":"m","zoom":"75","lowPhoneMode":false,"network":"3G","theme":"dark","langKey":"en","debugEnv":"daily"}])",
       "ok"},
      {"simulator.updateSimulatorSettings", "[{}]", "ok"},
      // Custom sizes.
      {"simulator.setCustomSimulatorSize", "[]", "invalid_toolbar_arguments"},
      {"simulator.setCustomSimulatorSize", "[null]", "invalid_simulator_size"},
      {"simulator.setCustomSimulatorSize", R"([{"name":"  ",)" + size + "}]", "invalid_simulator_size"},
      {"simulator.setCustomSimulatorSize", R"([{"name":5,)" + size + "}]", "invalid_simulator_size"},
      {"simulator.setCustomSimulatorSize", R"([{"name":")" + times("n", 129) + R"(",)" + size + "}]",
       "invalid_simulator_size"},
      {"simulator.setCustomSimulatorSize", R"([{"name":" )" + times("n", 127) + R"(",)" + size + "}]", "ok"},
      {"simulator.setCustomSimulatorSize",
       R"([{"name":"a","screenWidth":99.5,"screenHeight":812,"safeHeight":34}])", "invalid_simulator_size"},
      {"simulator.setCustomSimulatorSize",
       R"([{"name":"a","screenWidth":375,"screenHeight":10000.5,"safeHeight":34}])", "invalid_simulator_size"},
      {"simulator.setCustomSimulatorSize",
       R"([{"name":"a","screenWidth":375,"screenHeight":812,"safeHeight":-1}])", "invalid_simulator_size"},
      {"simulator.setCustomSimulatorSize",
       R"([{"name":"a","screenWidth":"375","screenHeight":812,"safeHeight":0}])", "invalid_simulator_size"},
      {"simulator.setCustomSimulatorSize", R"([{"name":"a","screenWidth":375,"screenHeight":812}])",
       "invalid_simulator_size"},
      {"simulator.setCustomSimulatorSize",
       R"([{"name":"a","screenWidth":100,"screenHeight":10000,"safeHeight":0,"extra":[]}])", "ok"},
      {"simulator.setCustomSimulatorSize",
       R"([{"name":"a","screenWidth":100.25,"screenHeight":9999.75,"safeHeight":10000}])", "ok"},
      // Deleting a size: every fault has the method's own code.
      {"simulator.deleteCustomSimulatorSize", "[]", "invalid_simulator_size_name"},
      {"simulator.deleteCustomSimulatorSize", "[1]", "invalid_simulator_size_name"},
      {"simulator.deleteCustomSimulatorSize", R"(["a","b"])", "invalid_simulator_size_name"},
      {"simulator.deleteCustomSimulatorSize", R"([")" + times("n", 129) + R"("])", "invalid_simulator_size_name"},
      {"simulator.deleteCustomSimulatorSize", R"([")" + times("n", 128) + R"("])", "ok"},
      // Debug controls.
      {"debug.close", "[1]", "invalid_toolbar_arguments"},
      {"debug.getStatus", "[]", "ok"},
      {"debug.listDebugPairings", "[null]", "invalid_toolbar_arguments"},
      {"debug.listUsbDevices", R"(["yes"])", "invalid_toolbar_arguments"},
      {"debug.listUsbDevices", "[true]", "ok"},
      {"debug.listUsbDevices", "[]", "ok"},
      {"debug.start", "[]", "invalid_debug_type"},
      {"debug.start", R"(["LAN"])", "invalid_debug_type"},
      {"debug.start", R"(["usb",null,1])", "invalid_debug_type"},
      {"debug.start", "[1]", "invalid_debug_type"},
      {"debug.start", R"(["usb",{"serial":"x"}])", "invalid_debug_selection"},
      {"debug.start", R"(["usb","ios"])", "invalid_debug_selection"},
      {"debug.start", R"(["usb",{"platform":"web"}])", "invalid_debug_selection"},
      {"debug.start", R"(["usb",{"pairingId":7}])", "invalid_debug_selection"},
      {"debug.start", R"(["usb",{"deviceId":")" + times("d", 257) + R"("}])", "invalid_debug_selection"},
      {"debug.start", R"(["usb",{"deviceId":")" + times("d", 256) + R"("}])", "ok"},
      {"debug.start", R"(["lan"])", "ok"},
      {"debug.start", R"(["usb",null])", "ok"},
      {"debug.start", R"(["usb",{"platform":"usb"}])", "ok"},
      {"debug.start", R"(["mqtt",{"platform":"harmony","deviceId":"d","pairingId":"p"}])", "ok"},
      {"debug.openUsbMiniapp", "[null]", "invalid_usb_arguments"},
      {"debug.openUsbMiniapp", "[]", "invalid_toolbar_arguments"},
      {"debug.openUsbMiniapp", R"([{"any":1}])", "ok"},
      {"debug.updateUsbPackage", "[5]", "invalid_usb_arguments"},
      {"debug.updateUsbPackage", "[null]", "ok"},
      {"debug.clearUsbPackage", "[{},{}]", "invalid_toolbar_arguments"},
      {"debug.clearUsbPackage", "[{}]", "ok"},
      // Not this table's methods.
      {"debug.pairings.list", "[1]", "ok"},
      {"release.getVersions", "[1]", "ok"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(refusal_of(c.method, c.args), c.expected) << c.method << " " << c.args.substr(0, 80);
  }
}

TEST(ToolbarArguments, AModeIsPassedOnWithBothMembersAsTexts) {
  struct ModeCase {
    char const* args;
    char const* passed_on;
  };
  std::vector<ModeCase> const cases = {
      {R"([{"page":null}])", R"({"page":"","params":""})"},
      {"[{}]", R"({"page":"","params":""})"},
      {R"([{"params":"x=1","page":"pages/a"}])", R"({"page":"pages/a","params":"x=1"})"},
  };
  for (auto const& c : cases) {
    auto const mode = read_compilation_mode(json::parse(c.args).as_array());
    ASSERT_TRUE(mode) << c.args;
    EXPECT_EQ(json::serialize(*mode), c.passed_on) << c.args;
  }
}

TEST(ToolbarArguments, DebugControlsGoOutUnderTheirRuntimeNames) {
  EXPECT_EQ(debug_control_method("debug.listDebugPairings"), "debug.pairings.list");
  for (char const* same : {"debug.getAutomationStatus", "debug.getActivePairingQr", "debug.listUsbDevices",
                           "debug.getUsbStatus", "debug.listUsbMiniapps", "debug.start", "debug.close",
                           "debug.reconnect", "debug.reload", "debug.getStatus", "debug.getConnectionState",
                           "debug.openUsbMiniapp", "debug.closeUsbMiniapp", "debug.updateUsbPackage",
                           "debug.clearUsbPackage"}) {
    EXPECT_EQ(debug_control_method(same), same);
  }
  // The runtime's own name is not a toolbar method.
  EXPECT_FALSE(debug_control_method("debug.pairings.list"));
  EXPECT_FALSE(debug_control_method("debug.compiler.x"));
}

TEST(ToolbarArguments, TheDebugSessionFollowsAModeChangeByItsStatus) {
  struct FollowCase {
    char const* status;
    char const* follow_up;
  };
  std::vector<FollowCase> const cases = {
      {R"({"secure":true,"miniappSelected":true})", "debug.reload"},
      {R"({"secure":true,"miniappSelected":true,"handshake":true})", "debug.reload"},
      {R"({"secure":true})", ""},
      {R"({"secure":true,"transportConnected":true})", ""},
      {R"({"secure":"yes","handshake":true})", "debug.close"},
      {R"({"transportConnected":true})", "debug.close"},
      {R"({"secure":false,"miniappSelected":true})", ""},
      {R"({"transportConnected":1,"handshake":"true"})", ""},
      {"{}", ""},
      {"null", ""},
      {R"([{"secure":true,"miniappSelected":true}])", ""},
      {R"("debug.reload")", ""},
  };
  for (auto const& c : cases) {
    auto const follow_up = usb_status_follow_up(json::parse(c.status));
    EXPECT_EQ(follow_up ? std::string(*follow_up) : std::string(), c.follow_up) << c.status;
  }
}

}  // namespace workspace::host::toolbar_settings_test
