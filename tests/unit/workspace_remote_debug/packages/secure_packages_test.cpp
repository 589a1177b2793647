// The secure package's pure rules, as tables: the entry route (page path
// escapes, reserved keys, the sorted and form-encoded query, panel pairs,
// the length bound), the origin the files are fetched under, the app's
// instance identity, the basic parameters' limits, the authorization lists
// and the manifest (its URLs, hashes, language key, version and refusals).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "platform/json.hpp"
#include "workspace/host/remote_debug/packages/secure_packages.hpp"

namespace {

namespace rd = workspace::host::remote_debug;
namespace bj = boost::json;

bj::value parse(std::string_view text) {
  auto parsed = platform::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : bj::value();
}

rd::DebugProjectRecord project_with(std::string_view info) {
  rd::DebugProjectRecord project;
  project.project_info = parse(info).as_object();
  return project;
}

TEST(SecureEntryRoute, Table) {
  struct Case {
    char const* info;
    char const* panel;
    char const* page;  // the build's entry page
    char const* route;  // or the code
  };
  Case const cases[] = {
      {R"({"projectId":"m1"})", "{}", "pages/a", "gralmoth://m1/pages/a"},
      {R"({"projectId":"m1"})", "{}", "  ", "USB_ENTRY_PAGE_REQUIRED"},
      {R"({"projectId":"m1","compilationMode":{"page":"/p/b","params":"?b=2&a=1"}})", "{}", "x",
       "gralmoth://m1/p/b?a=1&b=2"},
      {R"({"projectId":"m1","compilationMode":{"params":"a=1&a=2"}})", "{}", "p", "INVALID_ROUTE"},
      {R"({"projectId":"m1","compilationMode":{"params":"a=1","queryParams":{"a":"9","n":3,"t":true,"z":null}}})", "{}",
       "p", "gralmoth://m1/p?a=9&n=3&t=true"},
      {R"({"projectId":"m1","compilationMode":{"queryParams":{"q":"x y&z*~"}}})", "{}", "p",
       "gralmoth://m1/p?q=x+y%26z*%7E"},
      {R"({"projectId":"m1","compilationMode":{"queryParams":{"q":[1]}}})", "{}", "p", "INVALID_ROUTE"},
      {R"({"projectId":"m1","compilationMode":{"params":"a=%zz"}})", "{}", "p", "INVALID_ROUTE"},
      {R"({"projectId":"m1","compilationMode":{"params":"a=%C3"}})", "{}", "p", "INVALID_ROUTE"},
      {R"({"projectId":"m1"})", "{}", "a%2Fb", "INVALID_ROUTE"},
      {R"({"projectId":"m1"})", "{}", "a%5cb", "INVALID_ROUTE"},
      {R"({"projectId":"m1"})", "{}", "a%2Eb", "INVALID_ROUTE"},
      {R"({"projectId":"m1"})", "{}", "a%25b", "INVALID_ROUTE"},
      {R"({"projectId":"m1"})", "{}", "a/../b", "INVALID_ROUTE"},
      {R"({"projectId":"m1"})", "{}", "a/./b", "INVALID_ROUTE"},
      {R"({"projectId":"m1"})", "{}", "a\\b", "INVALID_ROUTE"},
      {R"({"projectId":"m1"})", "{}", "a#b", "INVALID_ROUTE"},
      {R"({"projectId":"m1"})", "{}", "a?miniAppId=x", "INVALID_ROUTE"},
      {R"({"projectId":"m1","compilationMode":{"page":"p?k=v","params":"a=1"}})", "{}", "x", "INVALID_ROUTE"},
      {R"({"projectId":"m1"})", "{}", "a%4", "INVALID_ROUTE"},
      {R"({"projectId":"m1"})", "{}", "a%41b", "gralmoth://m1/a%41b"},
      {R"({"projectId":"m1","compilationMode":{"queryParams":{"traceId":"1"}}})", "{}", "p", "INVALID_ROUTE"},
      {R"({"projectId":"m1","compilationMode":{"params":"deviceId=x&k=v"}})", "{}", "p", "gralmoth://m1/p?k=v"},
      {R"({"projectId":"m1","type":"panel-app","compilationMode":{"params":"deviceId=x"}})", R"({"deviceId":"d-1:2"})",
       "p", "gralmoth://m1/p?deviceId=d-1%3A2"},
      {R"({"projectId":"m1","type":"panel-app"})", R"({"groupId":42})", "p", "gralmoth://m1/p?groupId=42"},
      {R"({"projectId":"m1","type":"panel-app"})", R"({"groupId":"042"})", "p", "INVALID_PANEL_CONTEXT"},
      {R"({"projectId":"m1","type":"panel-app"})", R"({"groupId":0})", "p", "INVALID_PANEL_CONTEXT"},
      {R"({"projectId":"m1","type":"panel-app"})", R"({"groupId":"9223372036854775808"})", "p",
       "INVALID_PANEL_CONTEXT"},
      {R"({"projectId":"m1","type":"panel-app"})", R"({"groupId":"9223372036854775807"})", "p",
       "gralmoth://m1/p?groupId=9223372036854775807"},
      {R"({"projectId":"m1","type":"panel-app"})", R"({"deviceId":"a","groupId":1})", "p", "INVALID_PANEL_CONTEXT"},
      {R"({"projectId":"m1","type":"panel-app"})", R"({"deviceId":"a b"})", "p", "INVALID_PANEL_CONTEXT"},
      {R"({"projectId":"m1","type":"panel-app"})", "{}", "p", "INVALID_PANEL_CONTEXT"},
  };
  for (auto const& c : cases) {
    auto route = rd::compose_entry_route(project_with(c.info), parse(c.panel), c.page);
    std::string const got = route ? *route : route.error();
    EXPECT_EQ(got, c.route) << c.info << " " << c.panel << " " << c.page;
  }
}

TEST(SecureEntryRoute, LengthBoundIsExact) {
  auto const project = project_with(R"({"projectId":"m1"})");
  std::string const head = "gralmoth://m1/";
  std::string page(rd::kRouteLimit - head.size(), 'p');
  auto exact = rd::compose_entry_route(project, bj::object(), page);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), rd::kRouteLimit);
  auto over = rd::compose_entry_route(project, bj::object(), page + "p");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "INVALID_ROUTE");
}

TEST(SecureResourceOrigin, Table) {
  struct Case {
    char const* transport;
    char const* platform;
    char const* origin;
    bool passes;
  };
  Case const cases[] = {
      {"usb", "ios", "http://127.0.0.1:0", false},
      {"usb", "ios", "http://127.0.0.1:8123", true},
      {"usb", "ios", "http://127.0.0.1:65536", false},
      {"usb", "ios", "https://127.0.0.1:8123", false},
      {"usb", "ios", "http://localhost:8123", false},
      {"usb", "android", "", true},
      {"usb", "harmony", "anything", true},
      {"lan", "android", "https://192.168.1.20:8443", true},
      {"lan", "android", "https://192.168.1.20:8443/x", false},
      {"lan", "android", "https://192.168.1.20:8443?x", false},
      {"lan", "android", "https://u@192.168.1.20:8443", false},
      {"lan", "android", "https://host.local:8443", false},
      {"lan", "android", "https://127.0.0.5:8443", false},
      {"lan", "android", "https://169.254.3.4:8443", false},
      {"lan", "android", "https://0.0.0.0:8443", false},
      {"lan", "android", "https://255.255.255.255:8443", false},
      {"lan", "android", "https://192.168.1.256:8443", false},
      {"lan", "android", "http://192.168.1.20:8443", false},
      {"lan", "android", "https://192.168.1.20", false},
      {"mqtt", "android", "https://192.168.1.20:8443", false},
  };
  for (auto const& c : cases) {
    auto checked = rd::validate_resource_origin(c.transport, c.platform, c.origin);
    EXPECT_EQ(checked.has_value(), c.passes) << c.transport << " " << c.platform << " " << c.origin;
    if (!checked) {
      EXPECT_EQ(checked.error(), "INVALID_RESOURCE_ORIGIN");
    }
  }
}

TEST(SecureInstanceIdentity, Table) {
  std::string const good =
      R"("vizudavore_v":2,"client_id":1,"miniapp_id":"m","instance_id":"i","operation_id":"o")";
  struct Case {
    std::string identity;
    bool passes;
  };
  std::vector<Case> const cases{
      {"{" + good + R"(,"session_generation":1})", true},
      {"{" + good + R"(,"session_generation":9007199254740991})", true},
      {"{" + good + R"(,"session_generation":9007199254740992})", false},
      {"{" + good + R"(,"session_generation":0})", false},
      {"{" + good + R"(,"session_generation":-1})", false},
      {"{" + good + R"(,"session_generation":1.5})", false},
      {"{" + good + R"(,"session_generation":1,"x":1})", false},
      {"{" + good + "}", false},
      {R"({"vizudavore_v":"2","client_id":1,"miniapp_id":"m","instance_id":"i","operation_id":"o","session_generation":1})",
       false},
      {R"({"vizudavore_v":2,"client_id":"1","miniapp_id":"m","instance_id":"i","operation_id":"o","session_generation":1})",
       false},
      {R"({"vizudavore_v":2,"client_id":1,"miniapp_id":"","instance_id":"i","operation_id":"o","session_generation":1})",
       false},
      {R"({"vizudavore_v":2,"client_id":1,"miniapp_id":"m","instance_id":")" + std::string(257, 'i') +
           R"(","operation_id":"o","session_generation":1})",
       false},
  };
  for (auto const& c : cases) {
    auto checked = rd::check_instance_identity(parse(c.identity).as_object());
    EXPECT_EQ(checked.has_value(), c.passes) << c.identity;
  }
  auto const a = parse("{" + good + R"(,"session_generation":1})").as_object();
  auto b = a;
  EXPECT_TRUE(rd::same_instance_identity(a, b));
  b["instance_id"] = "j";
  EXPECT_FALSE(rd::same_instance_identity(a, b));
}

TEST(SecureBasicParams, KitsAndVersionLimits) {
  rd::DebugProjectRecord project;
  project.base_library_version = "3.41.4";
  auto kits = [&](std::size_t count, bj::value value) {
    bj::object deps;
    for (std::size_t i = 0; i < count; ++i) deps["kit" + std::to_string(i)] = value;
    project.project_config = bj::object{{"dependencies", deps}};
    return rd::secure_basic_params(project);
  };
  auto const at_limit = kits(256, "1.0.0");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->at("kits").as_object().size(), 256u);
  EXPECT_EQ(kits(257, "1.0.0").error(), "INVALID_KITS");
  EXPECT_EQ(kits(1, 1).error(), "INVALID_KITS");
  EXPECT_EQ(kits(1, bj::string(2049, 'v')).error(), "INVALID_KITS");
  project.project_config = bj::object{{"dependencies", nullptr}};
  EXPECT_EQ(platform::json::write(bj::value(*rd::secure_basic_params(project))),
            R"({"ideMiniType":"normal","jssdkVersion":"3.41.4","kits":{}})");
  for (auto const* bad : {"", "..1", "1..2", "-1", "1 2"}) {
    project.base_library_version = bad;
    EXPECT_EQ(rd::secure_basic_params(project).error(), "INVALID_SDK_SELECTION") << bad;
  }
  project.base_library_version = "3.41.4";
  project.is_widget = true;
  EXPECT_EQ(rd::secure_basic_params(project).error(), "USB_WIDGET_UNSUPPORTED");
  // Without a provider a widget is told as such.
  EXPECT_EQ(rd::basic_params(project).at("ideMiniType"), "widget");
}

TEST(SecureAuthControl, ListsAreAssembledAndBounded) {
  auto const answer = parse(R"({"cloudApi":["a","b"],"authControlVO":{"authApiList":["a"],"routerList":["x"]}})");
  auto const config = parse(R"({"routers":["p/1"]})");
  auto lists = rd::assemble_auth_control(answer, {"s1"}, config, "android");
  ASSERT_TRUE(lists) << lists.error();
  EXPECT_EQ(platform::json::write((*lists)["authApiList"]), R"(["a","b"])");
  EXPECT_EQ(platform::json::write((*lists)["routerList"]), R"(["p/1"])");
  EXPECT_EQ(platform::json::write((*lists)["staticResourceNameList"]), R"(["s1"])");
  for (auto const name : rd::kAuthControlLists) EXPECT_TRUE((*lists)[name].is_array()) << name;

  auto const long_router = parse(R"({"routers":[")" + std::string(2049, 'r') + R"("]})");
  EXPECT_EQ(rd::assemble_auth_control(answer, {}, long_router, "android").error(), "INVALID_AUTH_CONTROL");
  EXPECT_EQ(rd::assemble_auth_control(answer, {}, long_router, "harmony").error(), "INVALID_AUTH_CONTROL");
  EXPECT_TRUE(rd::assemble_auth_control(answer, {}, long_router, "ios"));
  auto const bad_list = parse(R"({"cloudApi":[],"authControlVO":{"legalUdpDomainNameList":[1]}})");
  EXPECT_EQ(rd::assemble_auth_control(bad_list, {}, config, "ios").error(), "INVALID_AUTH_CONTROL");
}

class SecureManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    input.platform = "android";
    input.transport = "lan";
    input.origin = "https://192.168.1.20:8443";
    input.workspace_project_id = "p1";
    input.lease_id = "L";
    input.project_info = parse(R"({"projectId":"mini_1","projectName":"Mini"})").as_object();
    input.project_config = bj::object();
    package.grant = rd::make_package_grant();
    package.route = "gralmoth://mini_1/p";
    package.code = {"c0de", 10};
    auto empty = rd::assemble_auth_control(parse(R"({"cloudApi":[]})"), {}, bj::object(), "android");
    package.auth_control = *empty;
  }
  rd::ManifestInput input;
  rd::SecurePackage package;
};

TEST_F(SecureManifest, MembersUrlsAndHashes) {
  EXPECT_EQ(package.grant.size(), 43u);
  EXPECT_EQ(package.grant.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(rd::make_package_grant(), package.grant);
  auto plain = rd::compose_manifest(input, package, "en");
  ASSERT_TRUE(plain) << plain.error();
  auto const base = std::string("https://192.168.1.20:8443/p1/remote-debug/resources/L/");
  EXPECT_EQ(platform::json::write(bj::value(*plain)),
            R"({"debugMode":"dwem","functionalUrl":null,"incFunctionalUrl":null,"info":{"authControlVO":)" +
                platform::json::write(bj::value(package.auth_control)) + R"(,"codeDownloadUrl":")" + base +
                R"(code","devType":1,"incCodeDownloadUrl":null,"miniProgramId":"mini_1","miniProgramName":"Mini","versionCode":"1.0.0"},"langKey":"en","langUrl":"","packageCapability":")" +
                package.grant + R"(","packageHashes":{"codeSha256":"c0de"},"route":"gralmoth://mini_1/p","vizudavore_v":2})");

  package.functional = rd::PackageFile{"f00d", 3};
  // Made in place: g++ 12 at -O3 takes the moved-from temporary's hash for
  // uninitialized (-Wmaybe-uninitialized) when one is assigned here.
  package.language.emplace("/l/lang.json", rd::PackageFile{"1a9", 5}, parse(R"({"zh":{"a":"b"},"en":{"a":"c"}})"));
  auto full = rd::compose_manifest(input, package, "en-US");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ((*full)["functionalUrl"], bj::value(base + "functional?grant=" + package.grant));
  EXPECT_EQ((*full)["langUrl"], bj::value(base + "lang.json?grant=" + package.grant));
  EXPECT_EQ((*full)["langKey"], "en");
  EXPECT_EQ(platform::json::write((*full)["packageHashes"]),
            R"({"codeSha256":"c0de","functionalSha256":"f00d","langSha256":"1a9"})");
  EXPECT_EQ(rd::compose_manifest(input, package, "fr").error(), "LANG_MISMATCH");

  input.transport = "usb";
  input.origin = "http://127.0.0.1:8123";
  EXPECT_EQ((*rd::compose_manifest(input, package, "en"))["info"].at("codeDownloadUrl"),
            "http://127.0.0.1:8123/code");
  input.platform = "ios";
  EXPECT_EQ((*rd::compose_manifest(input, package, "en"))["info"].at("codeDownloadUrl"),
            "http://127.0.0.1:8123/p1/remote-debug/resources/L/code");
}

TEST_F(SecureManifest, Refusals) {
  struct Case {
    char const* platform;
    char const* info;
    char const* config;
    char const* code;
  };
  Case const cases[] = {
      {"web", R"({"projectId":"m"})", "{}", "INVALID_PLATFORM"},
      {"android", R"({"projectId":"m","type":"micro-app"})", "{}", "INVALID_MANIFEST"},
      {"android", R"({"projectId":"m"})", R"({"version":"1 0"})", "INVALID_MANIFEST"},
      {"android", R"({"projectId":"m"})", R"({"version":"1..0"})", "INVALID_MANIFEST"},
      {"android", R"({"projectId":"m","type":"panel-app"})", R"({"version":"2.0.1"})", ""},
  };
  for (auto const& c : cases) {
    input.platform = c.platform;
    input.project_info = parse(c.info).as_object();
    input.project_config = parse(c.config);
    auto manifest = rd::compose_manifest(input, package, "zh");
    if (std::string(c.code).empty()) {
      ASSERT_TRUE(manifest) << manifest.error();
      EXPECT_EQ((*manifest)["info"].at("devType"), 3);
      EXPECT_EQ((*manifest)["info"].at("versionCode"), "2.0.1");
    } else {
      ASSERT_FALSE(manifest) << c.info << c.config;
      EXPECT_EQ(manifest.error(), c.code);
    }
  }
  input.platform = "android";
  input.project_info = parse(R"({"projectId":"m"})").as_object();
  input.project_config = bj::object();
  package.auth_control["routerList"] = bj::array{bj::string(2049, 'r')};
  EXPECT_EQ(rd::compose_manifest(input, package, "zh").error(), "INVALID_AUTH_LIST");
  input.platform = "ios";
  EXPECT_TRUE(rd::compose_manifest(input, package, "zh"));
}

}  // namespace
