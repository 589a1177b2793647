// The compiler preparation's rules as tables: dependency maps, kit packages,
// the tsconfig patch, the redirect rule, functional package lists, and the
// publication moves with their rollbacks on real folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "support/text.hpp"
#include "workspace/compiler/capabilities.hpp"
#include "workspace/compiler/functional.hpp"
#include "workspace/compiler/kit_typings.hpp"

namespace workspace::compiler {
namespace {

namespace json = boost::json;
namespace fsys = std::filesystem;
using platform::fs::UniqueFd;

json::value parse(std::string_view text) { return platform::json::parse(text).value(); }

std::string slurp(fsys::path const& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/compiler-rules-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fsys::remove_all(dir); }
  UniqueFd open_dir(fsys::path const& path) const {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  static void write(fsys::path const& path, std::string const& text) {
    fsys::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fsys::path dir;
};

TEST(DependencyMap, Table) {
  std::string const name256(256, 'n');
  std::string const value256(256, 'v');
  json::object big;
  for (int i = 0; i < 1025; ++i) big[test_support::cat("k", std::to_string(i))] = "1";
  json::object fits = big;
  fits.erase("k0");
  struct Case {
    char const* name;
    json::value value;
    bool ok;
  };
  std::vector<Case> const cases = {
      {"empty", json::object(), true},
      {"plain", parse(R"({"k":"1.0.1"})"), true},
      {"1024 members", fits, true},
      {"1025 members", big, false},
      {"empty name", parse(R"({"":"1"})"), false},
      {"256-byte name and value", json::object{{name256, value256}}, true},
      {"257-byte name", json::object{{name256 + "n", "1"}}, false},
      {"257-byte value", json::object{{"k", value256 + "v"}}, false},
      {"number value", parse(R"({"k":1})"), false},
      {"array", parse("[]"), false},
  };
  for (auto const& c : cases) EXPECT_EQ(is_dependency_map(c.value), c.ok) << c.name;
}

TEST(KitPackages, Table) {
  std::string many = "[";
  for (int i = 0; i < 129; ++i) many += std::string(i ? "," : "") + R"({"name":"@zolt-miniapp/k)" + std::to_string(i) + R"(","module":"/m"})";
  many += "]";
  struct Case {
    char const* name;
    std::string text;
    bool ok;
  };
  std::vector<Case> const cases = {
      {"object and array forms", R"([{"name":"@zolt-miniapp/kit","module":"/k"},["@zolt-miniapp/a_b-1","/m"]])", true},
      {"empty list", "[]", true},
      {"129 packages", many, false},
      {"nothing after the scope", R"([{"name":"@zolt-miniapp/","module":"/k"}])", false},
      {"dot after the scope", R"([{"name":"@zolt-miniapp/a.b","module":"/k"}])", false},
      {"slash after the scope", R"([{"name":"@zolt-miniapp/a/b","module":"/k"}])", false},
      {"other scope", R"([{"name":"@other/kit","module":"/k"}])", false},
      {"name twice", R"([["@zolt-miniapp/a","/k"],["@zolt-miniapp/a","/m"]])", false},
      {"extra member", R"([{"name":"@zolt-miniapp/kit","module":"/k","x":1}])", false},
      {"relative module", R"([{"name":"@zolt-miniapp/kit","module":"k"}])", false},
      {"three-element array", R"([["@zolt-miniapp/kit","/k","x"]])", false},
      {"not an array", R"({"name":"@zolt-miniapp/kit","module":"/k"})", false},
  };
  for (auto const& c : cases) {
    auto value = platform::json::parse(c.text);
    ASSERT_TRUE(value.has_value()) << c.name;
    EXPECT_EQ(read_kit_packages(*value).has_value(), c.ok) << c.name;
  }
  EXPECT_EQ(kit_folder_name("@zolt-miniapp/kit"), "zolt-miniapp__kit");
}

TEST(Tsconfig, PatchTable) {
  struct Case {
    char const* name;
    char const* text;
    // "" for an invalid text; "-" for nothing to patch.
    char const* expected;
  };
  std::vector<Case> const cases = {
      {"null options", R"({"compilerOptions":null})",
       "{\n  \"compilerOptions\": {\n    \"typeRoots\": [\n      \"./typings\"\n    ]\n  }\n}"},
      {"appended last, keys sorted", R"({"z":1,"compilerOptions":{"typeRoots":["./a"],"strict":true}})",
       "{\n  \"compilerOptions\": {\n    \"strict\": true,\n    \"typeRoots\": [\n      \"./a\",\n      \"./typings\"\n    ]\n  },\n  \"z\": 1\n}"},
      {"no options", "{}", "{\n  \"compilerOptions\": {\n    \"typeRoots\": [\n      \"./typings\"\n    ]\n  }\n}"},
      {"already listed", R"({"compilerOptions":{"typeRoots":["./typings"]}})", "-"},
      {"comment", "{// c\n}", ""},
      {"trailing comma", R"({"a":1,})", ""},
      {"options a string", R"({"compilerOptions":"x"})", ""},
      {"typeRoots an object", R"({"compilerOptions":{"typeRoots":{}}})", ""},
      {"not an object", "[]", ""},
  };
  for (auto const& c : cases) {
    auto patched = patch_tsconfig(c.text);
    if (std::string_view(c.expected).empty()) {
      ASSERT_FALSE(patched.has_value()) << c.name;
      EXPECT_EQ(patched.error(), "invalid_tsconfig") << c.name;
    } else if (std::string_view(c.expected) == "-") {
      ASSERT_TRUE(patched.has_value()) << c.name;
      EXPECT_FALSE(patched->has_value()) << c.name;
    } else {
      ASSERT_TRUE(patched.has_value() && patched->has_value()) << c.name;
      EXPECT_EQ(**patched, c.expected) << c.name;
    }
  }
}

TEST_F(TempDir, TreeCopyRefusesWhatIsNotAFileOrFolder) {
  struct Case {
    char const* name;
    std::function<void(fsys::path const&)> add;
    CopyBudget budget;
    bool cancelled;
    std::string code;
  };
  std::vector<Case> const cases = {
      {"plain tree", [](fsys::path const&) {}, CopyBudget{}, false, ""},
      {"symbolic link", [](fsys::path const& s) { fsys::create_symlink("/etc/passwd", s / "sub/link"); }, CopyBudget{},
       false, "kit_types_copy_failed"},
      {"fifo", [](fsys::path const& s) { ::mkfifo((s / "pipe").c_str(), 0600); }, CopyBudget{}, false,
       "kit_types_copy_failed"},
      {"entries over budget", [](fsys::path const&) {}, CopyBudget{0, 0, 3, 1000}, false, "kit_types_copy_failed"},
      {"bytes over budget", [](fsys::path const&) {}, CopyBudget{0, 0, 100, 4}, false, "kit_types_copy_failed"},
      {"cancelled", [](fsys::path const&) {}, CopyBudget{}, true, "kit_types_copy_cancelled"},
  };
  int n = 0;
  for (auto c : cases) {
    auto source = dir / ("src" + std::to_string(++n));
    write(source / "index.d.ts", "ab");
    write(source / "sub/a.d.ts", "cde");
    ::chmod((source / "sub/a.d.ts").c_str(), 0640);
    c.add(source);
    auto dest = dir / ("dst" + std::to_string(n));
    fsys::create_directory(dest);
    auto parent = open_dir(dir);
    auto into = open_dir(dest);
    std::atomic<bool> cancel{c.cancelled};
    auto copied = copy_tree(parent.get(), source.filename().string(), into.get(), "copy", cancel, c.budget);
    if (c.code.empty()) {
      ASSERT_TRUE(copied.has_value()) << c.name << ": " << copied.error();
      EXPECT_EQ(slurp(dest / "copy/index.d.ts"), "ab");
      EXPECT_EQ(slurp(dest / "copy/sub/a.d.ts"), "cde");
      struct stat st {};
      ASSERT_EQ(::stat((dest / "copy/sub/a.d.ts").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u);
      EXPECT_EQ(c.budget.entries, 4u);
      EXPECT_EQ(c.budget.bytes, 5u);
    } else {
      ASSERT_FALSE(copied.has_value()) << c.name;
      EXPECT_EQ(copied.error(), c.code) << c.name;
    }
  }
}

TEST_F(TempDir, KitPublicationReplacesAndRollsBack) {
  // Staging with two packages; the target holds an old copy of the first.
  write(dir / "stage/new/a/new.d.ts", "new a");
  write(dir / "stage/new/b/new.d.ts", "new b");
  fsys::create_directories(dir / "stage/old");
  write(dir / "target/a/old.d.ts", "old a");
  auto target = open_dir(dir / "target");
  auto new_dir = open_dir(dir / "stage/new");
  auto old_dir = open_dir(dir / "stage/old");

  // The second destination is a regular file: the first is put back as it was.
  write(dir / "target/b", "a file");
  auto refused = publish_kit_folders(target.get(), new_dir.get(), old_dir.get(), {"a", "b"}, nullptr);
  EXPECT_EQ(refused.code, "kit_types_path_invalid");
  EXPECT_FALSE(refused.rollback_incomplete);
  EXPECT_EQ(slurp(dir / "target/a/old.d.ts"), "old a");
  EXPECT_FALSE(fsys::exists(dir / "target/a/new.d.ts"));
  EXPECT_TRUE(fsys::exists(dir / "stage/new/a/new.d.ts"));
  EXPECT_EQ(slurp(dir / "target/b"), "a file");

  // Without the file both are published; the old copy waits in `old`.
  fsys::remove(dir / "target/b");
  auto published = publish_kit_folders(target.get(), new_dir.get(), old_dir.get(), {"a", "b"}, nullptr);
  EXPECT_EQ(published.code, "");
  EXPECT_EQ(slurp(dir / "target/a/new.d.ts"), "new a");
  EXPECT_EQ(slurp(dir / "target/b/new.d.ts"), "new b");
  EXPECT_EQ(slurp(dir / "stage/old/a/old.d.ts"), "old a");
}

TEST(Redirects, Table) {
  struct Case {
    char const* name;
    char const* location;
    std::size_t visited;
    char const* expected;  // "" when not followed
  };
  std::vector<Case> const cases = {
      {"absolute https", "https://cdn.example/p.tgz", 1, "https://cdn.example/p.tgz"},
      {"relative path", "/other/p.tgz", 1, "https://host.example/other/p.tgz"},
      {"fourth redirect", "/p4", 4, "https://host.example/p4"},
      {"fifth redirect", "/p5", 5, ""},
      {"to http", "http://host.example/p.tgz", 1, ""},
      {"with user", "https://user@host.example/p.tgz", 1, ""},
      {"with user and password", "https://user:pw@host.example/p.tgz", 1, ""},
      {"not a URL", "https://[bad", 1, ""},
  };
  for (auto const& c : cases) {
    auto target = redirect_target("https://host.example/a/p.tgz", c.location, c.visited);
    EXPECT_EQ(target.value_or(""), c.expected) << c.name;
  }
  for (auto [url, ok] : std::vector<std::pair<char const*, bool>>{{"https://h/p.tgz", true},
                                                                  {"http://h/p.tgz", false},
                                                                  {"https:///p.tgz", false},
                                                                  {"https://u@h/p.tgz", false},
                                                                  {"https://u:p@h/p.tgz", false},
                                                                  {"ftp://h/p", false},
                                                                  {"not a url", false}}) {
    EXPECT_EQ(is_download_url(url), ok) << url;
  }
}

TEST(FunctionalPackages, ListAndSelectionTable) {
  std::string many = R"({"packages":[)";
  for (int i = 0; i < 129; ++i) many += std::string(i ? "," : "") + R"(["a)" + std::to_string(i) + R"(","https://h/x"])";
  many += "]}";
  struct Case {
    char const* name;
    std::string answer;
    std::optional<std::string> app_id;
    std::optional<std::vector<std::string>> vekpack;
    std::string code;
  };
  std::vector<Case> const cases = {
      {"two packages", R"({"packages":[{"appid":"a","codeDownloadUrl":"https://h/a","x":1},["b","https://h/b"]]})",
       std::nullopt, std::nullopt, ""},
      {"none listed", R"({"packages":[]})", std::nullopt, std::nullopt, ""},
      {"no packages member", R"({})", std::nullopt, std::nullopt, "invalid_functional_packages"},
      {"bad element", R"({"packages":[{"appid":"a"}]})", std::nullopt, std::nullopt, "invalid_functional_packages"},
      {"129 packages", many, std::nullopt, std::nullopt, "invalid_functional_packages"},
      {"appid twice", R"({"packages":[["a","https://h/a"],["a","https://h/b"]]})", std::nullopt, std::nullopt,
       "invalid_functional_appid"},
      {"appid with a dot", R"({"packages":[["a.b","https://h/a"]]})", std::nullopt, std::nullopt,
       "invalid_functional_appid"},
      {"the named one of one", R"({"packages":[["a","https://h/a"]]})", "a", std::nullopt, ""},
      {"the named one of two", R"({"packages":[["a","https://h/a"],["b","https://h/b"]]})", "a", std::nullopt,
       "invalid_functional_packages"},
      {"vekpack ids all listed", R"({"packages":[["a","https://h/a"],["b","https://h/b"]]})", std::nullopt,
       std::vector<std::string>{"b", "a"}, ""},
      {"vekpack id not listed", R"({"packages":[["a","https://h/a"],["c","https://h/c"]]})", std::nullopt,
       std::vector<std::string>{"a", "b"}, "invalid_functional_packages"},
  };
  for (auto const& c : cases) {
    auto packages = read_functional_packages(parse(c.answer));
    std::string code;
    if (!packages) {
      code = packages.error();
    } else if (auto selected = check_package_selection(*packages, c.app_id, c.vekpack); !selected) {
      code = selected.error();
    }
    EXPECT_EQ(code, c.code) << c.name;
  }
}

TEST_F(TempDir, FunctionalPublicationTable) {
  struct Case {
    char const* name;
    std::function<void(fsys::path const& data)> before;
    std::optional<std::string> app_id;
    std::string code;
    std::function<void(fsys::path const& data, fsys::path const& staging)> check;
  };
  std::vector<Case> const cases = {
      {"first publication", [](fsys::path const&) {}, std::nullopt, "",
       [](fsys::path const& data, fsys::path const&) { EXPECT_EQ(slurp(data / "functional/app1/a.js"), "new"); }},
      {"replaces the whole folder",
       [](fsys::path const& data) { write(data / "functional/other/x.js", "old"); }, std::nullopt, "",
       [](fsys::path const& data, fsys::path const& staging) {
         EXPECT_EQ(slurp(data / "functional/app1/a.js"), "new");
         EXPECT_FALSE(fsys::exists(data / "functional/other"));
         EXPECT_EQ(slurp(staging / "previous/other/x.js"), "old");
       }},
      {"one app replaces only its folder",
       [](fsys::path const& data) {
         write(data / "functional/other/x.js", "kept");
         write(data / "functional/app1/a.js", "old");
       },
       "app1", "",
       [](fsys::path const& data, fsys::path const& staging) {
         EXPECT_EQ(slurp(data / "functional/app1/a.js"), "new");
         EXPECT_EQ(slurp(data / "functional/other/x.js"), "kept");
         EXPECT_EQ(slurp(staging / "previous/a.js"), "old");
       }},
      {"a regular file named functional", [](fsys::path const& data) { write(data / "functional", "file"); },
       std::nullopt, "invalid_functional_directory",
       [](fsys::path const& data, fsys::path const&) { EXPECT_EQ(slurp(data / "functional"), "file"); }},
      {"a link named functional",
       [](fsys::path const& data) { fsys::create_directory_symlink("/tmp", data / "functional"); }, std::nullopt,
       "invalid_functional_directory", [](fsys::path const&, fsys::path const&) {}},
      {"the new content cannot move: the old one comes back",
       [](fsys::path const& data) {
         write(data / "functional/other/x.js", "old");
         fsys::remove_all(data / "stage/packages");
       },
       std::nullopt, "functional_publish_failed",
       [](fsys::path const& data, fsys::path const& staging) {
         EXPECT_EQ(slurp(data / "functional/other/x.js"), "old");
         EXPECT_FALSE(fsys::exists(staging / "previous"));
       }},
  };
  int n = 0;
  for (auto const& c : cases) {
    auto data = dir / ("data" + std::to_string(++n));
    auto staging = data / "stage";
    write(staging / "packages/app1/a.js", "new");
    c.before(data);
    auto data_fd = open_dir(data);
    auto staging_fd = open_dir(staging);
    auto outcome = publish_functional(data_fd.get(), staging_fd.get(), c.app_id);
    EXPECT_EQ(outcome.code, c.code) << c.name;
    EXPECT_FALSE(outcome.keep_staging) << c.name;
    c.check(data, staging);
  }
}

TEST(ForwardClasses, Table) {
  CompilerTimings const timings;
  struct Case {
    char const* body;
    std::chrono::seconds expected;
  };
  for (auto const& c : std::vector<Case>{
           {R"({"method":"plugin.call","params":{"module":"utils","method":"saveFile"}})", std::chrono::seconds(310)},
           {R"({"method":"plugin.call","params":{"module":"utils","method":"other"}})", std::chrono::seconds(25)},
           {R"({"method":"compiler.context"})", std::chrono::seconds(840)},
           {R"({"method":"compiler.functionalInfo"})", std::chrono::seconds(840)},
           {R"({"method":"framework.resolve"})", std::chrono::seconds(840)},
           {R"({"method":"debug.logs"})", std::chrono::seconds(25)},
           {R"({"method":7})", std::chrono::seconds(25)},
       }) {
    EXPECT_EQ(forward_timeout(timings, parse(c.body)), c.expected) << c.body;
  }
}

}  // namespace
}  // namespace workspace::compiler
