// The debug archive against readers that are not ours: libarchive reads the
// tar stream back (names, types, link targets, contents), its raw reader
// undoes the gzip member, zlib's crc32 checks the trailer and sha256sum the
// reported digest. Then the refusals, each leaving nothing behind, the size
// cap at its edge, and the two gates with writers held at an item.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/crypto.hpp"
#include "support/run_task.hpp"
#include "support/text.hpp"
#include "workspace/host/remote_debug/packages/archive.hpp"

namespace {

namespace rd = workspace::host::remote_debug;
namespace fsys = std::filesystem;

struct ArchiveScratch {
  fsys::path root;
  ArchiveScratch() {
    root = fsys::temp_directory_path() / ("debug-archive-" + platform::crypto::uuid_v4());
    fsys::create_directories(root);
  }
  ~ArchiveScratch() {
    std::error_code ignored;
    fsys::remove_all(root, ignored);
  }
  ArchiveScratch(ArchiveScratch const&) = delete;
  ArchiveScratch& operator=(ArchiveScratch const&) = delete;
};

void write_text_file(fsys::path const& path, std::string const& text) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string file_bytes(fsys::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256sum_of(fsys::path const& path) {
  std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char buffer[128] = {};
  std::string out;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out.substr(0, out.find(' '));
}

//! Names of the temporary files the writer leaves in `folder` (should be none).
std::vector<std::string> leftover_temporaries(fsys::path const& folder) {
  std::vector<std::string> out;
  for (auto const& entry : fsys::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(".debug-archive-")) out.push_back(name);
  }
  return out;
}

//! The gzip member undone by libarchive's raw reader.
std::optional<std::string> gunzip_independently(std::string const& bytes) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_raw(a);
  std::optional<std::string> out;
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK) {
    struct archive_entry* entry = nullptr;
    if (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      std::string data;
      char buffer[8192];
      la_ssize_t n = 0;
      while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(n));
      if (n == 0) out = std::move(data);
    }
  }
  archive_read_free(a);
  return out;
}

struct ListedEntry {
  mode_t type = 0;
  std::string link;
  std::string content;
};

//! Every entry of a tar.gz as libarchive reads it, by name.
std::map<std::string, ListedEntry> list_independently(fsys::path const& file) {
  std::map<std::string, ListedEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, file.c_str(), 10240), ARCHIVE_OK);
  struct archive_entry* entry = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    ListedEntry listed;
    listed.type = archive_entry_filetype(entry);
    if (archive_entry_symlink(entry) != nullptr) listed.link = archive_entry_symlink(entry);
    char buffer[8192];
    la_ssize_t n = 0;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) listed.content.append(buffer, static_cast<std::size_t>(n));
    out[archive_entry_pathname(entry)] = listed;
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

rd::DebugArchiveOutcome write_now(fsys::path const& source, fsys::path const& destination,
                                  rd::DebugArchiveOptions const& options = {}) {
  std::atomic<bool> cancelled{false};
  return rd::write_debug_archive(source, destination, cancelled, options);
}

TEST(DebugArchive, EmptyFolderIsOneRootHeaderAndTwoZeroBlocks) {
  ArchiveScratch scratch;
  fsys::create_directories(scratch.root / "src");
  auto const out = scratch.root / "out.tar.gz";
  auto made = write_now(scratch.root / "src", out);
  ASSERT_TRUE(made) << made.error();

  std::string const bytes = file_bytes(out);
  ASSERT_GE(bytes.size(), 18u);
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(made->size, bytes.size());
  EXPECT_EQ(made->sha256, sha256sum_of(out));

  auto tar = gunzip_independently(bytes);
  ASSERT_TRUE(tar);
  ASSERT_EQ(tar->size(), 1536u);
  EXPECT_EQ(std::string(tar->c_str()), "./");
  EXPECT_EQ(tar->substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(tar->substr(512), std::string(1024, '\0'));
  // The trailer: CRC-32 and length of the tar stream, little-endian.
  auto const crc = static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<Bytef const*>(tar->data()), static_cast<uInt>(tar->size())));
  auto le32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
  };
  EXPECT_EQ(le32(bytes.size() - 8), crc);
  EXPECT_EQ(le32(bytes.size() - 4), 1536u);
  EXPECT_TRUE(leftover_temporaries(scratch.root).empty());
}

TEST(DebugArchive, TreeWithoutMapsAndWithLinksAsLinks) {
  ArchiveScratch scratch;
  auto const src = scratch.root / "src";
  write_text_file(src / "app.js", "console.log(1)\n");
  write_text_file(src / "pages" / "index.js", "Page({})\n");
  write_text_file(src / "app.js.map", "{}");
  write_text_file(src / "maps.js.map" / "inner.js", "hidden");
  write_text_file(src / "map.js", std::string(20000, 'm'));
  std::string const long_name(150, 'n');
  write_text_file(src / "deep" / (long_name + ".js"), "long");
  fsys::create_symlink("app.js", src / "link");
  fsys::create_symlink("/etc/passwd", src / "outside");
  auto const out = scratch.root / "code.tar.gz";
  auto made = write_now(src, out);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->sha256, sha256sum_of(out));
  EXPECT_EQ(made->size, fsys::file_size(out));

  auto const listed = list_independently(out);
  std::vector<std::string> names;
  for (auto const& [name, entry] : listed) names.push_back(name);
  std::vector<std::string> const expected{"./",   "app.js",    "deep/",         "deep/" + long_name + ".js",
                                          "link", "map.js",    "outside",       "pages/",
                                          "pages/index.js"};
  EXPECT_EQ(names, expected);
  ASSERT_TRUE(listed.contains("link"));
  EXPECT_EQ(listed.at("link").type, AE_IFLNK);
  EXPECT_EQ(listed.at("link").link, "app.js");
  EXPECT_EQ(listed.at("outside").link, "/etc/passwd");
  EXPECT_TRUE(listed.at("outside").content.empty());
  EXPECT_EQ(listed.at("map.js").content, std::string(20000, 'm'));
  EXPECT_EQ(listed.at("deep/" + long_name + ".js").content, "long");
  EXPECT_EQ(listed.at("pages/").type, AE_IFDIR);

  // Every header of the stream is a GNU one.
  auto tar = gunzip_independently(file_bytes(out));
  ASSERT_TRUE(tar);
  EXPECT_EQ(tar->size() % 512, 0u);
  EXPECT_EQ(tar->substr(tar->size() - 1024), std::string(1024, '\0'));
  EXPECT_EQ(tar->substr(257, 8), std::string("ustar  \0", 8));
}

TEST(DebugArchive, RefusalsLeaveNothingBehind) {
  ArchiveScratch scratch;
  auto const src = scratch.root / "src";
  write_text_file(src / "app.js", "x");
  write_text_file(scratch.root / "existing.tar.gz", "keep me");
  write_text_file(scratch.root / "plain-file", "not a folder");
  auto const piped = scratch.root / "piped";
  write_text_file(piped / "a.js", "x");
  ASSERT_EQ(::mkfifo((piped / "pipe").c_str(), 0600), 0);

  struct Case {
    char const* what;
    fsys::path source;
    fsys::path destination;
    std::string_view code;
    fsys::path folder;  // where no temporary may be left
  };
  Case const cases[] = {
      {"named pipe", piped, scratch.root / "p.tar.gz", rd::kDebugArchiveUnsupportedEntry, scratch.root},
      {"destination inside", src, src / "self.tar.gz", rd::kDebugArchiveInvalidSource, src},
      {"destination is the source's folder", src, src / "sub" / ".." / "x.tar.gz", rd::kDebugArchiveInvalidSource, src},
      {"existing destination", src, scratch.root / "existing.tar.gz", rd::kDebugArchiveFailed, scratch.root},
      {"source is a file", scratch.root / "plain-file", scratch.root / "f.tar.gz", rd::kDebugArchiveInvalidSource,
       scratch.root},
      {"missing source", scratch.root / "nope", scratch.root / "m.tar.gz", rd::kDebugArchiveFailed, scratch.root},
      {"no parent", src, fsys::path("/"), rd::kDebugArchiveInvalidDestination, scratch.root},
      {"empty destination", src, fsys::path(), rd::kDebugArchiveInvalidDestination, scratch.root},
      {"missing parent", src, scratch.root / "none" / "x.tar.gz", rd::kDebugArchiveFailed, scratch.root},
  };
  fsys::create_directories(src / "sub");
  for (auto const& c : cases) {
    auto made = write_now(c.source, c.destination);
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error(), c.code) << c.what;
    EXPECT_TRUE(leftover_temporaries(c.folder).empty()) << c.what;
  }
  EXPECT_FALSE(fsys::exists(scratch.root / "p.tar.gz"));
  EXPECT_FALSE(fsys::exists(src / "self.tar.gz"));
  EXPECT_FALSE(fsys::exists(scratch.root / "f.tar.gz"));
  EXPECT_EQ(file_bytes(scratch.root / "existing.tar.gz"), "keep me");
}

//! `levels` folders named "d", each inside the one before, under `root`;
//! made and removed one level at a time, as the paths outgrow PATH_MAX.
void make_deep_tree(fsys::path const& root, int levels) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    int const inner = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(inner, 0);
    fd = inner;
  }
  ::close(fd);
}

void remove_deep_tree(fsys::path const& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  int depth = 0;
  for (int inner = -1; (inner = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0; ++depth) {
    ::close(fd);
    fd = inner;
  }
  for (; depth > 0; --depth) {
    int const outer = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (outer < 0) return;
    fd = outer;
    (void)::unlinkat(fd, "d", AT_REMOVEDIR);
  }
  ::close(fd);
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] auto const& entry : fsys::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(DebugArchive, ADeepTreeHoldsABoundedNumberOfDescriptors) {
  struct Case {
    char const* what;
    int levels;
    bool packs;
  };
  Case const cases[] = {
      {"at the depth limit", static_cast<int>(rd::kDebugArchiveMaxDepth), true},
      {"one level deeper", static_cast<int>(rd::kDebugArchiveMaxDepth) + 1, false},
      {"3,000 levels", 3000, false},
  };
  for (auto const& c : cases) {
    ArchiveScratch scratch;
    auto const src = scratch.root / "src";
    fsys::create_directories(src);
    make_deep_tree(src, c.levels);
    std::size_t const before = open_descriptors();
    std::size_t most = before;
    rd::DebugArchiveOptions options;
    options.before_item = [&most](std::string const& name) {
      // Looked at every 16 levels: a listing per item would be slow.
      if (std::count(name.begin(), name.end(), '/') % 16 == 0) most = std::max(most, open_descriptors());
    };
    auto made = write_now(src, scratch.root / "deep.tar.gz", options);
    EXPECT_EQ(made.has_value(), c.packs) << c.what;
    if (!c.packs && !made) {
      EXPECT_EQ(made.error(), rd::kDebugArchiveUnsupportedEntry) << c.what;
    }
    EXPECT_LE(most - before, rd::kDebugArchiveMaxDepth + 8) << c.what;
    EXPECT_EQ(open_descriptors(), before) << c.what << ": nothing left open";
    if (c.packs) {
      EXPECT_EQ(list_independently(scratch.root / "deep.tar.gz").size(), rd::kDebugArchiveMaxDepth + 1) << c.what;
    }
    remove_deep_tree(src);
  }
}

TEST(DebugArchive, SizeCapPassesExactlyAndRefusesOneByteMore) {
  ArchiveScratch scratch;
  auto const src = scratch.root / "src";
  // Random bytes do not compress, so the archive is larger than one deflate buffer.
  write_text_file(src / "random.bin", platform::crypto::random_bytes(100'000));
  auto full = write_now(src, scratch.root / "full.tar.gz");
  ASSERT_TRUE(full) << full.error();

  rd::DebugArchiveOptions exact;
  exact.size_limit = full->size;
  auto at_cap = write_now(src, scratch.root / "exact.tar.gz", exact);
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(at_cap->size, full->size);

  rd::DebugArchiveOptions under;
  under.size_limit = full->size - 1;
  auto over = write_now(src, scratch.root / "over.tar.gz", under);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), rd::kDebugArchiveTooLarge);
  EXPECT_FALSE(fsys::exists(scratch.root / "over.tar.gz"));
  EXPECT_TRUE(leftover_temporaries(scratch.root).empty());
}

//! Holds writers at their first item until released.
struct WriterHold {
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  bool released = false;

  void wait_here() {
    std::unique_lock lock(mutex);
    ++arrived;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  int arrivals() {
    std::lock_guard lock(mutex);
    return arrived;
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST(DebugArchiveGates, SeventeenthIsBusyAtOnceAndTheFifthToSixteenthWait) {
  ArchiveScratch scratch;
  auto const src = scratch.root / "src";
  write_text_file(src / "app.js", "x");
  boost::asio::io_context io;
  platform::BlockingPool pool(8, "archive-test");
  rd::DebugArchiveGates gates;
  WriterHold hold;
  rd::DebugArchiveOptions options;
  options.gates = &gates;
  options.before_item = [&hold](std::string const&) { hold.wait_here(); };

  std::vector<std::optional<rd::DebugArchiveOutcome>> outcomes(17);
  std::stop_source never;
  for (int i = 0; i < 16; ++i) {
    auto destination = scratch.root / test_support::cat("a", std::to_string(i), ".tar.gz");
    boost::asio::co_spawn(io, rd::create_debug_archive(pool, src, destination, never.get_token(), options),
                          [&outcomes, i](std::exception_ptr, rd::DebugArchiveOutcome outcome) {
                            outcomes[static_cast<std::size_t>(i)] = std::move(outcome);
                          });
  }
  test_support::run_until(io, [&] { return hold.arrivals() == 4 && gates.run.waiting() == 12; });
  EXPECT_EQ(hold.arrivals(), 4);
  EXPECT_EQ(gates.run.waiting(), 12u);

  auto busy = test_support::run_stepped(
      io, rd::create_debug_archive(pool, src, scratch.root / "busy.tar.gz", never.get_token(), options));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), rd::kDebugArchiveBusy);

  hold.release();
  test_support::run_until(io, [&] {
    for (int i = 0; i < 16; ++i) {
      if (!outcomes[static_cast<std::size_t>(i)]) return false;
    }
    return true;
  });
  for (int i = 0; i < 16; ++i) {
    auto const& outcome = outcomes[static_cast<std::size_t>(i)];
    ASSERT_TRUE(outcome) << i;
    EXPECT_TRUE(*outcome) << i << " " << outcome->error();
  }
  EXPECT_EQ(gates.admission.taken(), 0u);
  EXPECT_EQ(gates.run.taken(), 0u);
  EXPECT_FALSE(fsys::exists(scratch.root / "busy.tar.gz"));
}

TEST(DebugArchiveGates, CancelWhileWaitingForARunPermit) {
  ArchiveScratch scratch;
  write_text_file(scratch.root / "src" / "app.js", "x");
  boost::asio::io_context io;
  platform::BlockingPool pool(1, "archive-test");
  rd::DebugArchiveGates gates;
  std::vector<platform::AsyncSemaphore::Permit> held;
  for (int i = 0; i < 4; ++i) held.push_back(*gates.run.try_acquire());
  rd::DebugArchiveOptions options;
  options.gates = &gates;

  std::stop_source cancel;
  std::optional<rd::DebugArchiveOutcome> outcome;
  boost::asio::co_spawn(
      io, rd::create_debug_archive(pool, scratch.root / "src", scratch.root / "w.tar.gz", cancel.get_token(), options),
      [&outcome](std::exception_ptr, rd::DebugArchiveOutcome out) { outcome = std::move(out); });
  test_support::run_until(io, [&] { return gates.run.waiting() == 1; });
  ASSERT_EQ(gates.run.waiting(), 1u);
  cancel.request_stop();
  test_support::run_until(io, [&] { return outcome.has_value(); });
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), rd::kDebugArchiveCancelled);
  EXPECT_EQ(gates.admission.taken(), 0u);
  EXPECT_EQ(gates.run.waiting(), 0u);
  EXPECT_FALSE(fsys::exists(scratch.root / "w.tar.gz"));
}

TEST(DebugArchiveGates, CancelWhileWritingEndsAtTheNextItemWithoutTemporary) {
  ArchiveScratch scratch;
  write_text_file(scratch.root / "src" / "app.js", "x");
  write_text_file(scratch.root / "src" / "b.js", "y");
  boost::asio::io_context io;
  platform::BlockingPool pool(1, "archive-test");
  rd::DebugArchiveGates gates;
  WriterHold hold;
  rd::DebugArchiveOptions options;
  options.gates = &gates;
  // Held at the second item: the temporary exists and the stream has begun.
  std::atomic<int> items{0};
  options.before_item = [&](std::string const&) {
    if (items.fetch_add(1) == 1) hold.wait_here();
  };

  std::stop_source cancel;
  std::optional<rd::DebugArchiveOutcome> outcome;
  boost::asio::co_spawn(
      io, rd::create_debug_archive(pool, scratch.root / "src", scratch.root / "w.tar.gz", cancel.get_token(), options),
      [&outcome](std::exception_ptr, rd::DebugArchiveOutcome out) { outcome = std::move(out); });
  test_support::run_until(io, [&] { return hold.arrivals() == 1; });
  ASSERT_EQ(hold.arrivals(), 1);
  EXPECT_EQ(leftover_temporaries(scratch.root).size(), 1u);
  cancel.request_stop();
  // The caller keeps waiting for the writer, which still holds both permits.
  for (int i = 0; i < 20 && !outcome; ++i) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(gates.run.taken(), 1u);
  hold.release();
  test_support::run_until(io, [&] { return outcome.has_value(); });
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), rd::kDebugArchiveCancelled);
  EXPECT_TRUE(leftover_temporaries(scratch.root).empty());
  EXPECT_FALSE(fsys::exists(scratch.root / "w.tar.gz"));
  EXPECT_EQ(gates.run.taken(), 0u);
  EXPECT_EQ(gates.admission.taken(), 0u);
}

}  // namespace
