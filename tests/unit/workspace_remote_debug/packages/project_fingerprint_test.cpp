// The project fingerprint on a small compiled tree (three code files, one
// functional file, a link and a ".js.map"): which changes move `content`,
// which move only `metadata`, and every unstable or unreadable state that
// gives no fingerprint at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/blocking_pool.hpp"
#include "platform/crypto.hpp"
#include "support/run_task.hpp"
#include "workspace/host/remote_debug/packages/fingerprint.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"

namespace {

namespace rd = workspace::host::remote_debug;
namespace fsys = std::filesystem;

void put_file(fsys::path const& path, std::string const& text) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct FingerprintTree {
  fsys::path root;
  fsys::path project;
  fsys::path data;
  rd::FingerprintSource source;

  FingerprintTree() {
    root = fsys::temp_directory_path() / ("fingerprint-" + platform::crypto::uuid_v4());
    project = root / "project";
    data = root / "data";
    put_file(project / "project.zolt.json", R"({"miniprogramRoot":"miniprogram"})");
    put_file(code() / "app.js", "App({})");
    put_file(code() / "pages" / "index.js", "Page({})");
    put_file(code() / "pages" / "index.json", "{}");
    put_file(code() / "app.js.map", "{\"version\":3}");
    fsys::create_symlink("app.js", code() / "alias.js");
    put_file(data / "dev" / "functional" / "f.js", "functional");
    source.project_root = project;
    source.data_directory = data;
    source.project_info = boost::json::object{{"projectId", "p1"}, {"name", "demo"}};
  }
  ~FingerprintTree() {
    std::error_code ignored;
    fsys::remove_all(root, ignored);
  }
  FingerprintTree(FingerprintTree const&) = delete;
  FingerprintTree& operator=(FingerprintTree const&) = delete;

  fsys::path code() const { return data / "dev" / "miniprogram"; }
  std::optional<rd::ProjectFingerprint> take(rd::FingerprintHooks const& hooks = {}) const {
    return rd::compute_project_fingerprint(source, std::stop_token(), hooks);
  }
};

//! Sets a file's modification time to `seconds` after the epoch.
void set_mtime(fsys::path const& path, long seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(ProjectFingerprint, StableTreeGivesEqualFingerprints) {
  FingerprintTree tree;
  auto first = tree.take();
  auto second = tree.take();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->content.size(), 64u);
  EXPECT_EQ(first->metadata.size(), 64u);
  EXPECT_EQ(first->content.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ProjectFingerprint, WhichChangesMoveContentAndWhichOnlyMetadata) {
  struct Case {
    char const* what;
    void (*change)(FingerprintTree&);
    bool content_changes;
    bool metadata_changes;
  };
  Case const cases[] = {
      {"touch without change", [](FingerprintTree& t) { set_mtime(t.code() / "app.js", 1000); }, false, true},
      {"rename a file",
       [](FingerprintTree& t) { fsys::rename(t.code() / "pages" / "index.json", t.code() / "pages" / "main.json"); },
       true, true},
      {"new bytes, same size", [](FingerprintTree& t) { put_file(t.code() / "app.js", "App({1})"); }, true, true},
      {"add a .js.map", [](FingerprintTree& t) { put_file(t.code() / "pages" / "index.js.map", "{}"); }, false, true},
      {"change the .js.map", [](FingerprintTree& t) { put_file(t.code() / "app.js.map", "{\"v\":4}"); }, false,
       false},
      {"link retargeted",
       [](FingerprintTree& t) {
         fsys::remove(t.code() / "alias.js");
         fsys::create_symlink("pages/index.js", t.code() / "alias.js");
       },
       true, true},
      {"functional file edited", [](FingerprintTree& t) { put_file(t.data / "dev" / "functional" / "f.js", "x"); },
       true, true},
      {"project file edited",
       [](FingerprintTree& t) { put_file(t.project / "project.zolt.json", R"({"miniprogramRoot":"mp"})"); }, true,
       false},
      {"project information", [](FingerprintTree& t) { t.source.project_info["name"] = "other"; }, true, false},
      {"mode bits", [](FingerprintTree& t) { fsys::permissions(t.code() / "app.js", fsys::perms::owner_all); }, true,
       true},
  };
  for (auto const& c : cases) {
    FingerprintTree tree;
    auto before = tree.take();
    ASSERT_TRUE(before) << c.what;
    c.change(tree);
    auto after = tree.take();
    ASSERT_TRUE(after) << c.what;
    EXPECT_EQ(before->content != after->content, c.content_changes) << c.what;
    EXPECT_EQ(before->metadata != after->metadata, c.metadata_changes) << c.what;
  }
}

TEST(ProjectFingerprint, MissingAndEmptyFunctionalFolderDiffer) {
  FingerprintTree tree;
  fsys::remove_all(tree.data / "dev" / "functional");
  auto missing = tree.take();
  auto missing_again = tree.take();
  fsys::create_directories(tree.data / "dev" / "functional");
  auto empty = tree.take();
  auto empty_again = tree.take();
  ASSERT_TRUE(missing && missing_again && empty && empty_again);
  EXPECT_EQ(missing->content, missing_again->content);
  EXPECT_EQ(empty->content, empty_again->content);
  EXPECT_NE(missing->content, empty->content);
}

TEST(ProjectFingerprint, UnstableOrUnreadableTreesGiveNone) {
  struct Case {
    char const* what;
    void (*change)(FingerprintTree&);
  };
  Case const cases[] = {
      {"no code folder", [](FingerprintTree& t) { fsys::remove_all(t.code()); }},
      {"widget project without widget folder", [](FingerprintTree& t) { t.source.is_widget = true; }},
      {"code folder is a link",
       [](FingerprintTree& t) {
         fsys::rename(t.code(), t.data / "real");
         fsys::create_symlink(t.data / "real", t.code());
       }},
      {"no project file", [](FingerprintTree& t) { fsys::remove(t.project / "project.zolt.json"); }},
      {"project file over 4 MiB",
       [](FingerprintTree& t) { put_file(t.project / "project.zolt.json", std::string(4 * 1024 * 1024 + 1, ' ')); }},
      {"project file a link",
       [](FingerprintTree& t) {
         fsys::rename(t.project / "project.zolt.json", t.project / "real.json");
         fsys::create_symlink("real.json", t.project / "project.zolt.json");
       }},
      {"named pipe in the code", [](FingerprintTree& t) { ::mkfifo((t.code() / "pages" / "pipe").c_str(), 0600); }},
      {"named pipe in functional",
       [](FingerprintTree& t) { ::mkfifo((t.data / "dev" / "functional" / "pipe").c_str(), 0600); }},
      {"a tree deeper than a package may hold",
       [](FingerprintTree& t) {
         fsys::path deep = t.code();
         for (int level = 0; level < 80; ++level) deep /= "d";
         put_file(deep / "leaf.js", "x");
       }},
      {"functional is a file", [](FingerprintTree& t) {
         fsys::remove_all(t.data / "dev" / "functional");
         put_file(t.data / "dev" / "functional", "x");
       }},
  };
  for (auto const& c : cases) {
    FingerprintTree tree;
    ASSERT_TRUE(tree.take()) << c.what;
    c.change(tree);
    EXPECT_FALSE(tree.take()) << c.what;
  }
}

TEST(ProjectFingerprint, ADeepTreeAPackageMayHoldIsRead) {
  FingerprintTree tree;
  fsys::path deep = tree.code();
  for (int level = 0; level < 60; ++level) deep /= "d";
  put_file(deep / "leaf.js", "x");
  EXPECT_TRUE(tree.take());
}

TEST(ProjectFingerprint, ProjectFileOfExactlyFourMiBIsRead) {
  FingerprintTree tree;
  put_file(tree.project / "project.zolt.json", std::string(4 * 1024 * 1024, ' '));
  auto first = tree.take();
  ASSERT_TRUE(first);
  put_file(tree.project / "project.zolt.json", std::string(4 * 1024 * 1024 - 1, ' ') + "\n");
  auto second = tree.take();
  ASSERT_TRUE(second);
  EXPECT_NE(first->content, second->content);
}

TEST(ProjectFingerprint, WidgetProjectsReadTheWidgetFolder) {
  FingerprintTree tree;
  tree.source.is_widget = true;
  put_file(tree.data / "dev" / "widget" / "w.js", "w");
  auto first = tree.take();
  ASSERT_TRUE(first);
  put_file(tree.code() / "app.js", "changed, but not the widget's");
  auto second = tree.take();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->content, second->content);
}

TEST(ProjectFingerprint, FileChangedWhileReadGivesNone) {
  FingerprintTree tree;
  rd::FingerprintHooks hooks;
  int calls = 0;
  hooks.while_reading = [&](std::string const& relative) {
    ++calls;
    if (relative == "miniprogram/pages/index.js") put_file(tree.code() / "pages" / "index.js", "Page({changed})");
  };
  EXPECT_FALSE(tree.take(hooks));
  EXPECT_GT(calls, 0);
  // The same hook that changes nothing leaves the fingerprint in place.
  rd::FingerprintHooks quiet;
  quiet.while_reading = [](std::string const&) {};
  EXPECT_TRUE(tree.take(quiet));
}

TEST(ProjectFingerprint, FiredTokenGivesNoneThroughThePool) {
  FingerprintTree tree;
  boost::asio::io_context io;
  platform::BlockingPool pool(1, "fingerprint");
  auto record = std::make_shared<rd::DebugProjectRecord>();
  record->identity.canonical_root = tree.project.string();
  record->data_directory = tree.data;
  record->project_info = tree.source.project_info;

  auto live = test_support::run_on(io, rd::take_project_fingerprint(pool, record, std::stop_token()));
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, *tree.take());

  std::stop_source fired;
  fired.request_stop();
  auto cancelled = test_support::run_on(io, rd::take_project_fingerprint(pool, record, fired.get_token()));
  EXPECT_FALSE(cancelled);
}

}  // namespace
