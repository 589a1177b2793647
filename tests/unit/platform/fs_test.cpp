#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace stdfs = std::filesystem;
using platform::fs::UniqueFd;

//! A fresh folder under the system's temporary folder, removed afterwards.
class FsFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/fs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = stdfs::path(pattern);
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::permissions(root, stdfs::perms::owner_all, ec);
    stdfs::remove_all(root, ec);
  }

  static void write_plain(stdfs::path const& path, std::string const& text) { std::ofstream(path) << text; }

  static std::string slurp(stdfs::path const& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::set<std::string> names_in(stdfs::path const& folder) const {
    std::set<std::string> names;
    for (auto const& entry : stdfs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  }

  static mode_t current_umask() {
    mode_t const mask = ::umask(0);
    ::umask(mask);
    return mask;
  }

  static mode_t mode_of(stdfs::path const& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  stdfs::path root;
};

// ---- atomic_write -----------------------------------------------------------------------

TEST_F(FsFolderTest, AtomicWriteReplacesContentWithExactModeAndNoLeftovers) {
  auto const target = root / "settings.json";
  write_plain(target, "old content that is longer than the new one");
  mode_t const old_umask = ::umask(077);  // must not narrow the requested mode
  auto written = platform::fs::atomic_write(target, "new", 0644);
  ::umask(old_umask);
  ASSERT_TRUE(written.has_value()) << written.error().details;
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(names_in(root), std::set<std::string>{"settings.json"});

  ASSERT_TRUE(platform::fs::atomic_write(target, "", 0600).has_value());
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(FsFolderTest, AtomicWriteFailuresLeaveNoTemporary) {
  stdfs::create_directory(root / "taken");
  write_plain(root / "taken" / "inside", "x");
  struct Case {
    char const* name;
    stdfs::path target;
    char const* code;
    stdfs::path folder_to_check;
  };
  Case const cases[] = {
      {"missing folder", root / "missing" / "file", "not_found", root},
      // The temporary is written, then the rename onto a non-empty folder fails.
      {"target is a folder", root / "taken", "io_error", root},
      {"no name", root / "..", "invalid_path", root},
  };
  for (auto const& c : cases) {
    auto written = platform::fs::atomic_write(c.target, "data");
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(written.error().code, c.code) << c.name;
    EXPECT_EQ(names_in(c.folder_to_check), std::set<std::string>{"taken"}) << c.name;
    EXPECT_EQ(names_in(root / "taken"), std::set<std::string>{"inside"}) << c.name;
  }
}

// ---- PendingReplace ----------------------------------------------------------------------

TEST_F(FsFolderTest, PendingReplaceKeepsTheOldBytesUntilCommitAndNamesItsTemporary) {
  auto const target = root / "project.json";
  write_plain(target, "old");
  auto pending = platform::fs::PendingReplace::prepare(target, "new bytes", 0640);
  ASSERT_TRUE(pending.has_value()) << pending.error().details;
  std::string const temp = pending->temporary_name();
  ASSERT_EQ(temp.size(), 10u);
  EXPECT_TRUE(temp.starts_with(".tmp"));
  for (char c : temp.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << temp;
  // A crash at this point leaves the old file and a complete temporary, never a half file.
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(slurp(root / temp), "new bytes");
  EXPECT_EQ(mode_of(root / temp), 0640u);
  ASSERT_TRUE(pending->commit().has_value());
  EXPECT_EQ(slurp(target), "new bytes");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(names_in(root), std::set<std::string>{"project.json"});
}

TEST_F(FsFolderTest, PendingReplaceThatIsNotCommittedLeavesNothing) {
  auto const target = root / "f";
  write_plain(target, "old");
  {
    auto dropped = platform::fs::PendingReplace::prepare(target, "new", 0600);
    ASSERT_TRUE(dropped.has_value());
  }
  auto discarded = platform::fs::PendingReplace::prepare(target, "new", 0600);
  ASSERT_TRUE(discarded.has_value());
  discarded->discard();
  EXPECT_FALSE(discarded->commit().has_value());
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_in(root), std::set<std::string>{"f"});
}

TEST_F(FsFolderTest, PendingReplaceWhoseRenameFailsRemovesItsTemporary) {
  stdfs::create_directory(root / "taken");
  write_plain(root / "taken" / "inside", "x");
  auto pending = platform::fs::PendingReplace::prepare(root / "taken", "data", 0600);
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE(pending->commit().has_value());
  EXPECT_EQ(names_in(root), std::set<std::string>{"taken"});
}

TEST_F(FsFolderTest, PendingReplaceInAnOpenFolderStaysInItWhateverItsPathBecomes) {
  stdfs::create_directory(root / "conf");
  stdfs::create_directory(root / "outside");
  write_plain(root / "conf" / "f", "old");
  write_plain(root / "outside" / "f", "outside");
  auto const open_conf = [&] { return UniqueFd(::open((root / "conf").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); };

  auto pending = platform::fs::PendingReplace::prepare_in(open_conf(), "f", "new", 0640);
  ASSERT_TRUE(pending.has_value()) << pending.error().details;
  // The folder's name now leads elsewhere; the descriptor still holds the folder itself.
  stdfs::rename(root / "conf", root / "moved");
  stdfs::create_directory_symlink(root / "outside", root / "conf");
  ASSERT_TRUE(pending->commit().has_value());
  EXPECT_EQ(slurp(root / "moved" / "f"), "new");
  EXPECT_EQ(mode_of(root / "moved" / "f"), 0640u);
  EXPECT_EQ(names_in(root / "moved"), std::set<std::string>{"f"});
  EXPECT_EQ(slurp(root / "outside" / "f"), "outside");
  EXPECT_EQ(names_in(root / "outside"), std::set<std::string>{"f"});

  // A name that would leave the folder, or none, is refused before anything is created.
  for (char const* name : {"a/f", "..", ".", ""}) {
    auto refused = platform::fs::PendingReplace::prepare_in(open_conf(), name, "x", 0600);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().code, "invalid_path") << name;
  }
  EXPECT_FALSE(platform::fs::PendingReplace::prepare_in(UniqueFd{}, "f", "x", 0600).has_value()) << "no folder";
  EXPECT_EQ(names_in(root / "outside"), std::set<std::string>{"f"});
}

// ---- ensure_private_dir -------------------------------------------------------------------

TEST_F(FsFolderTest, PrivateDirCreatesEveryMissingLevelAsOwnerOnly) {
  auto const deep = root / "a" / "b" / "c";
  // A umask that takes the owner's write bit: new folders must still be exactly 0700.
  mode_t const old_umask = ::umask(0277);
  auto made = platform::fs::ensure_private_dir(deep);
  ::umask(old_umask);
  ASSERT_TRUE(made.has_value()) << made.error().details;
  EXPECT_EQ(mode_of(root / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  // Again: nothing to do, and a trailing slash is the same folder.
  EXPECT_TRUE(platform::fs::ensure_private_dir(deep).has_value());
  EXPECT_TRUE(platform::fs::ensure_private_dir(deep.string() + "/").has_value());
  // An existing folder keeps its mode.
  stdfs::create_directory(root / "shared");
  stdfs::permissions(root / "shared", stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec);
  ASSERT_TRUE(platform::fs::ensure_private_dir(root / "shared" / "mine").has_value());
  EXPECT_EQ(mode_of(root / "shared"), 0750u);
  EXPECT_EQ(mode_of(root / "shared" / "mine"), 0700u);
}

TEST_F(FsFolderTest, PrivateDirRefusesAFileInTheWay) {
  write_plain(root / "file", "x");
  for (auto const& path : {root / "file", root / "file" / "below"}) {
    auto made = platform::fs::ensure_private_dir(path);
    ASSERT_FALSE(made.has_value()) << path;
    EXPECT_EQ(made.error().code, "not_a_directory") << path;
  }
}

// ---- reads ----------------------------------------------------------------------------------

TEST_F(FsFolderTest, ReadFileHonoursItsLimit) {
  write_plain(root / "ten", "0123456789");
  struct Case {
    std::size_t limit;
    bool ok;
  };
  for (auto const c : {Case{10, true}, Case{11, true}, Case{9, false}, Case{0, false}}) {
    auto data = platform::fs::read_file(root / "ten", c.limit);
    EXPECT_EQ(data.has_value(), c.ok) << c.limit;
    if (data) {
      EXPECT_EQ(*data, "0123456789");
    } else {
      EXPECT_EQ(data.error().code, "file_too_large") << c.limit;
    }
  }
  auto missing = platform::fs::read_file(root / "missing", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "not_found");
}

TEST_F(FsFolderTest, CanonicalResolvesLinksAndRefusesMissingPaths) {
  stdfs::create_directory(root / "real");
  stdfs::create_directory_symlink(root / "real", root / "alias");
  auto resolved = platform::fs::canonical(root / "alias" / "." / ".." / "alias");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(*resolved, stdfs::canonical(root / "real"));
  auto missing = platform::fs::canonical(root / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "not_found");
}

// ---- beneath a root ---------------------------------------------------------------------------

TEST(FsNormalize, RelativePathsAreNormalisedOrRefused) {
  struct Case {
    std::string input;
    char const* expected;  // nullptr: refused with `code`
    char const* code;
  };
  Case const cases[] = {
      {"a/b", "a/b", nullptr},
      {"a/../b", "b", nullptr},
      {"./a//b/./", "a/b", nullptr},
      {"a/b/../..", "", nullptr},
      {"", "", nullptr},
      {"..a/b..", "..a/b..", nullptr},
      {"../x", nullptr, "path_outside_root"},
      {"a/../../x", nullptr, "path_outside_root"},
      {"/etc/passwd", nullptr, "path_outside_root"},
      {"//x", nullptr, "path_outside_root"},
      {std::string("a\0b", 3), nullptr, "invalid_path"},
  };
  for (auto const& c : cases) {
    auto normalized = platform::fs::normalize_relative(c.input);
    if (c.expected != nullptr) {
      ASSERT_TRUE(normalized.has_value()) << c.input;
      EXPECT_EQ(*normalized, c.expected) << c.input;
    } else {
      ASSERT_FALSE(normalized.has_value()) << c.input;
      EXPECT_EQ(normalized.error().code, c.code) << c.input;
    }
  }
}

TEST_F(FsFolderTest, OpenBeneathKeepsEveryPathInsideTheRoot) {
  // root/tree is the root handed to open_beneath; root/secret lies beside it.
  auto const tree = root / "tree";
  stdfs::create_directories(tree / "sub" / "deeper");
  write_plain(tree / "sub" / "file", "inside");
  write_plain(root / "secret", "outside");
  stdfs::create_symlink("sub/file", tree / "rel_in");
  stdfs::create_symlink(tree / "sub" / "file", tree / "abs_in");
  stdfs::create_symlink("../file", tree / "sub" / "deeper" / "up_in");
  stdfs::create_directory_symlink("sub", tree / "dir_in");
  stdfs::create_symlink("/etc/hostname", tree / "etc_file");
  stdfs::create_directory_symlink("/etc", tree / "etc_dir");
  stdfs::create_symlink("../secret", tree / "beside");
  stdfs::create_directory_symlink("..", tree / "parent");
  stdfs::create_symlink(root / "secret", tree / "abs_out");
  stdfs::create_symlink("loop", tree / "loop");
  stdfs::create_symlink("missing", tree / "dangling");

  struct Case {
    char const* path;
    char const* content;   // expected content when opened
    char const* relative;  // expected place inside the root
    char const* code;      // expected refusal instead
  };
  Case const cases[] = {
      {"sub/file", "inside", "sub/file", nullptr},
      {"a/../sub/file", "inside", "sub/file", nullptr},
      {"sub/deeper/../file", "inside", "sub/file", nullptr},
      {"rel_in", "inside", "sub/file", nullptr},
      {"abs_in", "inside", "sub/file", nullptr},
      {"sub/deeper/up_in", "inside", "sub/file", nullptr},
      {"dir_in/file", "inside", "sub/file", nullptr},
      {"../secret", nullptr, nullptr, "path_outside_root"},
      {"/etc/hostname", nullptr, nullptr, "path_outside_root"},
      {"etc_file", nullptr, nullptr, "path_outside_root"},
      {"etc_dir/hostname", nullptr, nullptr, "path_outside_root"},
      {"beside", nullptr, nullptr, "path_outside_root"},
      {"parent/secret", nullptr, nullptr, "path_outside_root"},
      {"abs_out", nullptr, nullptr, "path_outside_root"},
      {"loop", nullptr, nullptr, "too_many_links"},
      {"dangling", nullptr, nullptr, "not_found"},
      {"nothing/here", nullptr, nullptr, "not_found"},
      {"sub/file/below", nullptr, nullptr, "not_a_directory"},
  };
  for (auto const& c : cases) {
    auto opened = platform::fs::open_beneath(tree, c.path, O_RDONLY);
    if (c.code != nullptr) {
      ASSERT_FALSE(opened.has_value()) << c.path;
      EXPECT_EQ(opened.error().code, c.code) << c.path;
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << c.path << ": " << opened.error().details;
    EXPECT_EQ(opened->relative, c.relative) << c.path;
    auto content = platform::fs::read_fd(opened->fd.get(), 100);
    ASSERT_TRUE(content.has_value()) << c.path;
    EXPECT_EQ(*content, c.content) << c.path;
  }
}

TEST_F(FsFolderTest, OpenBeneathCreatesOnlyInsideAndOpensFolders) {
  stdfs::create_directory(root / "tree");
  stdfs::create_directory_symlink(root, root / "tree" / "out");
  auto created = platform::fs::open_beneath(root / "tree", "new.txt", O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->relative, "new.txt");
  EXPECT_TRUE(stdfs::exists(root / "tree" / "new.txt"));

  auto escaped = platform::fs::open_beneath(root / "tree", "out/new.txt", O_WRONLY | O_CREAT, 0640);
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().code, "path_outside_root");
  EXPECT_FALSE(stdfs::exists(root / "new.txt"));

  // A link as the last component of a create is followed by hand, not by the kernel.
  stdfs::create_symlink("../escaped.txt", root / "tree" / "trap");
  auto trapped = platform::fs::open_beneath(root / "tree", "trap", O_WRONLY | O_CREAT, 0640);
  ASSERT_FALSE(trapped.has_value());
  EXPECT_EQ(trapped.error().code, "path_outside_root");
  EXPECT_FALSE(stdfs::exists(root / "escaped.txt"));

  for (auto const* path : {"", ".", "out/.."}) {
    auto folder = platform::fs::open_beneath(root / "tree", path, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folder.has_value()) << path;
    EXPECT_EQ(folder->relative, "") << path;
  }
}

TEST(FsWrite, WriteAllReportsAClosedReaderInsteadOfDying) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  // With SIGPIPE at its default action this process would end here.
  auto written = platform::fs::write_all(ends[1], "data");
  ::close(ends[1]);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, "io_error");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);  // and no SIGPIPE is left waiting
}


// ---- folders read from a descriptor ---------------------------------------------------

TEST_F(FsFolderTest, DirStreamAndOpenDirAtNeverFollowALink) {
  stdfs::create_directory(root / "sub");
  write_plain(root / "sub" / "f", "x");
  stdfs::create_symlink("sub", root / "link");
  UniqueFd top{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_TRUE(top);

  auto sub = platform::fs::open_dir_at(top.get(), "sub");
  ASSERT_TRUE(sub.has_value());
  auto through_link = platform::fs::open_dir_at(top.get(), "link");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().code, "not_a_directory");
  auto missing = platform::fs::open_dir_at(top.get(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "not_found");
  auto file = platform::fs::open_dir_at(sub->get(), "f");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().code, "not_a_directory");

  auto stream = platform::fs::DirStream::open(std::move(top));
  ASSERT_TRUE(stream.has_value());
  std::map<std::string, platform::fs::EntryKind> seen;
  for (;;) {
    auto next = stream->next();
    ASSERT_TRUE(next.has_value());
    if (!*next) break;
    auto kind = (*next)->kind;
    std::string name((*next)->name);
    if (kind == platform::fs::EntryKind::unknown) {
      auto st = platform::fs::stat_at(stream->fd(), name);
      ASSERT_TRUE(st.has_value());
      kind = platform::fs::entry_kind_of(st->st_mode);
    }
    seen[name] = kind;
  }
  EXPECT_EQ(seen, (std::map<std::string, platform::fs::EntryKind>{{"link", platform::fs::EntryKind::symlink},
                                                                   {"sub", platform::fs::EntryKind::directory}}));
  auto st = platform::fs::stat_at(stream->fd(), "link");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(S_ISLNK(st->st_mode));
}

}  // namespace

namespace {

//! Each kind of entry that can stand where a user's regular file is expected.
TEST_F(FsFolderTest, UserFilesOpenOnlyAsRegularFilesAndNeverWaitOnAFifo) {
  write_plain(root / "plain.txt", "hello");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  stdfs::create_directory(root / "folder");
  stdfs::create_symlink("plain.txt", root / "link");

  struct Case {
    char const* name;
    std::string_view code;  // empty: opens
  };
  Case const cases[] = {
      {"plain.txt", ""},
      {"link", ""},
      {"fifo", platform::fs::codes::kNotRegularFile},
      {"folder", platform::fs::codes::kNotRegularFile},
      {"missing", platform::fs::codes::kNotFound},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A FIFO without a writer would block a plain open for ever: reaching the
    // assertions at all is part of the check.
    auto by_path = platform::fs::open_regular(root / c.name);
    auto beneath = platform::fs::open_regular_beneath(root, c.name);
    if (c.code.empty()) {
      ASSERT_TRUE(by_path) << by_path.error().code;
      ASSERT_TRUE(beneath) << beneath.error().code;
      EXPECT_EQ(::fcntl(by_path->fd.get(), F_GETFL) & O_NONBLOCK, 0);
      EXPECT_EQ(beneath->relative, "plain.txt");
      EXPECT_EQ(by_path->st.st_size, 5);
    } else {
      ASSERT_FALSE(by_path);
      ASSERT_FALSE(beneath);
      EXPECT_EQ(by_path.error().code, c.code);
      EXPECT_EQ(beneath.error().code, c.code);
    }
  }
  // O_NOFOLLOW from the caller keeps its meaning.
  auto nofollow = platform::fs::open_regular(root / "link", O_NOFOLLOW);
  EXPECT_FALSE(nofollow);
  UniqueFd dir{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_TRUE(dir);
  EXPECT_TRUE(platform::fs::open_regular_at(dir.get(), "plain.txt"));
  auto fifo_at = platform::fs::open_regular_at(dir.get(), "fifo");
  ASSERT_FALSE(fifo_at);
  EXPECT_TRUE(platform::fs::is_not_regular_file(fifo_at.error()));
}

//! A log opened for appending: a regular file is appended to (or made), and
//! no other kind of entry is ever opened or waited for.
TEST_F(FsFolderTest, LogsOpenForAppendingOnlyAsRegularFiles) {
  write_plain(root / "kept.log", "old\n");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / "read-fifo").c_str(), 0600), 0);
  // A reader that never reads: a plain open for writing would succeed and
  // then block on the first full pipe.
  UniqueFd reader{::open((root / "read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  ASSERT_TRUE(reader);
  stdfs::create_directory(root / "folder");

  struct Case {
    stdfs::path path;
    std::string_view code;  // empty: opens
  };
  Case const cases[] = {
      {root / "kept.log", ""},
      {root / "new.log", ""},
      {root / "fifo", platform::fs::codes::kNotRegularFile},
      {root / "read-fifo", platform::fs::codes::kNotRegularFile},
      {"/dev/null", platform::fs::codes::kNotRegularFile},
      {root / "folder", "io_error"},
      {root / "missing" / "x.log", platform::fs::codes::kNotFound},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto opened = platform::fs::open_regular_append(c.path, 0600);
    if (!c.code.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().code;
    EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(platform::fs::write_all(opened->get(), "new\n"));
  }
  EXPECT_EQ(slurp(root / "kept.log"), "old\nnew\n");
  EXPECT_EQ(slurp(root / "new.log"), "new\n");
  EXPECT_EQ(mode_of(root / "new.log"), 0600 & ~current_umask());
  char byte = 0;
  // The end of input (no writer left) or nothing yet: either way no byte.
  EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "nothing went into the FIFO";
}

TEST_F(FsFolderTest, UserFileReadsKeepTheirLimitAndTheirRoot) {
  write_plain(root / "five", "12345");
  auto whole = platform::fs::read_regular_file(root / "five", 5);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "12345");
  auto over = platform::fs::read_regular_file(root / "five", 4);
  ASSERT_FALSE(over);
  EXPECT_TRUE(platform::fs::is_file_too_large(over.error()));
  auto inside = platform::fs::read_regular_beneath(root, "./five", 5);
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, "12345");
  auto outside = platform::fs::read_regular_beneath(root / "five", "../five", 5);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code, "path_outside_root");
}

}  // namespace
