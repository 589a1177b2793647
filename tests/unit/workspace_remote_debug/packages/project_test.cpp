// The remote-debug project helpers: the version floor, the language key,
// the entry page, the USB command arguments, the project file reader's
// limits, and the resource lease that takes its folder with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"

namespace workspace::host::remote_debug {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

json::value parsed_json(char const* text) { return *platform::json::parse(text); }

TEST(DebugProjectUtilities, VersionAtLeast) {
  struct Case {
    char const* version;
    bool at_least;
  };
  Case const cases[] = {
      {"3.41.4", true},    {"3.41.4-beta", false}, {"3.41.4-", true},   {"3.41.4+build.7", true},
      {"3.41", false},     {"3.41.4.1", false},    {"v3.41.4", false},  {"3.042.0", true},
      {"3.41.3", false},   {"4.0.0", true},        {"3.40.99", false},  {"", false},
      {"3..4", false},     {"3.41.4-rc+b", false}, {"99999999999999999999.0.0", false},
      {"3.41.5-beta", true},
  };
  for (auto const& c : cases) EXPECT_EQ(version_at_least(c.version, 3, 41, 4), c.at_least) << c.version;
}

TEST(DebugProjectUtilities, LanguageKey) {
  auto const resource = parsed_json(R"({"en":{"a":1},"zh_CN":{"b":2},"fr":{},"DE_de":{"c":3},"de":{"d":4}})");
  struct Case {
    char const* tag;
    char const* key;  // nullptr: none
  };
  Case const cases[] = {
      {"zh-cn", "zh_CN"}, {"en-US", "en"}, {"fr", nullptr}, {"fr-FR", nullptr},
      {"en", "en"},       {"de-DE", "DE_de"}, {"de-AT", "de"}, {"ja", nullptr},
  };
  for (auto const& c : cases) {
    auto got = match_language_key(resource, c.tag);
    if (c.key) {
      ASSERT_TRUE(got) << c.tag;
      EXPECT_EQ(*got, c.key) << c.tag;
    } else {
      EXPECT_FALSE(got) << c.tag << " gave " << got.value_or("");
    }
  }
  EXPECT_FALSE(match_language_key(json::array{}, "en"));
}

TEST(DebugProjectUtilities, EntryPagePath) {
  EXPECT_EQ(entry_page_path(parsed_json(R"({"entryPagePath":"  pages/index/index\n"})")), "pages/index/index");
  EXPECT_EQ(entry_page_path(parsed_json("{\"entryPagePath\":\"\\u3000pages/a\\u00a0\"}")), "pages/a");
  EXPECT_EQ(entry_page_path(parsed_json(R"({"entryPagePath":7})")), "");
  EXPECT_EQ(entry_page_path(parsed_json(R"(["entryPagePath"])")), "");
  EXPECT_EQ(entry_page_path(parsed_json(R"({"entryPagePath":" \t "})")), "");
}

TEST(DebugProjectUtilities, UsbArguments) {
  struct Normalise {
    char const* given;
    char const* answer;
  };
  Normalise const normalise[] = {
      {R"({"a":1})", R"({"a":1})"}, {"null", "{}"},          {"[]", "{}"},
      {R"([{"a":1}])", R"({"a":1})"}, {"[null]", "{}"},      {"[1]", "err:INVALID_USB_ARGUMENTS"},
      {"[{},{}]", "err:INVALID_USB_ARGUMENTS"}, {"\"x\"", "err:INVALID_USB_ARGUMENTS"},
  };
  for (auto const& c : normalise) {
    auto got = normalize_usb_arguments(parsed_json(c.given));
    EXPECT_EQ(got ? platform::json::write(*got) : "err:" + got.error(), c.answer) << c.given;
  }
  struct Check {
    char const* arguments;
    char const* answer;
  };
  std::string const long_session = R"({"sessionId":")" + std::string(129, 's') + "\"}";
  std::string const long_generation = R"({"expectedConnectionGeneration":")" + std::string(257, 'g') + "\"}";
  Check const checks[] = {
      {R"({"timeoutMs":60000,"runtimeTarget":"page","sessionId":"s"})", "ok"},
      {R"({"timeoutMs":0})", "INVALID_TIMEOUT"},
      {R"({"timeoutMs":60001})", "INVALID_TIMEOUT"},
      {R"({"timeoutMs":1.5})", "INVALID_TIMEOUT"},
      {R"({"runtimeTarget":"Page"})", "INVALID_RUNTIME_TARGET"},
      {R"({"runtimeTarget":"widget","target":"Page"})", "ok"},
      {long_session.c_str(), "USB_SESSION_ID_REQUIRED"},
      {R"({"sessionId":""})", "USB_SESSION_ID_REQUIRED"},
      {long_generation.c_str(), "INVALID_USB_ARGUMENTS"},
      {R"({"expectedMiniappId":5})", "INVALID_USB_ARGUMENTS"},
      {"[]", "INVALID_USB_ARGUMENTS"},
  };
  for (auto const& c : checks) {
    auto got = check_usb_arguments(parsed_json(c.arguments), "runtimeTarget");
    EXPECT_EQ(got ? std::string("ok") : got.error(), c.answer) << c.arguments;
  }
}

TEST(DebugProjectUtilities, MiniappIds) {
  EXPECT_TRUE(is_valid_miniapp_id(json::value(std::string(128, 'a'))));
  EXPECT_TRUE(is_valid_miniapp_id(json::value("a_B-9")));
  EXPECT_FALSE(is_valid_miniapp_id(json::value(std::string(129, 'a'))));
  EXPECT_FALSE(is_valid_miniapp_id(json::value("")));
  EXPECT_FALSE(is_valid_miniapp_id(json::value("a.b")));
  EXPECT_FALSE(is_valid_miniapp_id(json::value(7)));
}

class ProjectFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("rd-project-" + platform::crypto::uuid_v4());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(fs::path const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }
  fs::path dir;
};

TEST_F(ProjectFiles, ReaderLimitsAndCodes) {
  auto const file = dir / "project.zolt.json";
  auto read = [&](fs::path const& path) {
    auto got = read_project_json(path);
    return got ? platform::json::write(*got) : "err:" + got.error();
  };
  EXPECT_EQ(read(file), "err:REMOTE_DEBUG_PROJECT_UNAVAILABLE");
  write(file, "{\"compileType\":\"widget\",\n\"appid\":\"a\"\n}");
  EXPECT_EQ(read(file), R"({"compileType":"widget","appid":"a"})");
  write(file, "{");
  EXPECT_EQ(read(file), "err:REMOTE_DEBUG_INVALID_PROJECT");
  EXPECT_EQ(read(dir), "err:REMOTE_DEBUG_INVALID_PROJECT");
  // Exactly 4 MiB passes; one byte more is refused.
  std::string big = "\"" + std::string(kProjectFileLimit - 2, 'x') + "\"";
  write(file, big);
  EXPECT_EQ(read(file).size(), big.size());
  write(file, big + " ");
  EXPECT_EQ(read(file), "err:REMOTE_DEBUG_INVALID_PROJECT");
}

TEST_F(ProjectFiles, BuildConfigReaderUsesTheCallersLimit) {
  auto const file = dir / "app.json";
  auto read = [&](std::uint64_t limit) {
    auto got = read_build_config_json(file, limit);
    return got ? platform::json::write(*got) : "err:" + got.error();
  };
  EXPECT_EQ(read(100), "err:USB_COMPILE_REQUIRED");
  write(file, R"({"entryPagePath":"pages/a"})");
  EXPECT_EQ(read(27), R"({"entryPagePath":"pages/a"})");
  EXPECT_EQ(read(26), "err:INVALID_BUILD_CONFIG");
  write(file, "[");
  EXPECT_EQ(read(100), "err:INVALID_BUILD_CONFIG");
}

TEST_F(ProjectFiles, LeaseTakesItsFolderWithIt) {
  auto folder = dir / "lease";
  fs::create_directories(folder / "sub");
  write(folder / "sub" / "file.bin", "data");
  auto lease = std::make_shared<ResourceLease>();
  lease->directory = folder;
  auto second = lease;
  lease.reset();
  EXPECT_TRUE(fs::exists(folder / "sub" / "file.bin"));
  second.reset();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(dir));
}

}  // namespace
}  // namespace workspace::host::remote_debug
