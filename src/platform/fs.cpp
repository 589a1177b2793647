#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace platform::fs {

// ---- UniqueFd ---------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    ::close(fd_);
  }
  fd_ = fd;
}

// ---- errors -----------------------------------------------------------------

Error errno_error(int err, std::string_view what) {
  std::string details{what};
  details += ": ";
  details += std::strerror(err);
  switch (err) {
    case ENOENT:
      return Error{std::string(codes::kNotFound), 404, std::move(details)};
    case EACCES:
    case EPERM:
      return Error{"permission_denied", 403, std::move(details)};
    case ENOTDIR:
      return Error{"not_a_directory", 409, std::move(details)};
    case ELOOP:
      return Error{"too_many_links", 400, std::move(details)};
    default:
      return Error{"io_error", 500, std::move(details)};
  }
}

namespace {

std::string describe(std::string_view step, std::filesystem::path const& path) {
  std::string text{step};
  text += ' ';
  text += path.string();
  return text;
}

// Writing to a pipe whose reader is gone raises SIGPIPE, which would end the
// whole process unless it is ignored. The signal is blocked for this thread
// while writing and a SIGPIPE caused by our own write is taken off the
// pending set again, so the caller gets EPIPE as a value whatever the
// process-wide disposition is.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeBlock(SigpipeBlock const&) = delete;
  SigpipeBlock& operator=(SigpipeBlock const&) = delete;
  ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }

  //! Called after a write failed with EPIPE: drops the SIGPIPE it raised.
  void consume_ours() {
    if (was_pending_) return;  // Someone else's SIGPIPE; leave it alone.
    timespec zero{};
    while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_set_{};
  sigset_t old_mask_{};
  bool was_pending_ = false;
};

std::vector<std::string> split_components(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view part = text.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

std::string join_components(std::vector<std::string> const& parts) {
  std::string joined;
  for (auto const& part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

std::string random_suffix() {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    // O_EXCL still keeps the name unique; this only makes collisions likelier.
    value = static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&value));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(16, '0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = kHex[(value >> (4 * i)) & 0xF];
  }
  return text;
}

Result<std::string> read_link_at(int dirfd, char const* name) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name, target.data(), target.size());
    if (n < 0) return fail(errno_error(errno, "readlink"));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= 65536) return fail("invalid_path", 400, "link target too long");
    target.resize(target.size() * 2);
  }
}

}  // namespace

// ---- writes -------------------------------------------------------------------

Result<std::size_t> write_some(int fd, std::string_view bytes) {
  SigpipeBlock block;
  for (;;) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    int const err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return std::size_t{0};
    if (err == EPIPE) block.consume_ours();
    return fail(errno_error(err, "write"));
  }
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto written = write_some(fd, bytes);
    if (!written) return fail(written.error());
    if (*written > 0) {
      bytes.remove_prefix(*written);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return fail(errno_error(errno, "poll"));
  }
  return {};
}

namespace {

//! `prefix` followed by 6 random letters and digits.
std::string random_temporary_name(std::string_view prefix = ".tmp") {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6] = {};
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // O_EXCL still keeps the name unique; this only makes clashes likelier.
    std::string const fallback = random_suffix();
    for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(fallback[i]);
  }
  std::string name{prefix};
  for (unsigned char byte : random) name += kAlphabet[byte % (sizeof kAlphabet - 1)];
  return name;
}

}  // namespace

Result<PendingReplace> PendingReplace::prepare(std::filesystem::path const& path, std::string_view bytes,
                                               mode_t mode) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return fail("invalid_path", 400, describe("write", path));

  UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!dir) return fail(errno_error(errno, describe("open folder", folder)));
  return prepare_at(std::move(dir), std::move(name), path, bytes, mode);
}

Result<PendingReplace> PendingReplace::prepare_in(UniqueFd folder, std::string name, std::string_view bytes,
                                                  mode_t mode) {
  // A name with a slash would leave the folder the descriptor holds.
  if (!folder || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail("invalid_path", 400, describe("write", name));
  }
  std::filesystem::path shown{name};
  return prepare_at(std::move(folder), std::move(name), std::move(shown), bytes, mode);
}

Result<PendingReplace> PendingReplace::prepare_at(UniqueFd dir, std::string name, std::filesystem::path path,
                                                  std::string_view bytes, mode_t mode) {
  UniqueFd file;
  std::string temp_name;
  for (int attempt = 0; attempt < 64 && !file; ++attempt) {
    temp_name = random_temporary_name();
    file.reset(::openat(dir.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file && errno != EEXIST) return fail(errno_error(errno, describe("create temporary for", path)));
  }
  if (!file) return fail("io_error", 500, describe("no free temporary name for", path));

  auto const abandon = [&](Error error) -> Result<PendingReplace> {
    file.reset();
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    return fail(std::move(error));
  };
  // The creation mode went through the umask; the caller asked for exactly `mode`.
  if (::fchmod(file.get(), mode) != 0) return abandon(errno_error(errno, describe("chmod", path)));
  if (auto written = write_all(file.get(), bytes); !written) return abandon(written.error());
  // Durable before it can be renamed into place: a crash leaves the old or the new bytes.
  if (::fsync(file.get()) != 0) return abandon(errno_error(errno, describe("fsync", path)));
  if (::close(file.release()) != 0) return abandon(errno_error(errno, describe("close", path)));
  return PendingReplace(std::move(dir), std::move(temp_name), std::move(name), std::move(path));
}

PendingReplace::PendingReplace(PendingReplace&& other) noexcept
    : dir_(std::move(other.dir_)),
      temp_name_(std::exchange(other.temp_name_, {})),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)) {}

PendingReplace& PendingReplace::operator=(PendingReplace&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = std::move(other.dir_);
    temp_name_ = std::exchange(other.temp_name_, {});
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
  }
  return *this;
}

PendingReplace::~PendingReplace() { discard(); }

void PendingReplace::discard() noexcept {
  if (temp_name_.empty() || !dir_) return;
  ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
  temp_name_.clear();
}

Result<void> PendingReplace::commit() {
  if (temp_name_.empty() || !dir_) return fail("invalid_path", 400, describe("nothing to commit for", path_));
  if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), name_.c_str()) != 0) {
    Error error = errno_error(errno, describe("rename over", path_));
    discard();
    return fail(std::move(error));
  }
  temp_name_.clear();
  // The new name is only durable once the folder itself reaches the disk.
  if (::fsync(dir_.get()) != 0) return fail(errno_error(errno, describe("fsync folder", path_.parent_path())));
  return {};
}

Result<void> atomic_write(std::filesystem::path const& path, std::string_view bytes, mode_t mode) {
  auto pending = PendingReplace::prepare(path, bytes, mode);
  if (!pending) return fail(std::move(pending.error()));
  return pending->commit();
}

Result<void> ensure_private_dir(std::filesystem::path const& path) {
  if (path.empty()) return fail("invalid_path", 400, "empty folder path");
  std::filesystem::path prefix;
  for (auto const& part : path.lexically_normal()) {
    if (part.empty()) continue;  // A trailing "/" shows up as an empty last element.
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // mkdir's mode went through the umask; new folders are exactly 0700.
      if (::chmod(prefix.c_str(), 0700) != 0) return fail(errno_error(errno, describe("chmod", prefix)));
      continue;
    }
    int err = errno;
    if (err != EEXIST) return fail(errno_error(err, describe("mkdir", prefix)));
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) return fail(errno_error(errno, describe("stat", prefix)));
    if (!S_ISDIR(st.st_mode)) return fail("not_a_directory", 409, describe("exists and is not a folder:", prefix));
  }
  return {};
}

// ---- reads --------------------------------------------------------------------

Result<std::string> read_fd(int fd, std::size_t limit) {
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno, "read"));
    }
    if (n == 0) return data;
    if (data.size() + static_cast<std::size_t>(n) > limit) {
      return fail(std::string(codes::kFileTooLarge), 413, "more than " + std::to_string(limit) + " bytes");
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::string> read_file(std::filesystem::path const& path, std::size_t limit) {
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!fd) return fail(errno_error(errno, describe("open", path)));
  auto data = read_fd(fd.get(), limit);
  if (!data && is_file_too_large(data.error())) data.error().details = path.string();
  return data;
}

// ---- files a user controls ------------------------------------------------------

Result<struct stat> settle_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error(errno, "stat"));
  if (!S_ISREG(st.st_mode)) return fail(std::string(codes::kNotRegularFile), 422, "not a regular file");
  int const flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno_error(errno, "fcntl"));
  return st;
}

namespace {

Result<OpenedRegular> settle_opened(UniqueFd fd, std::string relative) {
  auto st = settle_regular(fd.get());
  if (!st) return fail(std::move(st.error()));
  return OpenedRegular{std::move(fd), *st, std::move(relative)};
}

Result<std::string> read_opened_regular(OpenedRegular const& opened, std::size_t limit, std::string_view what) {
  if (static_cast<std::uint64_t>(opened.st.st_size) > limit) {
    return fail(std::string(codes::kFileTooLarge), 413, std::string(what));
  }
  auto data = read_fd(opened.fd.get(), limit);
  if (!data && is_file_too_large(data.error())) data.error().details = std::string(what);
  return data;
}

}  // namespace

Result<OpenedRegular> open_regular(std::filesystem::path const& path, int extra_flags) {
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | extra_flags)};
  if (!fd) return fail(errno_error(errno, describe("open", path)));
  return settle_opened(std::move(fd), {});
}

Result<OpenedRegular> open_regular_at(int dirfd, std::string const& name, int extra_flags) {
  UniqueFd fd{::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | extra_flags)};
  if (!fd) return fail(errno_error(errno, "open " + name));
  return settle_opened(std::move(fd), {});
}

Result<OpenedRegular> open_regular_beneath(std::filesystem::path const& root, std::string_view relative) {
  auto opened = open_beneath(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return fail(std::move(opened.error()));
  return settle_opened(std::move(opened->fd), std::move(opened->relative));
}

Result<UniqueFd> open_regular_append(std::filesystem::path const& path, mode_t mode) {
  UniqueFd fd{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode)};
  if (!fd) {
    int const err = errno;
    // What a non-blocking open for writing says of a FIFO without a reader or of a socket.
    if (err == ENXIO) return fail(std::string(codes::kNotRegularFile), 422, "not a regular file");
    return fail(errno_error(err, describe("open", path)));
  }
  auto st = settle_regular(fd.get());
  if (!st) return fail(std::move(st.error()));
  return fd;
}

Result<std::string> read_regular_file(std::filesystem::path const& path, std::size_t limit) {
  auto opened = open_regular(path);
  if (!opened) return fail(std::move(opened.error()));
  return read_opened_regular(*opened, limit, path.string());
}

Result<std::string> read_regular_beneath(std::filesystem::path const& root, std::string_view relative,
                                         std::size_t limit) {
  auto opened = open_regular_beneath(root, relative);
  if (!opened) return fail(std::move(opened.error()));
  return read_opened_regular(*opened, limit, relative);
}

Result<std::filesystem::path> canonical(std::filesystem::path const& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(errno_error(errno, describe("resolve", path)));
  std::filesystem::path result{resolved};
  std::free(resolved);
  return result;
}

// ---- beneath a root -------------------------------------------------------------

Result<std::string> normalize_relative(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return fail("invalid_path", 400, "path holds a NUL byte");
  if (!relative.empty() && relative.front() == '/') return fail("path_outside_root", 403, "absolute path");
  std::vector<std::string> kept;
  for (auto& part : split_components(relative)) {
    if (part == "..") {
      if (kept.empty()) return fail("path_outside_root", 403, "path climbs above its root");
      kept.pop_back();
    } else {
      kept.push_back(std::move(part));
    }
  }
  return join_components(kept);
}

Result<OpenedBeneath> open_beneath(std::filesystem::path const& root, std::string_view relative, int flags,
                                   mode_t create_mode) {
  constexpr int kMaxLinks = 40;
  auto normalized = normalize_relative(relative);
  if (!normalized) return fail(normalized.error());
  auto root_path = ::platform::fs::canonical(root);
  if (!root_path) return fail(root_path.error());
  std::vector<std::string> const root_parts = split_components(root_path->string());

  // dirs[i] is the folder reached by names[0..i); dirs[0] is the root.
  std::vector<UniqueFd> dirs;
  dirs.emplace_back(::open(root_path->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dirs.back()) return fail(errno_error(errno, describe("open root", *root_path)));
  std::vector<std::string> names;

  auto const outside = [] { return fail("path_outside_root", 403, "path leaves its root"); };
  std::deque<std::string> pending;
  for (auto& part : split_components(*normalized)) pending.push_back(std::move(part));
  int links = 0;

  // Splices a link's target in front of what is left to walk.
  auto const follow = [&](std::string const& target) -> Result<void> {
    if (++links > kMaxLinks) return fail("too_many_links", 400, "more than 40 links");
    if (target.empty()) return fail("not_found", 404, "empty link target");
    std::vector<std::string> parts = split_components(target);
    if (target.front() == '/') {
      // An absolute target counts only when it names a place under the root.
      if (parts.size() < root_parts.size() ||
          !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
        return outside();
      }
      parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
      dirs.resize(1);
      names.clear();
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
    return {};
  };

  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      if (names.empty()) return outside();
      names.pop_back();
      dirs.pop_back();
      continue;
    }
    int const here = dirs.back().get();

    if (!pending.empty()) {
      // An inner component: it must be a folder, or a link that is followed by hand.
      UniqueFd step{::openat(here, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
      if (!step) return fail(errno_error(errno, describe("open", part)));
      struct stat st {};
      if (::fstat(step.get(), &st) != 0) return fail(errno_error(errno, describe("stat", part)));
      if (S_ISLNK(st.st_mode)) {
        auto target = read_link_at(step.get(), "");
        if (!target) return fail(target.error());
        if (auto followed = follow(*target); !followed) return fail(followed.error());
        continue;
      }
      if (!S_ISDIR(st.st_mode)) return fail("not_a_directory", 409, describe("not a folder:", part));
      names.push_back(std::move(part));
      dirs.push_back(std::move(step));
      continue;
    }

    // The last component: open it for real, still refusing to follow a link.
    UniqueFd opened{::openat(here, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, create_mode)};
    bool is_link = false;
    if (!opened) {
      int const err = errno;
      struct stat st {};
      // O_NOFOLLOW reports a link as ELOOP (or ENOTDIR with O_DIRECTORY).
      is_link = (err == ELOOP || err == ENOTDIR) && ::fstatat(here, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode);
      if (!is_link) return fail(errno_error(err, describe("open", part)));
    } else if ((flags & O_PATH) != 0) {
      struct stat st {};
      is_link = ::fstat(opened.get(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    if (is_link) {
      auto target = read_link_at(here, part.c_str());
      if (!target) return fail(target.error());
      if (auto followed = follow(*target); !followed) return fail(followed.error());
      continue;
    }
    names.push_back(std::move(part));
    return OpenedBeneath{std::move(opened), join_components(names)};
  }

  // The walk ended on a folder (the root itself, or a link to a folder ending in "..").
  UniqueFd opened{::openat(dirs.back().get(), ".", flags | O_CLOEXEC, create_mode)};
  if (!opened) return fail(errno_error(errno, "open folder"));
  return OpenedBeneath{std::move(opened), join_components(names)};
}

// ---- folders read from a descriptor ---------------------------------------------

EntryKind entry_kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISLNK(mode)) return EntryKind::symlink;
  if (S_ISREG(mode)) return EntryKind::regular;
  return EntryKind::other;
}

Result<DirStream> DirStream::open(UniqueFd dir) {
  DIR* stream = ::fdopendir(dir.get());
  if (stream == nullptr) return fail(errno_error(errno, "read folder"));
  dir.release();
  return DirStream(stream);
}

DirStream::DirStream(DirStream&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}

DirStream& DirStream::operator=(DirStream&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

DirStream::~DirStream() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

int DirStream::fd() const { return ::dirfd(static_cast<DIR*>(dir_)); }

Result<std::optional<DirEntry>> DirStream::next() {
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(static_cast<DIR*>(dir_));
    if (entry == nullptr) {
      if (errno != 0) return fail(errno_error(errno, "read folder entry"));
      return std::optional<DirEntry>{};
    }
    std::string_view const name{entry->d_name};
    if (name == "." || name == "..") continue;
    EntryKind kind = EntryKind::unknown;
    switch (entry->d_type) {
      case DT_DIR: kind = EntryKind::directory; break;
      case DT_LNK: kind = EntryKind::symlink; break;
      case DT_REG: kind = EntryKind::regular; break;
      case DT_UNKNOWN: break;
      default: kind = EntryKind::other; break;
    }
    return std::optional<DirEntry>{DirEntry{name, kind}};
  }
}

Result<struct stat> stat_at(int dirfd, std::string const& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno_error(errno, describe("stat", name)));
  return st;
}

Result<UniqueFd> open_dir_at(int dirfd, std::string const& name) {
  UniqueFd fd{::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!fd) return fail(errno_error(errno, describe("open folder", name)));
  return fd;
}

// ---- temporaries and publication without replacing --------------------------------

Result<CreatedTemporary> create_temporary_at(int dirfd, std::string_view prefix, mode_t mode) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string name = random_temporary_name(prefix);
    UniqueFd file{::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (file) return CreatedTemporary{std::move(file), std::move(name)};
    if (errno != EEXIST) return fail(errno_error(errno, describe("create temporary", std::string(prefix))));
  }
  return fail("io_error", 500, describe("no free temporary name for", std::string(prefix)));
}

Result<void> rename_no_replace_at(int dirfd, std::string const& from, std::string const& to) {
  if (::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int const err = errno;
  // File systems without the flag answer EINVAL (or ENOSYS on old kernels):
  // a hard link also fails on an existing name, and the temporary goes after.
  if (err != EINVAL && err != ENOSYS) {
    if (err == EEXIST) return fail("already_exists", 409, describe("publish over existing", to));
    return fail(errno_error(err, describe("publish", to)));
  }
  if (::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) != 0) {
    if (errno == EEXIST) return fail("already_exists", 409, describe("publish over existing", to));
    return fail(errno_error(errno, describe("publish", to)));
  }
  ::unlinkat(dirfd, from.c_str(), 0);
  return {};
}

// ---- the tree walk -------------------------------------------------------------

Result<TreeWalk> TreeWalk::open(std::filesystem::path const& root, bool lazy_files) {
  UniqueFd fd{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!fd) return fail(errno_error(errno, describe("open folder", root)));
  TreeWalk walk;
  walk.lazy_files_ = lazy_files;
  walk.root_fd_ = std::move(fd);
  walk.root_name_ = root.filename().string();
  if (walk.root_name_.empty()) walk.root_name_ = root.parent_path().filename().string();
  return walk;
}

Result<TreeWalk::Item const*> TreeWalk::next() {
  if (!started_) {
    started_ = true;
    struct stat st {};
    if (::fstat(root_fd_.get(), &st) != 0) return fail(errno_error(errno, "stat walk root"));
    item_ = Item{};
    item_.name = root_name_;
    item_.status = st;
    descend_ = true;
    return &item_;
  }
  if (descend_) {
    descend_ = false;
    if (frames_.empty() && root_fd_) {
      auto stream = DirStream::open(std::move(root_fd_));
      if (!stream) return fail(std::move(stream.error()));
      frames_.push_back(Frame{std::move(*stream), std::string{}});
    } else {
      auto dir = open_dir_at(frames_.back().stream.fd(), item_.name);
      if (!dir) return fail(std::move(dir.error()));
      auto stream = DirStream::open(std::move(*dir));
      if (!stream) return fail(std::move(stream.error()));
      frames_.push_back(Frame{std::move(*stream), item_.relative + "/"});
    }
  }
  while (!frames_.empty()) {
    auto entry = frames_.back().stream.next();
    if (!entry) return fail(std::move(entry.error()));
    if (!*entry) {
      frames_.pop_back();
      continue;
    }
    Frame& frame = frames_.back();
    item_.name.assign((*entry)->name);
    item_.relative = frame.prefix + item_.name;
    if (lazy_files_ && (*entry)->kind == EntryKind::regular) {
      item_.status = {};
      item_.status.st_mode = S_IFREG;
      item_.status_known = false;
      descend_ = false;
      return &item_;
    }
    item_.status_known = true;
    auto status = stat_at(frame.stream.fd(), item_.name);
    if (!status) return fail(std::move(status.error()));
    item_.status = *status;
    descend_ = S_ISDIR(status->st_mode);
    return &item_;
  }
  return static_cast<Item const*>(nullptr);
}

int TreeWalk::parent_fd() const {
  // The root item's folder is the walk's own descriptor (not yet a stream).
  return frames_.empty() ? -1 : frames_.back().stream.fd();
}

Result<UniqueFd> TreeWalk::open_file() const {
  int const dir = parent_fd();
  if (dir < 0) return fail("invalid_path", 400, "the walk root is no file");
  UniqueFd fd{::openat(dir, item_.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!fd) return fail(errno_error(errno, describe("open", item_.relative)));
  return fd;
}

Result<std::string> TreeWalk::read_link() const {
  int const dir = parent_fd();
  if (dir < 0) return fail("invalid_path", 400, "the walk root is no link");
  return read_link_at(dir, item_.name.c_str());
}

Result<struct stat> TreeWalk::restat() const {
  if (frames_.empty()) {
    struct stat st {};
    int const fd = root_fd_ ? root_fd_.get() : -1;
    if (fd < 0 || ::fstat(fd, &st) != 0) return fail(errno_error(errno, "stat walk root"));
    return st;
  }
  return stat_at(frames_.back().stream.fd(), item_.name);
}

}  // namespace platform::fs
