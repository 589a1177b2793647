// The archive layer: archives built here with its writer (including the
// entries it must refuse), then read and unpacked under limits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/archive.hpp"

namespace platform::archive {
namespace {

namespace fsys = std::filesystem;

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/archive-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fsys::remove_all(dir); }

  //! An archive of `entries` in `format` at dir/<name>.
  fsys::path build(std::string const& name, std::vector<std::pair<Writer::Header, std::string>> const& entries,
                   Format format = kTarGzip) {
    auto path = dir / name;
    auto writer = Writer::create(path, format);
    EXPECT_TRUE(writer.has_value());
    for (auto const& [header, data] : entries) {
      auto added = writer->add(header, data);
      EXPECT_TRUE(added.has_value()) << header.path << ": " << (added ? "" : added.error().details);
    }
    EXPECT_TRUE(writer->close().has_value());
    return path;
  }

  static std::pair<Writer::Header, std::string> file(std::string path, std::string data, mode_t mode = 0644) {
    Writer::Header header;
    header.path = std::move(path);
    header.mode = mode;
    header.size = data.size();
    return {header, std::move(data)};
  }
  static std::pair<Writer::Header, std::string> special(std::string path, mode_t type, std::string link = {},
                                                        std::string hardlink = {}) {
    Writer::Header header;
    header.path = std::move(path);
    header.type = type;
    header.link = std::move(link);
    header.hardlink = std::move(hardlink);
    return {header, ""};
  }

  static std::string read(fsys::path const& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  //! Every path under the test folder other than the archives themselves.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (auto const& entry : fsys::recursive_directory_iterator(dir)) {
      auto const name = entry.path().filename().string();
      if (!name.ends_with(".tgz") && !name.ends_with(".tar") && !name.ends_with(".zip")) {
        out.push_back(entry.path().lexically_relative(dir).string());
      }
    }
    return out;
  }

  fsys::path dir;
};

TEST(ArchivePaths, SafeEntryPathTable) {
  struct Case {
    char const* path;
    bool safe;
  };
  for (auto const& c : std::vector<Case>{{"a", true},
                                         {"a/b/c.txt", true},
                                         {"./a/b", true},
                                         {"a/./b/", true},
                                         {"dir/", true},
                                         {"a..b", true},
                                         {"", false},
                                         {"/etc/x", false},
                                         {"../x", false},
                                         {"a/../b", false},
                                         {"a/..", false}}) {
    EXPECT_EQ(is_safe_entry_path(c.path), c.safe) << c.path;
  }
}

TEST_F(ArchiveTest, UnpacksFilesAndFoldersWithMaskedModes) {
  Writer::Header folder;
  folder.path = "sub";
  folder.type = S_IFDIR;
  folder.mode = 0700;
  auto archive = build("ok.tgz", {{folder, ""},
                                  file("sub/a.txt", "alpha", 04755),
                                  file("./b/c.txt", "gamma", 0600),
                                  file("sub/empty", ""),
                                  special(".", S_IFDIR)});
  Progress progress{1, 10};
  ReadOptions options;
  auto done = extract(archive, dir / "out", options, progress);
  ASSERT_TRUE(done.has_value()) << done.error().code << " " << done.error().details;
  EXPECT_EQ(read(dir / "out/sub/a.txt"), "alpha");
  EXPECT_EQ(read(dir / "out/b/c.txt"), "gamma");
  EXPECT_EQ(read(dir / "out/sub/empty"), "");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "out/sub/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u) << "no setuid bit survives";
  EXPECT_EQ(st.st_mode & 0100, 0100u);
  ASSERT_EQ(::stat((dir / "out/b/c.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Carried in, then counted: five entries, ten bytes.
  EXPECT_EQ(progress.entries, 6u);
  EXPECT_EQ(progress.total_bytes, 20u);
}

TEST_F(ArchiveTest, RefusedArchivesLeaveNothing) {
  struct Case {
    char const* name;
    std::vector<std::pair<Writer::Header, std::string>> entries;
    Format format;
    std::string code;
  };
  std::vector<Case> const cases = {
      {"parent path", {file("ok.txt", "1"), file("../x", "escape")}, kTarGzip, std::string(codes::kInvalidEntry)},
      {"absolute path", {file("/tmp/archive-test-absolute", "escape")}, kTarGzip, std::string(codes::kInvalidEntry)},
      {"symbolic link", {special("link", S_IFLNK, "/etc/passwd")}, kTarGzip, std::string(codes::kInvalidEntry)},
      {"hard link", {file("a", "1"), special("b", S_IFREG, "", "a")}, kTarGzip, std::string(codes::kInvalidEntry)},
      {"fifo", {special("pipe", S_IFIFO)}, kTarGzip, std::string(codes::kInvalidEntry)},
      {"plain tar", {file("a", "1")}, kTar, std::string(codes::kWrongFormat)},
      {"zip", {file("a", "1")}, kZip, std::string(codes::kReadFailed)},
      {"entry twice", {file("a", "1"), file("a", "2")}, kTarGzip, "io_error"},
  };
  int n = 0;
  for (auto const& c : cases) {
    auto archive = build("case" + std::to_string(++n) + (c.format == kZip ? ".zip" : c.format == kTar ? ".tar" : ".tgz"),
                         c.entries, c.format);
    Progress progress;
    auto done = extract(archive, dir / "out", ReadOptions{}, progress);
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error().code, c.code) << c.name << ": " << done.error().details;
    EXPECT_TRUE(leftovers().empty()) << c.name << " left " << leftovers().front();
    EXPECT_FALSE(fsys::exists("/tmp/archive-test-absolute")) << c.name;
  }
}

TEST_F(ArchiveTest, LimitsCountAcrossArchives) {
  auto first = build("first.tgz", {file("a", "12345"), file("b", "12345")});
  auto second = build("second.tgz", {file("c", "12345")});
  struct Case {
    char const* name;
    Limits limits;
    bool second_passes;
    std::string code;
  };
  for (auto const& c : std::vector<Case>{
           {"both fit exactly", Limits{3, 15}, true, ""},
           {"one entry too many", Limits{2, 100}, false, std::string(codes::kTooManyEntries)},
           {"one byte too many", Limits{10, 14}, false, std::string(codes::kTooLarge)},
       }) {
    fsys::remove_all(dir / "one");
    fsys::remove_all(dir / "two");
    ReadOptions options;
    options.limits = c.limits;
    Progress progress;
    ASSERT_TRUE(extract(first, dir / "one", options, progress).has_value()) << c.name;
    auto done = extract(second, dir / "two", options, progress);
    EXPECT_EQ(done.has_value(), c.second_passes) << c.name;
    if (!done) {
      EXPECT_EQ(done.error().code, c.code) << c.name;
      EXPECT_FALSE(fsys::exists(dir / "two")) << c.name;
    }
  }
}

TEST_F(ArchiveTest, CancellationAndAnExistingDestinationStopBeforeWriting) {
  auto archive = build("a.tgz", {file("a", "1")});
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  ReadOptions options;
  options.cancelled = cancelled;
  Progress progress;
  auto done = extract(archive, dir / "out", options, progress);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().code, codes::kCancelled);
  EXPECT_FALSE(fsys::exists(dir / "out"));

  fsys::create_directory(dir / "taken");
  done = extract(archive, dir / "taken", ReadOptions{}, progress);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().code, codes::kDestinationExists);
  EXPECT_TRUE(fsys::exists(dir / "taken")) << "a folder that was there stays";
}

TEST_F(ArchiveTest, ReaderTakesTheFormatsItWasAskedFor) {
  auto zip = build("a.zip", {file("z.txt", "zipped")}, kZip);
  std::string const bytes = read(zip);
  ReadOptions options;
  options.formats = kZip | kTarGzip;
  auto reader = Reader::open_memory(bytes, options);
  ASSERT_TRUE(reader.has_value());
  auto entry = reader->next();
  ASSERT_TRUE(entry.has_value() && entry->has_value()) << (entry ? "" : entry.error().details);
  EXPECT_EQ((*entry)->path, "z.txt");
  std::string data;
  ASSERT_TRUE(reader->read_data([&data](std::string_view piece) -> Result<void> {
                      data += piece;
                      return {};
                    })
                  .has_value());
  EXPECT_EQ(data, "zipped");
  auto end = reader->next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace platform::archive
