// The reference of a runtime target built from its status, the equality of
// two references, what a target's capability list allows, and the
// capability map handed out beside a reference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.hpp"
#include "workspace/host/remote_debug/runtime/runtime_reference.hpp"

namespace workspace::host::remote_debug {
namespace {

namespace json = boost::json;

json::value reference_json(std::string_view text) { return platform::json::parse(text).value(); }

TEST(RuntimeReference, BuiltFromTheTargetStatus) {
  struct Case {
    char const* name;
    char const* target;
    char const* status;
    char const* expected;  // the reference's sorted text, or the error code
  };
  Case const cases[] = {
      {"a numeric snake_case session id becomes its text", "page", R"({"session_id":12,"generation":"g"})",
       R"({"connectionGeneration":"c9","generation":"g","kind":"lan","sessionId":"12","target":"page"})"},
      {"camelCase wins over snake_case", "page", R"({"sessionId":"a","session_id":"b","generation":"g"})",
       R"({"connectionGeneration":"c9","generation":"g","kind":"lan","sessionId":"a","target":"page"})"},
      {"a service without a session id is the service", "service", R"({"generation":"g"})",
       R"({"connectionGeneration":"c9","generation":"g","kind":"lan","sessionId":"service","target":"service"})"},
      {"a page without a session id is not ready", "page", R"({"generation":"g"})", "REMOTE_DEBUG_TARGET_NOT_READY"},
      {"an empty session id is not ready", "page", R"({"sessionId":"","generation":"g"})",
       "REMOTE_DEBUG_TARGET_NOT_READY"},
      {"a session id of another type counts as none", "page", R"({"sessionId":true})",
       "REMOTE_DEBUG_TARGET_NOT_READY"},
      {"an object generation is its compact text", "page", R"({"sessionId":"s","generation":{"a":1}})",
       R"({"connectionGeneration":"c9","generation":"{\"a\":1}","kind":"lan","sessionId":"s","target":"page"})"},
      {"a numeric generation is its decimal text", "page", R"({"sessionId":"s","generation":7})",
       R"({"connectionGeneration":"c9","generation":"7","kind":"lan","sessionId":"s","target":"page"})"},
      {"no generation: four parts joined", "page", R"({"session_generation":3,"instance_id":"a9","session_id":12})",
       R"({"connectionGeneration":"c9","generation":"3:a9::12","kind":"lan","sessionId":"12","target":"page"})"},
      {"a null camelCase member is copied over the snake_case one", "page",
       R"({"sessionId":"s","generation":"g","deviceId":null,"device_id":"x"})",
       R"({"connectionGeneration":"c9","deviceId":null,"generation":"g","kind":"lan","sessionId":"s","target":"page"})"},
      {"snake_case members are stored under their camelCase names", "page",
       R"({"sessionId":"s","generation":"g","miniapp_id":"m","renderer_type":"native","cdp_backend":"lynx","capabilities":["DOM"]})",
       R"({"cdpBackend":"lynx","cdpCapabilities":["DOM"],"connectionGeneration":"c9","generation":"g","kind":"lan","miniappId":"m","rendererType":"native","sessionId":"s","target":"page"})"},
      {"a status that is no object gives a service its own id only", "service", "[1]",
       R"({"connectionGeneration":"c9","generation":":::service","kind":"lan","sessionId":"service","target":"service"})"},
  };
  for (auto const& c : cases) {
    auto built = build_runtime_reference("lan", "c9", c.target, reference_json(c.status));
    auto const text = built ? platform::json::write(*built) : built.error();
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

TEST(RuntimeReference, SameReferenceComparesSevenMembers) {
  auto const base = std::string(R"("kind":"lan","target":"page","generation":"g","connectionGeneration":"c","sessionId":"s")");
  struct Case {
    char const* name;
    std::string a;
    std::string b;
    bool same;
  };
  Case const cases[] = {
      {"identical", "{" + base + "}", "{" + base + "}", true},
      {"differing only in the capabilities and the renderer", "{" + base + R"(,"cdpCapabilities":["DOM"],"rendererType":"web"})",
       "{" + base + R"(,"cdpCapabilities":[],"rendererType":"native","cdpBackend":"lynx"})", true},
      {"lacking deviceId against deviceId null", "{" + base + "}", "{" + base + R"(,"deviceId":null})", false},
      {"another generation", "{" + base + "}",
       R"({"kind":"lan","target":"page","generation":"h","connectionGeneration":"c","sessionId":"s"})", false},
      {"another connection generation", "{" + base + "}",
       R"({"kind":"lan","target":"page","generation":"g","connectionGeneration":"d","sessionId":"s"})", false},
      {"another miniappId", "{" + base + R"(,"miniappId":"a"})", "{" + base + R"(,"miniappId":"b"})", false},
      {"no object lacks every member", "[]", "5", true},
      {"no object against a reference", "{" + base + "}", "null", false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(same_runtime_reference(reference_json(c.a), reference_json(c.b)), c.same) << c.name;
    EXPECT_EQ(same_runtime_reference(reference_json(c.b), reference_json(c.a)), c.same) << c.name << " (turned)";
  }
}

// The check made before every gesture step reads the live status without
// building a reference: every answer must be the one that building the
// reference and comparing it gives, for every pair of status and reference.
TEST(RuntimeReference, CheckAnswersAsBuildingAndComparing) {
  char const* const statuses[] = {
      R"({"sessionId":"17","generation":"g1"})",
      R"({"sessionId":"17","generation":"g2"})",
      R"({"session_id":17,"generation":"g1"})",
      R"({"sessionId":17.0,"generation":"g1"})",
      R"({"sessionId":"18","generation":"g1"})",
      R"({"sessionId":"","generation":"g1"})",
      R"({"sessionId":true,"generation":"g1"})",
      R"({"generation":"g1"})",
      R"({"sessionId":"17","generation":7})",
      R"({"sessionId":"17","generation":{"a":1}})",
      R"({"sessionId":"17","generation":null})",
      R"({"session_generation":3,"instance_id":"a9","session_id":12})",
      R"({"session_generation":4,"instance_id":"a9","session_id":12})",
      R"({"session_generation":3,"instance_id":"b9","session_id":12})",
      R"({"session_generation":3,"instance_id":"a:9","operation_id":"o","session_id":12})",
      R"({"session_generation":"3:a","instance_id":"9","operation_id":"o","session_id":12})",
      R"({"instance_id":"a9"})",
      R"({"sessionId":"17","generation":"g1","deviceId":null,"device_id":"x"})",
      R"({"sessionId":"17","generation":"g1","device_id":"x"})",
      R"({"sessionId":"17","generation":"g1","deviceId":"x","miniappId":{"m":[1]}})",
      R"({"sessionId":"17","generation":"g1","miniapp_id":{"m":[1]},"rendererType":"native"})",
      R"([1])",
      R"(null)",
  };
  // References: each status's own, plus ones no status builds.
  std::vector<json::object> references;
  for (char const* kind : {"lan", "usb"}) {
    for (char const* connection : {"c1", "c2"}) {
      for (char const* target : {"page", "service"}) {
        for (auto const* status : statuses) {
          auto built = build_runtime_reference(kind, connection, target, reference_json(status));
          if (built) references.push_back(*built);
        }
      }
    }
  }
  for (char const* odd : {
           R"({"kind":"lan","target":"page","generation":"g1","connectionGeneration":"c1","sessionId":17})",
           R"({"kind":"lan","target":5,"generation":"g1","connectionGeneration":"c1","sessionId":"17"})",
           R"({"kind":"lan","generation":"g1","connectionGeneration":"c1","sessionId":"17"})",
           R"({"kind":"lan","target":"","generation":"g1","connectionGeneration":"c1","sessionId":"17"})",
           R"({"kind":"lan","target":"page","generation":"g1","connectionGeneration":"c1","sessionId":"17","deviceId":"x"})",
           R"({"kind":"lan","target":"page","generation":"3:a9::","connectionGeneration":"c1","sessionId":"17"})",
           R"({"kind":"lan","target":"page","generation":"3:a9::12:","connectionGeneration":"c1","sessionId":"12"})",
           R"({"kind":"lan","target":"page","generation":["g1"],"connectionGeneration":"c1","sessionId":"17"})",
           R"({})",
       }) {
    references.push_back(reference_json(odd).as_object());
  }
  for (auto const& reference : references) {
    RuntimeReferenceCheck const check(reference);
    auto const* target = reference.if_contains("target");
    // A view of the reference's own string: with "" as the other branch, `?:` would copy it into a temporary.
    std::string_view const target_text =
        target != nullptr && target->is_string() ? std::string_view(target->get_string()) : std::string_view();
    for (auto const* status : statuses) {
      auto const value = reference_json(status);
      auto const built = build_runtime_reference("lan", "c1", target_text, value);
      std::string const expected = !built                                     ? built.error()
                                   : same_runtime_reference(*built, reference) ? "same"
                                                                               : std::string(kStaleRuntimeReference);
      auto const checked = check.check("lan", "c1", value);
      EXPECT_EQ(checked ? std::string("same") : checked.error(), expected)
          << platform::json::write(reference) << " against " << status;
    }
  }
  // And the pairs that must match do: a status against its own reference.
  for (auto const* status : statuses) {
    auto const value = reference_json(status);
    auto const built = build_runtime_reference("lan", "c1", "page", value);
    if (!built) continue;
    EXPECT_TRUE(RuntimeReferenceCheck(*built).check("lan", "c1", value).has_value()) << status;
  }
}

TEST(RuntimeReference, CapabilityStateOfAMethod) {
  struct Case {
    char const* reference;
    char const* method;
    CapabilityState state;
  };
  Case const cases[] = {
      {R"({"rendererType":"web"})", "Page.captureScreenshot", CapabilityState::unknown},
      {R"({"cdpBackend":"lynx","cdpCapabilities":[]})", "DOM.getDocument", CapabilityState::no},
      {R"({"cdpBackend":"lynx"})", "DOM.getDocument", CapabilityState::yes},
      {R"({"cdpBackend":"lynx"})", "Page.captureScreenshot", CapabilityState::no},
      {R"({"rendererType":"native"})", "DOM.getDocument", CapabilityState::no},
      {R"({"cdpCapabilities":["Page"]})", "Page.captureScreenshot", CapabilityState::yes},
      {R"({"cdpCapabilities":["DOM.getDocument"]})", "DOM.getDocument", CapabilityState::yes},
      {R"({"cdpCapabilities":["DOM.getDocument"]})", "DOM.querySelector", CapabilityState::no},
      {R"({"cdpCapabilities":[1,null,"Runtime"]})", "Runtime", CapabilityState::yes},
      {R"({"cdpCapabilities":"Page"})", "Page.reload", CapabilityState::unknown},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(cdp_capability_state(reference_json(c.reference), c.method), c.state) << c.reference << " " << c.method;
  }
  EXPECT_TRUE(is_native_runtime(reference_json(R"({"rendererType":"native"})")));
  EXPECT_TRUE(is_native_runtime(reference_json(R"({"cdpBackend":"lynx"})")));
  EXPECT_FALSE(is_native_runtime(reference_json(R"({"rendererType":"web","cdpBackend":"v8"})")));
}

TEST(RuntimeReference, CapabilityMap) {
  struct Case {
    char const* name;
    char const* reference;
    char const* map;
  };
  Case const cases[] = {
      {"a web page", R"({"kind":"lan","target":"page","rendererType":"web"})",
       R"({"coverage":"probe-required","domSnapshot":false,"evaluate":true,"events":true,"input":"probe-required","managedTestCleanup":false,"preinstallScripts":false,"reload":true,"screenshot":"probe-required","verification":"phone-execution-required"})"},
      {"the service of a USB phone", R"({"kind":"usb","target":"service"})",
       R"({"coverage":"probe-required","domSnapshot":false,"evaluate":true,"events":true,"input":false,"managedTestCleanup":false,"preinstallScripts":true,"reload":true,"screenshot":false,"verification":"phone-execution-required"})"},
      {"a native page that can take a document and a screenshot",
       R"({"kind":"mqtt","target":"page","rendererType":"native","cdpCapabilities":["DOM","Page.captureScreenshot"]})",
       R"({"coverage":false,"domSnapshot":true,"evaluate":false,"events":true,"input":false,"managedTestCleanup":false,"preinstallScripts":false,"reload":true,"screenshot":"probe-required","verification":"phone-execution-required"})"},
      {"a native page with the default lists", R"({"kind":"lan","target":"widget","cdpBackend":"lynx"})",
       R"({"coverage":false,"domSnapshot":true,"evaluate":false,"events":true,"input":false,"managedTestCleanup":false,"preinstallScripts":false,"reload":true,"screenshot":false,"verification":"phone-execution-required"})"},
      {"the IDE's own runtime", R"({"kind":"ide","target":"page"})",
       R"({"coverage":"probe-required","domSnapshot":false,"evaluate":true,"events":true,"input":"probe-required","managedTestCleanup":false,"preinstallScripts":false,"reload":true,"screenshot":"probe-required","verification":"runtime-execution-required"})"},
      {"members of another type count as empty texts", R"({"kind":5,"target":["service"]})",
       R"({"coverage":"probe-required","domSnapshot":false,"evaluate":true,"events":true,"input":"probe-required","managedTestCleanup":false,"preinstallScripts":false,"reload":true,"screenshot":"probe-required","verification":"phone-execution-required"})"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(platform::json::write(runtime_capability_map(reference_json(c.reference))), c.map) << c.name;
  }
}

}  // namespace
}  // namespace workspace::host::remote_debug
