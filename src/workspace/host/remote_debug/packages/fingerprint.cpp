#include "workspace/host/remote_debug/packages/fingerprint.hpp"

#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "workspace/host/remote_debug/packages/archive.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"

namespace workspace::host::remote_debug {

namespace {

constexpr std::size_t kFingerprintReadPiece = 256 * 1024;

//! "dev:ino:size:mtime_s:mtime_ns:ctime_s:ctime_ns".
std::string metadata_key(struct stat const& st) {
  std::string key;
  key.reserve(96);
  auto add = [&key](auto number, bool last = false) {
    key += std::to_string(number);
    if (!last) key += ':';
  };
  add(static_cast<std::uint64_t>(st.st_dev));
  add(static_cast<std::uint64_t>(st.st_ino));
  add(static_cast<std::int64_t>(st.st_size));
  add(static_cast<std::int64_t>(st.st_mtim.tv_sec));
  add(static_cast<std::int64_t>(st.st_mtim.tv_nsec));
  add(static_cast<std::int64_t>(st.st_ctim.tv_sec));
  add(static_cast<std::int64_t>(st.st_ctim.tv_nsec), true);
  return key;
}

void append_u64_be(platform::crypto::Sha256& digest, std::uint64_t value) {
  std::array<char, 8> bytes{};
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (56 - 8 * i)) & 0xFF);
  digest.update(std::string_view(bytes.data(), bytes.size()));
}

void append_prefixed(platform::crypto::Sha256& digest, std::string_view text) {
  append_u64_be(digest, text.size());
  digest.update(text);
}

void append_u32_be(platform::crypto::Sha256& digest, std::uint32_t value) {
  std::array<char, 4> bytes{};
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
  digest.update(std::string_view(bytes.data(), bytes.size()));
}

//! The project file's bytes, read only when it held still meanwhile.
std::optional<std::string> read_stable_project_file(std::filesystem::path const& path) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(before.st_size) > kProjectFileLimit) return std::nullopt;
  auto opened = platform::fs::open_regular(path, O_NOFOLLOW);
  if (!opened) return std::nullopt;
  auto bytes = platform::fs::read_fd(opened->fd.get(), kProjectFileLimit);
  if (!bytes) return std::nullopt;
  struct stat after {};
  if (::lstat(path.c_str(), &after) != 0 || metadata_key(after) != metadata_key(before)) return std::nullopt;
  return std::move(*bytes);
}

//! A regular file's content digest into the content stream, the file held
//! still from the walk's look at it to the end of the read.
//! The walk does not stat regular files: the open descriptor's metadata,
//! opened without following a link, is the item's link metadata.
bool append_file_item(platform::fs::TreeWalk const& walk, platform::fs::TreeWalk::Item const& item,
                      std::string const& relative, platform::crypto::Sha256& content,
                      platform::crypto::Sha256& metadata, std::stop_token const& cancel, FingerprintHooks const& hooks,
                      std::vector<char>& piece) {
  auto fd = walk.open_file();
  if (!fd) return false;
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
  std::string const key = metadata_key(opened);
  if (item.status_known && metadata_key(item.status) != key) return false;
  metadata.update(key);
  append_u32_be(content, static_cast<std::uint32_t>(opened.st_mode));
  platform::crypto::Sha256 file_digest;
  for (;;) {
    if (cancel.stop_requested()) return false;
    ssize_t const n = ::read(fd->get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    file_digest.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
  if (hooks.while_reading) hooks.while_reading(relative);
  auto const digest = file_digest.finish();
  content.update("file");
  content.update(std::string_view(reinterpret_cast<char const*>(digest.data()), digest.size()));
  auto again = walk.restat();
  return again && metadata_key(*again) == key;
}

//! One source folder's items into both streams; false means none.
bool append_folder(std::filesystem::path const& output_root, std::string const& folder, bool optional,
                   platform::crypto::Sha256& content, platform::crypto::Sha256& metadata, std::stop_token const& cancel,
                   FingerprintHooks const& hooks, std::vector<char>& piece) {
  auto const path = output_root / folder;
  struct stat followed {};
  if (::stat(path.c_str(), &followed) != 0) {
    if (!optional || errno != ENOENT) return false;
    content.update(folder + ":missing");
    return true;
  }
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return false;
  auto walk = platform::fs::TreeWalk::open(path, true);
  if (!walk) return false;
  for (;;) {
    auto next = walk->next();
    if (!next) return false;
    auto const* item = *next;
    if (item == nullptr) return true;
    if (item->name.ends_with(".js.map")) {
      walk->skip_subtree();
      continue;
    }
    if (cancel.stop_requested()) return false;
    // A tree deeper than a package may hold is never packed; the walk holds a
    // descriptor per level, so it stops here rather than go deeper.
    if (static_cast<std::size_t>(std::count(item->relative.begin(), item->relative.end(), '/')) >=
        kDebugArchiveMaxDepth) {
      return false;
    }
    std::string const relative = item->relative.empty() ? folder : folder + "/" + item->relative;
    append_prefixed(content, relative);
    auto const kind = platform::fs::entry_kind_of(item->status.st_mode);
    if (kind == platform::fs::EntryKind::regular) {
      if (!append_file_item(*walk, *item, relative, content, metadata, cancel, hooks, piece)) return false;
      continue;
    }
    metadata.update(metadata_key(item->status));
    append_u32_be(content, static_cast<std::uint32_t>(item->status.st_mode));
    switch (kind) {
      case platform::fs::EntryKind::directory:
        content.update("directory");
        break;
      case platform::fs::EntryKind::symlink: {
        auto target = walk->read_link();
        if (!target) return false;
        content.update("link");
        append_prefixed(content, *target);
        break;
      }
      default:
        return false;
    }
  }
}

}  // namespace

std::optional<ProjectFingerprint> compute_project_fingerprint(FingerprintSource const& source, std::stop_token cancel,
                                                              FingerprintHooks const& hooks) {
  auto project_file = read_stable_project_file(source.project_root / std::string(kProjectFileName));
  if (!project_file) return std::nullopt;
  platform::crypto::Sha256 content;
  platform::crypto::Sha256 metadata;
  append_prefixed(content, *project_file);
  append_prefixed(content, platform::json::write_sorted(source.project_info));

  std::vector<char> piece(kFingerprintReadPiece);
  auto const output_root = source.data_directory / "dev";
  std::string const code_folder = source.is_widget ? "widget" : "miniprogram";
  if (!append_folder(output_root, code_folder, false, content, metadata, cancel, hooks, piece)) return std::nullopt;
  if (!append_folder(output_root, "functional", true, content, metadata, cancel, hooks, piece)) return std::nullopt;
  return ProjectFingerprint{content.finish_hex(), metadata.finish_hex()};
}

boost::asio::awaitable<std::optional<ProjectFingerprint>> take_project_fingerprint(
    platform::BlockingPool& pool, std::shared_ptr<DebugProjectRecord const> project, std::stop_token cancel) {
  if (!project) co_return std::nullopt;
  struct Job {
    FingerprintSource source;
    std::stop_token cancel;
    std::optional<ProjectFingerprint> operator()() { return compute_project_fingerprint(source, cancel); }
  };
  Job job{FingerprintSource{project->identity.canonical_root, project->data_directory, project->project_info,
                            project->is_widget},
          std::move(cancel)};
  try {
    co_return co_await pool.run(std::move(job));
  } catch (boost::system::system_error const&) {
    throw;  // the caller's own cancellation
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace workspace::host::remote_debug
