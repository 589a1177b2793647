// The package helpers: the entry route table, the debug authorization's
// checks, the build folder checks and the native test, the request bodies
// to Main, the file names and the URLs of published files.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"

namespace {

namespace rd = workspace::host::remote_debug;
namespace fsys = std::filesystem;
namespace bj = boost::json;

bj::value parse_package_json(std::string_view text) {
  auto parsed = platform::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : bj::value();
}

rd::DebugProjectRecord project_with_info(std::string_view info) {
  rd::DebugProjectRecord project;
  project.project_info = parse_package_json(info).as_object();
  return project;
}

TEST(BuildDebugRoute, Table) {
  struct Case {
    char const* info;
    char const* default_page;
    char const* route;  // nullptr: INVALID_ROUTE
  };
  Case const cases[] = {
      {R"({"projectId":"p1"})", "", "gralmoth://p1"},
      {R"({"projectId":"p1"})", "pages/index", "gralmoth://p1/pages/index"},
      {R"({"projectId":"p1"})", "/pages/index", "gralmoth://p1/pages/index"},
      {R"({"projectId":"p1","compilationMode":{"page":"pages/a","params":"x=1"}})", "pages/index",
       "gralmoth://p1/pages/a?x=1"},
      {R"({"projectId":"p1","compilationMode":{"page":"/pages/a","params":"?x=1"}})", "", "gralmoth://p1/pages/a?x=1"},
      {R"({"projectId":"p1","compilationMode":{"page":"","params":"x=1"}})", "", "gralmoth://p1?x=1"},
      {R"({"projectId":"p1","compilationMode":{"page":7,"params":3}})", "home", "gralmoth://p1/home"},
      // A panel: its device pair last, the query's own device and group pairs dropped.
      {R"({"projectId":"p1","type":"panel-app","hostRemotePanelContext":{"deviceId":"dev-1"},
           "compilationMode":{"params":"?deviceId=old&b=2&groupId=9"}})",
       "", "gralmoth://p1?b=2&deviceId=dev-1"},
      {R"({"projectId":"p1","type":"panel-app","hostRemotePanelContext":{"groupId":42}})", "p",
       "gralmoth://p1/p?groupId=42"},
      {R"({"projectId":"p1","type":"panel-app","hostRemotePanelContext":{"groupId":"g7"},
           "compilationMode":{"params":"a=1"}})",
       "", "gralmoth://p1?a=1&groupId=g7"},
      // The parameters as a user types them (a space, UTF-8 text, a stray
      // "%") are read as a form reads them and written again encoded.
      {R"({"projectId":"p1","type":"panel-app","hostRemotePanelContext":{"deviceId":"d1"},
           "compilationMode":{"page":"pages/index","params":"title=hello world&name=中文"}})",
       "", "gralmoth://p1/pages/index?title=hello+world&name=%E4%B8%AD%E6%96%87&deviceId=d1"},
      {R"({"projectId":"p1","type":"panel-app","hostRemotePanelContext":{"deviceId":"d1"},
           "compilationMode":{"params":"?a=50%&b=%zz&&c&deviceId=%E4"}})",
       "", "gralmoth://p1?a=50%25&b=%25zz&c=&deviceId=d1"},
      // Neither member, or not a panel: the query stays as given.
      {R"({"projectId":"p1","type":"panel-app","hostRemotePanelContext":{},"compilationMode":{"params":"?deviceId=x"}})",
       "", "gralmoth://p1?deviceId=x"},
      {R"({"projectId":"p1","hostRemotePanelContext":{"deviceId":"d"},"compilationMode":{"params":"a=1"}})", "",
       "gralmoth://p1?a=1"},
      {R"({"projectId":"p1","type":"panel-app","hostRemotePanelContext":{"groupId":-3},"compilationMode":{"params":"a=1"}})",
       "", "gralmoth://p1?a=1"},
  };
  for (auto const& c : cases) {
    auto route = rd::build_debug_route(project_with_info(c.info), c.default_page);
    if (c.route != nullptr) {
      ASSERT_TRUE(route) << c.info << " " << route.error();
      EXPECT_EQ(*route, c.route) << c.info;
    } else {
      EXPECT_FALSE(route) << c.info;
    }
  }
}

TEST(BuildDebugRoute, LengthLimitIsInclusive) {
  auto project = project_with_info(R"({"projectId":"p1"})");
  std::string const prefix = "gralmoth://p1/";
  auto exact = rd::build_debug_route(project, std::string(8192 - prefix.size(), 'a'));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 8192u);
  auto over = rd::build_debug_route(project, std::string(8193 - prefix.size(), 'a'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), rd::kInvalidRoute);
}

TEST(DebugAuthorization, AnswerTable) {
  struct Case {
    char const* answer;
    char const* code;     // nullptr: passes
    char const* domains;  // JSON list when it passes
  };
  Case const cases[] = {
      {R"({"cloudApi":[],"legalStaticDomains":["a.com","b.com","a.com"]})", nullptr, R"(["a.com","b.com"])"},
      {R"({"cloudApi":["x"],"legalStaticDomains":[]})", nullptr, "[]"},
      {R"({"legalStaticDomains":["a.com"]})", "invalid_debug_authorization", nullptr},
      {R"({"cloudApi":[1],"legalStaticDomains":["a.com"]})", "invalid_debug_authorization", nullptr},
      {R"({"cloudApi":"x","legalStaticDomains":[1]})", "invalid_debug_authorization", nullptr},
      {R"({"cloudApi":[],"legalStaticDomains":["a.com",1]})", "INVALID_DEBUG_AUTHORIZATION", nullptr},
      {R"({"cloudApi":[]})", "INVALID_DEBUG_AUTHORIZATION", nullptr},
      {R"([1,2])", "invalid_debug_authorization", nullptr},
  };
  for (auto const& c : cases) {
    auto domains = rd::authorization_static_domains(parse_package_json(c.answer));
    if (c.code == nullptr) {
      ASSERT_TRUE(domains) << c.answer;
      bj::array listed;
      for (auto const& d : *domains) listed.emplace_back(d);
      EXPECT_EQ(bj::value(listed), parse_package_json(c.domains)) << c.answer;
    } else {
      ASSERT_FALSE(domains) << c.answer;
      EXPECT_EQ(domains.error(), c.code) << c.answer;
    }
  }
}

TEST(DebugAuthorization, FunctionalPagesNeedLoadedAuthorization) {
  struct Case {
    char const* answer;
    char const* config;
    bool passes;
  };
  Case const cases[] = {
      {R"({})", R"({"functionalPages":{}})", true},
      {R"({})", R"({})", true},
      {R"({})", R"({"functionalPages":{"a":{}}})", false},
      {R"({"functionalAuthorization":"pending"})", R"({"functionalPages":{"a":{}}})", false},
      {R"({"functionalAuthorization":"loaded"})", R"({"functionalPages":{"a":{}}})", true},
      {R"({"functionalAuthorization":"loaded"})", R"({"functionalPages":[1]})", true},
  };
  for (auto const& c : cases) {
    auto checked = rd::check_functional_authorization(parse_package_json(c.answer), parse_package_json(c.config));
    EXPECT_EQ(checked.has_value(), c.passes) << c.answer << " " << c.config;
    if (!checked) {
      EXPECT_EQ(checked.error(), "functional_authorization_not_loaded");
    }
  }
}

struct PackageTree {
  fsys::path root = fsys::temp_directory_path() / ("packages-" + platform::crypto::uuid_v4());
  PackageTree() { fsys::create_directories(root); }
  ~PackageTree() {
    std::error_code ignored;
    fsys::remove_all(root, ignored);
  }
  PackageTree(PackageTree const&) = delete;
  PackageTree& operator=(PackageTree const&) = delete;
  void put(fsys::path const& relative, std::string const& text) const {
    fsys::create_directories((root / relative).parent_path());
    std::ofstream(root / relative, std::ios::binary) << text;
  }
};

TEST(DebugAuthorization, BuildFolderMustLieInTheDataFolder) {
  PackageTree tree;
  tree.put("data/dev/miniprogram/app-config.json", R"({"functionalPages":{"a":{}}})");
  tree.put("outside/app-config.json", "{}");
  fsys::create_symlink(tree.root / "outside", tree.root / "data" / "dev" / "escape");
  rd::DebugProjectRecord project;
  project.data_directory = tree.root / "data";
  auto const loaded = parse_package_json(R"({"cloudApi":[],"legalStaticDomains":["s.com"],"functionalAuthorization":"loaded"})");
  auto ok = rd::validate_debug_authorization(project, loaded, tree.root / "data" / "dev" / "miniprogram");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, std::vector<std::string>{"s.com"});
  auto escaped = rd::validate_debug_authorization(project, loaded, tree.root / "data" / "dev" / "escape");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error(), "REMOTE_DEBUG_BUILD_OUTSIDE_PROJECT");
  auto not_loaded = rd::validate_debug_authorization(
      project, parse_package_json(R"({"cloudApi":[],"legalStaticDomains":[]})"), tree.root / "data" / "dev" / "miniprogram");
  ASSERT_FALSE(not_loaded);
  EXPECT_EQ(not_loaded.error(), "functional_authorization_not_loaded");
  project.data_directory = tree.root / "gone";
  auto gone = rd::validate_debug_authorization(project, loaded, tree.root / "data" / "dev" / "miniprogram");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "REMOTE_DEBUG_PROJECT_UNAVAILABLE");
}

TEST(PackageConfigFiles, RegularFilesOnly) {
  PackageTree tree;
  tree.put("ok/app-config.json", "{}");
  tree.put("ok/app-service.json", "x");
  tree.put("linked/app-config.json", "{}");
  tree.put("linked/real-service.json", "x");
  fsys::create_symlink("real-service.json", tree.root / "linked" / "app-service.json");
  tree.put("half/app-config.json", "{}");
  fsys::create_directories(tree.root / "dir" / "app-config.json");
  tree.put("dir/app-service.json", "x");
  EXPECT_TRUE(rd::require_package_config_files(tree.root / "ok"));
  for (char const* folder : {"linked", "half", "dir", "missing"}) {
    auto checked = rd::require_package_config_files(tree.root / folder);
    ASSERT_FALSE(checked) << folder;
    EXPECT_EQ(checked.error(), "USB_PACKAGE_CONFIG_REQUIRED") << folder;
  }
}

TEST(NativeBuildFolders, Table) {
  struct Case {
    char const* what;
    char const* code_config;        // nullptr: no file
    char const* functional_config;  // nullptr: no file
    std::vector<std::string> native;
    char const* code;  // nullptr: passes
  };
  std::string const big(4 * 1024 * 1024 + 1, ' ');
  Case const cases[] = {
      {"no configurations", nullptr, nullptr, {}, nullptr},
      {"renderer native", R"({"renderer":"native"})", nullptr, {"miniprogram"}, nullptr},
      {"a native page in functional", R"({"renderer":"webview"})",
       R"({"pages":{"a":{"renderer":"webview"},"b":{"renderer":"native"}}})", {"functional"}, nullptr},
      {"both", R"({"renderer":"native"})", R"({"renderer":"native"})", {"miniprogram", "functional"}, nullptr},
      {"not JSON", "{", nullptr, {}, "REMOTE_DEBUG_INVALID_BUILD_CONFIG"},
      {"over 4 MiB", nullptr, big.c_str(), {}, "REMOTE_DEBUG_INVALID_BUILD_CONFIG"},
  };
  for (auto const& c : cases) {
    PackageTree tree;
    if (c.code_config) tree.put("data/dev/miniprogram/app-config.json", c.code_config);
    if (c.functional_config) tree.put("data/dev/functional/app-config.json", c.functional_config);
    rd::DebugProjectRecord project;
    auto found = rd::find_native_build_folders(project, tree.root / "data");
    if (c.code == nullptr) {
      ASSERT_TRUE(found) << c.what << " " << found.error();
      EXPECT_EQ(*found, c.native) << c.what;
    } else {
      ASSERT_FALSE(found) << c.what;
      EXPECT_EQ(found.error(), c.code) << c.what;
    }
    // The build output's own test reads the same files with the build readers' codes.
    auto pages = rd::list_native_pages(tree.root / "data" / "dev", "miniprogram");
    if (c.code == nullptr) {
      ASSERT_TRUE(pages) << c.what;
      EXPECT_EQ(*pages, c.native) << c.what;
    } else {
      ASSERT_FALSE(pages) << c.what;
      EXPECT_EQ(pages.error(), "INVALID_BUILD_CONFIG") << c.what;
    }
  }
}

TEST(PackageRequests, BodiesToMain) {
  rd::DebugProjectRecord project = project_with_info(R"({"projectId":"p1"})");
  rd::NativeSnapshot const snapshot{"2f1c0a52-8a7e-4f8e-9d43-6a3b1f0c9e11", "lease-1"};
  EXPECT_EQ(platform::json::write(bj::value(rd::localization_params(project, std::nullopt))),
            R"({"target":"miniprogram"})");
  project.is_widget = true;
  EXPECT_EQ(platform::json::write(bj::value(rd::localization_params(project, std::nullopt))), R"({"target":"widget"})");
  project.is_widget = false;
  EXPECT_EQ(platform::json::write(bj::value(rd::localization_params(project, snapshot))),
            R"({"snapshot":{"buildId":"2f1c0a52-8a7e-4f8e-9d43-6a3b1f0c9e11","leaseId":"lease-1"},"target":"miniprogram"})");
  project.project_config = parse_package_json(R"({"devMode":"vekpack"})");
  EXPECT_EQ(platform::json::write(bj::value(rd::localization_params(project, snapshot))),
            R"({"artifactOnly":true,"snapshot":{"buildId":"2f1c0a52-8a7e-4f8e-9d43-6a3b1f0c9e11","leaseId":"lease-1"},"target":"miniprogram"})");
  EXPECT_EQ(platform::json::write(bj::value(rd::authorization_params(std::nullopt))), "{}");
  EXPECT_EQ(platform::json::write(bj::value(rd::upload_params("/a/b.tar.gz", "p1"))),
            R"({"filePath":"/a/b.tar.gz","miniProgramId":"p1"})");

  auto id = rd::parse_native_build_id("/lease/native-build-2f1c0a52-8a7e-4f8e-9d43-6a3b1f0c9e11");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, snapshot.build_id);
  for (char const* bad : {"/lease/native-build-xyz", "/lease/build-2f1c0a52-8a7e-4f8e-9d43-6a3b1f0c9e11", "/"}) {
    auto refused = rd::parse_native_build_id(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "REMOTE_DEBUG_BUILD_FAILED");
  }
}

TEST(PackageRequests, LanguageResourceAndFile) {
  auto none = rd::language_resource_of(parse_package_json(R"({"language":null})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(rd::language_file_text(*none), R"({"zh":{},"en":{}})");
  EXPECT_EQ(rd::language_file_text(*none).size(), 17u);
  auto some = rd::language_resource_of(parse_package_json(R"({"language":{"en":{"k":"v"}}})"));
  ASSERT_TRUE(some && *some);
  EXPECT_EQ(rd::language_file_text(*some), R"({"en":{"k":"v"}})");
  for (char const* bad : {R"({})", R"({"language":[]})", R"({"language":"zh"})", "[]"}) {
    auto refused = rd::language_resource_of(parse_package_json(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "INVALID_LANGUAGE_RESOURCE") << bad;
  }
}

TEST(PackageRequests, FileNamesNeverRepeatAndUrls) {
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    auto code = rd::archive_file_name("p1", "miniapp");
    auto functional = rd::archive_file_name("p1", "functional");
    auto language = rd::language_file_name("p1");
    EXPECT_TRUE(code.starts_with("p1-miniapp-") && code.ends_with(".tar.gz")) << code;
    EXPECT_TRUE(platform::crypto::parse_uuid(code.substr(11, 36))) << code;
    EXPECT_TRUE(functional.starts_with("p1-functional-")) << functional;
    EXPECT_TRUE(language.starts_with("p1-lang-") && language.ends_with(".json")) << language;
    names.insert(code);
    names.insert(functional);
    names.insert(language);
  }
  EXPECT_EQ(names.size(), 150u);
  EXPECT_EQ(rd::package_resource_url("https://192.168.1.20:8443", "P", "L", "N"),
            "https://192.168.1.20:8443/P/remote-debug/resources/L/remotedebug/N");

  struct Case {
    char const* answer;
    char const* url;  // nullptr: REMOTE_DEBUG_UPLOAD_FAILED
  };
  Case const cases[] = {
      {R"({"url":"https://cdn.example/a.tar.gz"})", "https://cdn.example/a.tar.gz"},
      {R"({"url":"http://cdn.example/a.tar.gz"})", nullptr},
      {R"({"url":"HTTPS://cdn.example/a.tar.gz"})", nullptr},
      {R"({"href":"https://cdn.example/a.tar.gz"})", nullptr},
      {R"({"url":7})", nullptr},
      {R"("https://cdn.example")", nullptr},
  };
  for (auto const& c : cases) {
    auto url = rd::upload_answer_url(parse_package_json(c.answer));
    if (c.url) {
      ASSERT_TRUE(url) << c.answer;
      EXPECT_EQ(*url, c.url);
    } else {
      ASSERT_FALSE(url) << c.answer;
      EXPECT_EQ(url.error(), "REMOTE_DEBUG_UPLOAD_FAILED");
    }
  }
  EXPECT_EQ(rd::package_dev_type(parse_package_json(R"({"type":"panel-app"})").as_object()), 3);
  EXPECT_EQ(rd::package_dev_type(parse_package_json(R"({"type":"micro-app"})").as_object()), 2);
  EXPECT_EQ(rd::package_dev_type(parse_package_json(R"({})").as_object()), 1);
}

}  // namespace
