// The blocking and pure functions of the project settings: the configuration
// file's checks and its conflict-checked rewrite, the meaning of Main's
// answers, the catalog's version choice, the command argument rules, the
// match-kits version order, and the shaping of tool results.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module_transport/main_bridge.hpp"
#include "module_transport/main_client.hpp"
#include "platform/json.hpp"
#include "workspace/host/settings/settings_catalog.hpp"
#include "workspace/host/settings/settings_config.hpp"
#include "workspace/host/settings/settings_methods.hpp"
#include "workspace/host/settings/settings_routes.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
namespace wh = workspace::host;

json::value settings_parse(std::string_view text) {
  auto value = platform::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::value();
}

json::object object(std::string_view text) { return settings_parse(text).as_object(); }

std::string settings_slurp(stdfs::path const& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- the configuration file ------------------------------------------------------

TEST(ProjectConfig, Validation) {
  struct Case {
    char const* text;
    bool valid;
  };
  Case const cases[] = {
      {"{}", true},
      {R"({"dependencies":{"a":"1"},"compilerOptions":{},"other":[1]})", true},
      {R"({"dependencies":{"a":1}})", false},
      {R"({"dependencies":[]})", false},
      {R"({"compilerOptions":[]})", false},
      {R"({"compilerOptions":null})", false},
      {"[]", false},
      {R"({"a":1,"a":2})", false},
      {"{", false},
      {"", false},
  };
  for (auto const& c : cases) {
    auto parsed = wh::parse_project_config(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!c.valid && !parsed) {
      EXPECT_EQ(parsed.error().code, "invalid_project_config") << c.text;
    }
  }
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ws-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = stdfs::canonical(pattern);
    file = root / "project.zolt.json";
    std::ofstream(file) << R"({"b":1,"a":{"x":true}})";
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (auto const& entry : stdfs::directory_iterator(root)) {
      if (entry.path().filename().string().starts_with(".tmp")) names.push_back(entry.path().filename().string());
    }
    return names;
  }
  wh::ProjectConfig read() {
    auto config = wh::read_project_config(root);
    EXPECT_TRUE(config.has_value());
    return config ? *config : wh::ProjectConfig{};
  }
  stdfs::path root;
  stdfs::path file;
};

TEST_F(ConfigFileTest, WriteRefusals) {
  struct Case {
    char const* name;
    //! What happens to the file between the read and the write.
    std::function<void(stdfs::path const&)> meddle;
    bool cancelled;
    char const* code;
    //! The file's bytes afterwards; nullptr when it is gone.
    char const* left;
  };
  Case const cases[] = {
      {"one byte changed", [](stdfs::path const& f) { std::ofstream(f) << R"({"b":1,"a":{"x":true}} )"; }, false,
       "settings_conflict", R"({"b":1,"a":{"x":true}} )"},
      {"reformatted only", [](stdfs::path const& f) { std::ofstream(f) << R"({"a":{"x":true},"b":1})"; }, false,
       "settings_conflict", R"({"a":{"x":true},"b":1})"},
      {"deleted", [](stdfs::path const& f) { stdfs::remove(f); }, false, "file_read_failed", nullptr},
      // Same bytes behind it, but the write would replace the link, not what was read.
      {"a link took the file's place",
       [](stdfs::path const& f) {
         stdfs::copy_file(f, f.parent_path() / "copy.json", stdfs::copy_options::overwrite_existing);
         stdfs::remove(f);
         stdfs::create_symlink("copy.json", f);
       },
       false, "settings_conflict", R"({"b":1,"a":{"x":true}})"},
      {"cancelled", [](stdfs::path const&) {}, true, "request_cancelled", R"({"b":1,"a":{"x":true}})"},
  };
  for (auto const& c : cases) {
    stdfs::remove(file);
    std::ofstream(file) << R"({"b":1,"a":{"x":true}})";
    auto config = read();
    c.meddle(file);
    auto flag = std::make_shared<std::atomic<bool>>(c.cancelled);
    auto written = wh::write_project_config(config, settings_parse(R"({"b":2})"), flag);
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(written.error().code, c.code) << c.name;
    if (c.left == nullptr) {
      EXPECT_FALSE(stdfs::exists(file)) << c.name;
    } else {
      EXPECT_EQ(settings_slurp(file), c.left) << c.name;
    }
    EXPECT_TRUE(temporaries().empty()) << c.name;
  }
}

TEST_F(ConfigFileTest, TheTemporaryIsCompleteBeforeTheRename) {
  ::chmod(file.c_str(), 0640);
  auto config = read();
  bool seen = false;
  auto seam = [&] {
    // A crash here leaves the old file and a complete, synced temporary.
    auto names = temporaries();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(settings_slurp(root / names[0]), "{\n  \"b\": 2\n}");
    EXPECT_EQ(settings_slurp(file), R"({"b":1,"a":{"x":true}})");
    seen = true;
  };
  ASSERT_TRUE(wh::write_project_config(config, settings_parse(R"({"b":2})"), nullptr, seam).has_value());
  EXPECT_TRUE(seen);
  EXPECT_EQ(settings_slurp(file), "{\n  \"b\": 2\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(ConfigFileTest, AFailedRenameLeavesWhatIsThereAndNoTemporary) {
  auto config = read();
  // Something that a rename cannot replace takes the file's place after the check.
  auto seam = [&] {
    stdfs::remove(file);
    stdfs::create_directory(file);
    std::ofstream(file / "inside") << "x";
  };
  auto written = wh::write_project_config(config, settings_parse(R"({"b":2})"), nullptr, seam);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, "file_write_failed");
  EXPECT_EQ(settings_slurp(file / "inside"), "x");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(ConfigFileTest, AFolderOnThePathTurnedIntoALinkOutOfTheRootIsNeverWrittenThrough) {
  // The file sits in a folder of the project, reached through a link.
  stdfs::create_directory(root / "conf");
  std::ofstream(root / "conf" / "real.json") << R"({"b":1})";
  stdfs::remove(file);
  stdfs::create_symlink("conf/real.json", file);
  char pattern[] = "/tmp/ws-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  stdfs::path const outside = stdfs::canonical(pattern);
  std::ofstream(outside / "real.json") << R"({"b":1})";
  auto const swap = [&] {
    stdfs::rename(root / "conf", root / "aside");
    stdfs::create_directory_symlink(outside, root / "conf");
  };
  struct Case {
    char const* name;
    //! Swap the folder before the write starts, or once the temporary is written.
    bool swap_first;
    char const* code;
  } const cases[] = {
      {"swapped before the write", true, "file_read_failed"},
      // The rename goes through the folder that was checked, now named "aside".
      {"swapped before the rename", false, nullptr},
  };
  for (auto const& c : cases) {
    auto config = read();
    ASSERT_EQ(config.path, root / "conf" / "real.json");
    if (c.swap_first) swap();
    auto written = wh::write_project_config(config, settings_parse(R"({"b":2})"), nullptr,
                                            c.swap_first ? wh::BeforeCommit{} : wh::BeforeCommit{swap});
    if (c.code != nullptr) {
      ASSERT_FALSE(written.has_value()) << c.name;
      EXPECT_EQ(written.error().code, c.code) << c.name;
      EXPECT_EQ(settings_slurp(root / "aside" / "real.json"), R"({"b":1})") << c.name;
    } else {
      ASSERT_TRUE(written.has_value()) << c.name;
      EXPECT_EQ(settings_slurp(root / "aside" / "real.json"), "{\n  \"b\": 2\n}") << c.name;
    }
    EXPECT_EQ(settings_slurp(outside / "real.json"), R"({"b":1})") << c.name;
    EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator{}), 1) << c.name;
    // Back as it was for the next case.
    stdfs::remove(root / "conf");
    stdfs::rename(root / "aside", root / "conf");
    std::ofstream(root / "conf" / "real.json") << R"({"b":1})";
  }
  stdfs::remove_all(outside);
}

// ---- Main's answers ------------------------------------------------------------------

TEST(SettingsCall, OutcomeCodes) {
  namespace mt = module_transport;
  struct Case {
    char const* name;
    platform::Result<mt::MainReply> reply;
    char const* code;  // nullptr: success
  };
  auto reply = [](unsigned status, char const* body) { return platform::Result<mt::MainReply>(mt::MainReply{status, settings_parse(body)}); };
  auto failure = [](std::string_view text) {
    return platform::Result<mt::MainReply>(platform::fail(mt::transport_error(std::string(text))));
  };
  Case const cases[] = {
      {"ok", reply(200, R"({"ok":true})"), nullptr},
      {"error text", reply(200, R"({"error":"boom"})"), "boom"},
      {"error null", reply(200, R"({"error":null,"ok":true})"), "desktop_capability_failed"},
      {"500 without error", reply(500, "{}"), "desktop_capability_failed"},
      {"500 with error", reply(500, R"({"error":"bad"})"), "bad"},
      {"bridge's own answer", reply(503, R"({"error":"Main connection unavailable"})"), "desktop_unavailable"},
      {"timed out", failure(mt::kTimedOutText), "settings_request_timeout"},
      {"too large", failure(mt::kTooLargeText), "settings_response_too_large"},
      {"closed", failure("connection closed"), "desktop_unavailable"},
  };
  for (auto const& c : cases) {
    auto outcome = wh::settings_call_outcome(c.reply);
    if (c.code == nullptr) {
      EXPECT_TRUE(outcome.has_value()) << c.name;
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_EQ(outcome.error().code, c.code) << c.name;
      EXPECT_EQ(outcome.error().status, 400u) << c.name;
    }
  }
}

// ---- the catalog --------------------------------------------------------------------

TEST(SettingsCatalog, VersionChoice) {
  struct Case {
    char const* name;
    char const* frameworks;
    char const* document;
    std::optional<std::pair<std::string, std::string>> chosen;
  };
  char const* const mixed =
      R"([{"jssdkVersion":"1.0.0","versionStatus":2},{"jssdkVersion":"2.0.0","versionStatus":3},{"jssdkVersion":"2.1.0","versionStatus":3},{"jssdkVersion":"3.0.0"}])";
  Case const cases[] = {
      {"latest takes the first release", mixed, R"({"baseversion":"latest"})", {{"2.0.0", "2.0.0"}}},
      {"own release kept", mixed, R"({"baseversion":"2.1.0"})", {{"2.1.0", "2.1.0"}}},
      {"own debug kept", mixed, R"({"baseversion":"2.1.0","debugBaseLibVersion":"3.0.0"})", {{"2.1.0", "3.0.0"}}},
      {"stale release replaced", mixed, R"({"baseversion":"0.1.0"})", {{"2.0.0", "2.0.0"}}},
      {"debug never status 2", mixed, R"({"baseversion":"2.0.0","debugBaseLibVersion":"1.0.0"})", {{"2.0.0", "2.0.0"}}},
      {"only status 2", R"([{"jssdkVersion":"1.0.0","versionStatus":2}])", "{}", std::nullopt},
      {"invalid texts ignored",
       R"([{"jssdkVersion":"2 0","versionStatus":3},{"jssdkVersion":"2..0","versionStatus":3},{"jssdkVersion":"","versionStatus":3}])",
       "{}", std::nullopt},
      {"a fractional status is no release status", R"([{"jssdkVersion":"2.0.0","versionStatus":3.0}])", "{}",
       std::nullopt},
  };
  for (auto const& c : cases) {
    auto chosen = wh::choose_versions(settings_parse(c.frameworks).as_array(), object(c.document));
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value()) << c.name;
    if (chosen) {
      EXPECT_EQ(chosen->release, c.chosen->first) << c.name;
      EXPECT_EQ(chosen->debug, c.chosen->second) << c.name;
    }
  }
  EXPECT_TRUE(wh::is_valid_version_text(std::string(128, '1')));
  EXPECT_FALSE(wh::is_valid_version_text(std::string(129, '1')));
}

TEST(SettingsCatalog, Plan) {
  auto const document = object(R"({"baseversion":"latest","dependencies":{"k1":"1.0.0"},"keep":1})");
  auto plan = wh::plan_settings_catalog(
      settings_parse(R"({"frameworks":[{"jssdkVersion":"2.0.0","versionStatus":3}],"kits":[{"name":"k1"},{"name":"k2"},{"v":1},"s"]})"),
      document);
  ASSERT_TRUE(plan.environment.has_value());
  EXPECT_EQ(platform::json::write_sorted(*plan.environment),
            R"({"debugVersion":"2.0.0","frameworks":[{"jssdkVersion":"2.0.0","versionStatus":3}],"kits":[{"currentVersion":"1.0.0","name":"k1"},{"currentVersion":null,"name":"k2"},{"currentVersion":null,"v":1},"s"],"releaseVersion":"2.0.0"})");
  ASSERT_TRUE(plan.changed_document.has_value());
  EXPECT_EQ(platform::json::write_sorted(*plan.changed_document),
            R"({"baseversion":"2.0.0","debugBaseLibVersion":"2.0.0","dependencies":{"k1":"1.0.0"},"keep":1})");

  struct Bad {
    char const* source;
    bool changes;
  };
  Bad const bad[] = {
      {R"({"kits":[]})", false},
      {R"({"frameworks":{},"kits":[]})", false},
      {"[]", false},
      // The versions are chosen (and written) before the kits are found wanting.
      {R"({"frameworks":[{"jssdkVersion":"2.0.0","versionStatus":3}]})", true},
  };
  for (auto const& b : bad) {
    auto failed = wh::plan_settings_catalog(settings_parse(b.source), document);
    ASSERT_FALSE(failed.environment.has_value()) << b.source;
    EXPECT_EQ(failed.environment.error().code, "invalid_catalog") << b.source;
    EXPECT_EQ(failed.changed_document.has_value(), b.changes) << b.source;
  }

  // No choice: the file's own versions, nothing to write.
  auto unchosen = wh::plan_settings_catalog(settings_parse(R"({"frameworks":[],"kits":[]})"), object(R"({"baseversion":"1.0"})"));
  ASSERT_TRUE(unchosen.environment.has_value());
  EXPECT_FALSE(unchosen.changed_document.has_value());
  EXPECT_EQ(unchosen.environment->at("releaseVersion"), "1.0");
  EXPECT_EQ(unchosen.environment->at("debugVersion"), "1.0");
}

TEST(SettingsCatalog, LocalEnvironmentAndConfiguration) {
  auto const document = object(R"({"dependencies":{"b":"2","a":"1"},"debugBaseLibVersion":"d","uploadSourceMap":true,"compilerOptions":{"watchMode":"production"}})");
  EXPECT_EQ(platform::json::write(wh::local_environment(document)),
            R"({"debugVersion":"d","frameworks":[],"kits":[{"currentVersion":"1","name":"a","versions":[]},{"currentVersion":"2","name":"b","versions":[]}],"releaseVersion":""})");
  EXPECT_EQ(platform::json::write(wh::configuration_section(document)), R"({"uploadSourceMap":true,"watchMode":"production"})");
  EXPECT_EQ(platform::json::write(wh::configuration_section(object("{}"))), R"({"uploadSourceMap":false,"watchMode":"development"})");
}

// ---- commands ---------------------------------------------------------------------

TEST(SettingsCommand, ArgumentRules) {
  struct Case {
    char const* method;
    char const* args;
    bool valid;
  };
  Case const cases[] = {
      {"updateProjectName", R"([" x "])", true},
      {"updateProjectName", R"(["  "])", false},
      {"updateProjectName", "[1]", false},
      {"updateUploadSourceMap", "[true]", true},
      {"updateUploadSourceMap", R"(["true"])", false},
      {"updateWatchMode", R"(["production"])", true},
      {"updateWatchMode", R"(["Production"])", false},
      {"getMatchAppVersions", R"(["a"])", true},
      {"getMatchAppVersions", R"([""])", false},
      {"switchFrameworkVersion", R"(["2.0.0","debug"])", true},
      {"switchFrameworkVersion", R"(["2.0.0","beta"])", false},
      {"switchFrameworkVersion", R"(["2.0.0"])", false},
      {"updateKitVersion", R"(["k",""])", true},
      {"updateKitVersion", R"(["","1"])", false},
      {"getMatchAppKits", R"(["a","b"])", true},
      {"getMatchAppKits", R"(["a",""])", false},
      {"getMatchApps", "[]", true},
      {"getMatchApps", "[1]", false},
      {"openMiniapp", "[]", true},
      {"compareMatchKits", R"([{"dependenceVersion":[{"libName":"k","libVersion":"1"}],"jssdkVersionList":["2.0.0"]}])", true},
      {"compareMatchKits", R"([{"dependenceVersion":[{"libName":"k","libVersion":"1","x":1}],"jssdkVersionList":[]}])", false},
      {"compareMatchKits", R"([{"dependenceVersion":[{"libName":"","libVersion":"1"}],"jssdkVersionList":[]}])", false},
      {"applyMatchKits", R"([{"dependenceVersion":[],"jssdkVersionList":["1..2"]}])", false},
      {"applyMatchKits", R"([{"dependenceVersion":[],"jssdkVersionList":[],"x":1}])", false},
      {"unknown", "[]", false},
  };
  for (auto const& c : cases) {
    wh::SettingsRequest request{c.method, settings_parse(c.args).as_array()};
    auto command = wh::parse_settings_command(request);
    EXPECT_EQ(command.has_value(), c.valid) << c.method << " " << c.args;
    if (!command) {
      EXPECT_EQ(command.error().code, "invalid_request");
    }
  }
  // Lengths at and past the kit set's limits.
  auto kit_set = [](std::size_t entries, std::size_t name, std::size_t version) {
    json::array list;
    for (std::size_t i = 0; i < entries; ++i) {
      json::object entry;
      entry["libName"] = std::string(name, 'n');
      entry["libVersion"] = std::string(version, '1');
      list.push_back(entry);
    }
    json::object set;
    set["dependenceVersion"] = list;
    set["jssdkVersionList"] = json::array();
    return wh::SettingsRequest{"applyMatchKits", json::array{set}};
  };
  EXPECT_TRUE(wh::parse_settings_command(kit_set(256, 256, 128)).has_value());
  EXPECT_FALSE(wh::parse_settings_command(kit_set(257, 1, 1)).has_value());
  EXPECT_FALSE(wh::parse_settings_command(kit_set(1, 257, 1)).has_value());
  EXPECT_FALSE(wh::parse_settings_command(kit_set(1, 1, 129)).has_value());
}

TEST(SettingsCommand, RestartClass) {
  struct Case {
    char const* method;
    char const* args;
    bool restart;
  };
  Case const cases[] = {
      {"updateKitVersion", R"(["k",""])", true},      {"updateWatchMode", R"(["production"])", true},
      {"applyMatchKits", "[{}]", true},                {"switchFrameworkVersion", R"(["1","debug"])", true},
      {"switchFrameworkVersion", R"(["1","release"])", false}, {"updateUploadSourceMap", "[true]", false},
      {"compareMatchKits", "[{}]", false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(wh::is_restart_class(wh::SettingsRequest{c.method, settings_parse(c.args).as_array()}), c.restart) << c.method << c.args;
  }
}

TEST(SettingsCommand, KitVersionOrder) {
  struct Case {
    char const* candidate;
    char const* requested;
    bool not_newer;
  };
  Case const cases[] = {
      {"1.2.0", "1.2.5", true}, {"1.3.0", "1.2.5", false}, {"1.2.5", "1.2.5", true}, {"1.2", "1.2.0", true},
      {"1.2.0", "1.2", false},  {"1.10", "1.9", false},    {"0.9.9+build", "1.0.0", true},
  };
  for (auto const& c : cases) {
    auto candidate = wh::parse_kit_version(c.candidate);
    auto requested = wh::parse_kit_version(c.requested);
    ASSERT_TRUE(candidate && requested) << c.candidate << " " << c.requested;
    EXPECT_EQ(wh::is_not_newer(*candidate, *requested), c.not_newer) << c.candidate << " vs " << c.requested;
  }
  for (auto bad : {"", "1..2", "a.b", "1.", ".1", "-beta"}) EXPECT_FALSE(wh::parse_kit_version(bad).has_value()) << bad;
  auto labelled = wh::parse_kit_version("1.0.0-beta.1+meta-x");
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->label, "beta.1");
  EXPECT_EQ(labelled->numbers, (std::vector<std::uint64_t>{1, 0, 0}));
}

TEST(SettingsCommand, MatchTargetKits) {
  auto const catalog = settings_parse(
      R"({"kits":[{"name":"k1","versions":[{"version":"2.0.0"},{"version":"1.1.0"},{"version":"1.2.0-beta"},{"version":"1.0.0"}]},{"name":"broken","versions":{}}]})");
  auto requested = [](std::string name, std::string version) { return wh::KitRequest{std::move(name), std::move(version)}; };
  struct Case {
    std::vector<wh::KitRequest> kits;
    char const* target;
  };
  Case const cases[] = {
      {{requested("k1", "1.0.0")}, R"({"k1":"1.0.0"})"},
      {{requested("k1", "1.5.0")}, R"({"k1":"1.1.0"})"},
      {{requested("k1", "1.3.0-beta")}, R"({"k1":"1.2.0-beta"})"},
      {{requested("k1", "0.1.0")}, "{}"},
      {{requested("k1", "not-a-version")}, "{}"},
      {{requested("containerVersion", "1"), requested("nope", "1")}, "{}"},
  };
  for (auto const& c : cases) {
    auto target = wh::match_target_kits(catalog, c.kits);
    ASSERT_TRUE(target.has_value()) << c.target;
    EXPECT_EQ(platform::json::write_sorted(*target), c.target);
  }
  auto broken = wh::match_target_kits(catalog, {requested("broken", "1")});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code, "invalid_catalog");
}

TEST(SettingsCommand, DocumentEdits) {
  auto const catalog = settings_parse(
      R"({"frameworks":[{"jssdkVersion":"1.0.0","versionStatus":2},{"jssdkVersion":"2.0.0","versionStatus":3},{"jssdkVersion":"3.0.0"}],"kits":[{"name":"k1","versions":[{"version":"1.0.0"}]}]})");
  struct Case {
    char const* name;
    char const* before;
    std::function<platform::Result<void>(json::object&)> edit;
    char const* after;  // nullptr: the code below
    char const* code;
  };
  Case const cases[] = {
      {"release sets both", "{}", [&](json::object& d) { return wh::switch_framework_version(d, catalog, "2.0.0", false); },
       R"({"baseversion":"2.0.0","debugBaseLibVersion":"2.0.0"})", nullptr},
      {"release keeps debug", R"({"debugBaseLibVersion":"x"})",
       [&](json::object& d) { return wh::switch_framework_version(d, catalog, "2.0.0", false); },
       R"({"baseversion":"2.0.0","debugBaseLibVersion":"x"})", nullptr},
      {"release needs status 3", "{}", [&](json::object& d) { return wh::switch_framework_version(d, catalog, "3.0.0", false); },
       nullptr, "version_unavailable"},
      {"debug refuses status 2", "{}", [&](json::object& d) { return wh::switch_framework_version(d, catalog, "1.0.0", true); },
       nullptr, "version_unavailable"},
      {"debug takes unmarked", "{}", [&](json::object& d) { return wh::switch_framework_version(d, catalog, "3.0.0", true); },
       R"({"debugBaseLibVersion":"3.0.0"})", nullptr},
      {"kit set", "{}", [&](json::object& d) { return wh::update_kit_version(d, catalog, "k1", "1.0.0"); },
       R"({"dependencies":{"k1":"1.0.0"}})", nullptr},
      {"kit removed", R"({"dependencies":{"k1":"0.1","k2":"1"}})",
       [&](json::object& d) { return wh::update_kit_version(d, catalog, "k1", ""); }, R"({"dependencies":{"k2":"1"}})", nullptr},
      {"kit unknown", "{}", [&](json::object& d) { return wh::update_kit_version(d, catalog, "nope", "1"); }, nullptr,
       "kit_unavailable"},
      {"kit version unknown", "{}", [&](json::object& d) { return wh::update_kit_version(d, catalog, "k1", "9"); }, nullptr,
       "version_unavailable"},
      {"dependencies not an object", R"({"dependencies":[]})",
       [&](json::object& d) { return wh::update_kit_version(d, catalog, "k1", "1.0.0"); }, nullptr, "invalid_project_config"},
  };
  for (auto const& c : cases) {
    auto document = object(c.before);
    auto edited = c.edit(document);
    if (c.after != nullptr) {
      ASSERT_TRUE(edited.has_value()) << c.name;
      EXPECT_EQ(platform::json::write_sorted(document), c.after) << c.name;
    } else {
      ASSERT_FALSE(edited.has_value()) << c.name;
      EXPECT_EQ(edited.error().code, c.code) << c.name;
    }
  }

  auto document = object(R"({"dependencies":{"k1":"0.1","k2":"1"}})");
  auto const target = object(R"({"k1":"1.0.0"})");
  EXPECT_EQ(platform::json::write_sorted(wh::compare_match_kits(document, target, {})),
            R"({"currentDependencies":{"k1":"0.1","k2":"1"},"currentFrameworkVersion":null,"targetDependencies":{"k1":"1.0.0"},"targetFrameworkVersion":null})");
  wh::apply_match_kits(document, target, {});
  EXPECT_EQ(platform::json::write_sorted(document), R"({"baseversion":null,"dependencies":{"k1":"1.0.0","k2":"1"}})");
  wh::apply_match_kits(document, object("{}"), {"2.0.0"});
  EXPECT_EQ(document.at("baseversion"), "2.0.0");
}

// ---- launch page and tool results -------------------------------------------------------

TEST(SettingsLaunchPage, Normalisation) {
  struct Case {
    char const* text;
    std::optional<std::string> page;
  };
  Case const cases[] = {
      {"//pages/a?x=1#f", "pages/a"}, {" /x/y ", "x/y"}, {"   ", std::nullopt}, {"?only", std::nullopt},
      {"a#b?c", "a"},                 {"///", std::nullopt}, {"p", "p"},
  };
  for (auto const& c : cases) EXPECT_EQ(wh::normalize_page(c.text), c.page) << c.text;
  struct App {
    char const* json;
    std::optional<std::string> page;
  };
  App const apps[] = {
      {R"({"entryPagePath":"e","pages":["p"]})", "e"},
      {R"({"entryPagePath":"","pages":["/p?x"]})", "p"},
      {R"({"pages":[]})", std::nullopt},
      {R"({"pages":[1]})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (auto const& a : apps) EXPECT_EQ(wh::app_launch_page(settings_parse(a.json)), a.page) << a.json;
}

TEST(SettingsTools, ResultShaping) {
  struct Case {
    char const* answer;
    bool after_update;
    char const* result;  // nullptr: the code below
    char const* code;
  };
  Case const cases[] = {
      {R"({"environment":{"a":1},"environmentError":null})", false, R"({"a":1})", nullptr},
      {R"({"environment":{"a":1}})", true, R"({"a":1})", nullptr},
      {R"({"environment":{"a":1},"environmentError":"desktop_unavailable"})", false, nullptr, "desktop_unavailable"},
      {R"({"environment":null,"environmentError":"settings_conflict"})", true, nullptr,
       "settings_updated_refresh_failed: settings_conflict"},
      {R"({"environmentError":"request_cancelled"})", true, nullptr, "request_cancelled"},
      {R"({"environmentError":7})", false, nullptr, "invalid_environment"},
      {R"({"environment":[]})", false, nullptr, "invalid_environment"},
      {"{}", true, nullptr, "invalid_environment"},
  };
  for (auto const& c : cases) {
    auto shaped = wh::shape_settings_tool_result(object(c.answer), c.after_update);
    if (c.result != nullptr) {
      ASSERT_TRUE(shaped.has_value()) << c.answer;
      EXPECT_EQ(platform::json::write(*shaped), c.result);
    } else {
      ASSERT_FALSE(shaped.has_value()) << c.answer;
      EXPECT_EQ(shaped.error().code, c.code) << c.answer;
    }
  }
  using workspace::protocol::ResourcePhase;
  EXPECT_TRUE(wh::compile_ready(ResourcePhase::ready, "succeeded"));
  EXPECT_FALSE(wh::compile_ready(ResourcePhase::ready, "failed"));
  EXPECT_FALSE(wh::compile_ready(ResourcePhase::starting, "succeeded"));
  EXPECT_FALSE(wh::compile_ready(std::nullopt, std::nullopt));
}

}  // namespace
