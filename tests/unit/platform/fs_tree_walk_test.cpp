// The tree walk (folders before their contents, links never followed, a
// skipped subtree left out, lazy regular files), the exclusive temporary and
// the publication that never replaces a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"

namespace {

namespace fsys = std::filesystem;

struct WalkScratch {
  fsys::path root = fsys::temp_directory_path() / ("tree-walk-" + platform::crypto::uuid_v4());
  WalkScratch() { fsys::create_directories(root); }
  ~WalkScratch() {
    std::error_code ignored;
    fsys::remove_all(root, ignored);
  }
  WalkScratch(WalkScratch const&) = delete;
  WalkScratch& operator=(WalkScratch const&) = delete;
  void file(std::string const& relative, std::string const& text = "x") const {
    fsys::create_directories((root / relative).parent_path());
    std::ofstream(root / relative) << text;
  }
};

TEST(TreeWalk, FoldersFirstLinksNotFollowedSubtreesSkipped) {
  WalkScratch scratch;
  auto const top = scratch.root / "top";
  scratch.file("top/a.js");
  scratch.file("top/sub/b.js");
  scratch.file("top/skip/c.js");
  scratch.file("outside/secret.js");
  fsys::create_symlink(scratch.root / "outside", top / "link");
  for (bool lazy : {false, true}) {
    auto walk = platform::fs::TreeWalk::open(top, lazy);
    ASSERT_TRUE(walk);
    std::map<std::string, int> position;
    std::map<std::string, mode_t> type;
    int at = 0;
    for (;;) {
      auto next = walk->next();
      ASSERT_TRUE(next);
      if (*next == nullptr) break;
      auto const& item = **next;
      position[item.relative] = at++;
      type[item.relative] = item.status.st_mode & S_IFMT;
      if (item.relative == "skip") walk->skip_subtree();
      if (item.relative.empty()) {
        EXPECT_EQ(item.name, "top");
      }
      if (!lazy) {
        EXPECT_TRUE(item.status_known) << item.relative;
      }
      if (type[item.relative] == S_IFREG) {
        auto fd = walk->open_file();
        ASSERT_TRUE(fd) << item.relative;
      }
      if (type[item.relative] == S_IFLNK) {
        auto target = walk->read_link();
        ASSERT_TRUE(target);
        EXPECT_EQ(*target, (scratch.root / "outside").string());
      }
    }
    std::map<std::string, mode_t> const expected{{"", S_IFDIR},   {"a.js", S_IFREG},   {"sub", S_IFDIR},
                                                 {"sub/b.js", S_IFREG}, {"skip", S_IFDIR}, {"link", S_IFLNK}};
    EXPECT_EQ(type, expected) << "lazy " << lazy;
    EXPECT_EQ(position[""], 0);
    EXPECT_LT(position["sub"], position["sub/b.js"]);
  }
  // A link as the root is refused rather than followed.
  EXPECT_FALSE(platform::fs::TreeWalk::open(top / "link"));
}

TEST(TreeWalk, PublicationNeverReplaces) {
  WalkScratch scratch;
  platform::fs::UniqueFd folder{::open(scratch.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_TRUE(folder);
  auto first = platform::fs::create_temporary_at(folder.get(), ".pub-");
  auto second = platform::fs::create_temporary_at(folder.get(), ".pub-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->name, second->name);
  EXPECT_TRUE(first->name.starts_with(".pub-"));
  EXPECT_EQ(first->name.size(), 11u);
  ASSERT_TRUE(platform::fs::write_all(first->fd.get(), "first").has_value());
  ASSERT_TRUE(platform::fs::write_all(second->fd.get(), "second").has_value());

  ASSERT_TRUE(platform::fs::rename_no_replace_at(folder.get(), first->name, "target"));
  auto refused = platform::fs::rename_no_replace_at(folder.get(), second->name, "target");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "already_exists");
  std::ifstream in(scratch.root / "target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first");
  EXPECT_TRUE(fsys::exists(scratch.root / second->name));
}

}  // namespace
