// Files: an owning descriptor type, whole-descriptor writes that survive
// EINTR, partial writes and a closed reader, crash-safe replacement of a file
// (temporary in the same folder, fsync, rename, fsync of the folder), private
// folders, bounded reads, and opening a path given from outside strictly
// beneath a root folder. Paths that come from outside are never handed to
// `open` as they are: they are normalised lexically and then walked one
// component at a time without following links, and every link met on the way
// is resolved by hand and checked against the root.
//
// Error codes: "not_found" (404), "permission_denied" (403),
// "path_outside_root" (403), "invalid_path" (400), "not_a_directory" (409),
// "too_many_links" (400), "file_too_large" (413), "not_regular_file" (422),
// "io_error" (500).
// Every function may be called from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace platform::fs {

namespace codes {
//! The path, or a folder on the way to it, does not exist (ENOENT).
inline constexpr std::string_view kNotFound = "not_found";
//! A bounded read met more bytes than its limit.
inline constexpr std::string_view kFileTooLarge = "file_too_large";
//! A file a user controls is a FIFO, socket, device or folder where a regular file was expected.
inline constexpr std::string_view kNotRegularFile = "not_regular_file";
}  // namespace codes

inline bool is_not_found(Error const& error) { return error.code == codes::kNotFound; }
inline bool is_file_too_large(Error const& error) { return error.code == codes::kFileTooLarge; }
inline bool is_not_regular_file(Error const& error) { return error.code == codes::kNotRegularFile; }

//! Owns one file descriptor and closes it on destruction; -1 is "none".
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(UniqueFd const&) = delete;
  UniqueFd& operator=(UniqueFd const&) = delete;
  ~UniqueFd();

  //! The descriptor, still owned; -1 when empty.
  int get() const noexcept { return fd_; }
  //! Gives up ownership without closing.
  int release() noexcept;
  //! Closes the current descriptor (if any) and owns `fd` instead.
  void reset(int fd = -1) noexcept;
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

//! Builds an error from an errno value: ENOENT → "not_found", EACCES/EPERM →
//! "permission_denied", ENOTDIR → "not_a_directory", ELOOP → "too_many_links",
//! anything else → "io_error". `what` names the failed step and path.
Error errno_error(int err, std::string_view what);

//! One write() of as much of `bytes` as `fd` takes now; 0 when a
//! non-blocking descriptor would block. EINTR is retried, and a closed reader
//! is an "io_error" instead of a SIGPIPE for this process.
Result<std::size_t> write_some(int fd, std::string_view bytes);

//! Writes every byte of `bytes` to `fd`: repeats after EINTR and partial
//! writes, waits with poll() when the descriptor is non-blocking, and turns a
//! closed reader into an "io_error" instead of a SIGPIPE for this process.
Result<void> write_all(int fd, std::string_view bytes);

//! Replaces `path` with `bytes` so that readers see the old or the new
//! content, never a mix: writes a uniquely named temporary in the same
//! folder (O_EXCL), gives it exactly `mode` (umask does not apply), fsyncs it,
//! renames it over `path` and fsyncs the folder. On any failure before the
//! rename the temporary is removed and `path` is untouched. The same as
//! `PendingReplace::prepare` followed at once by `commit`.
Result<void> atomic_write(std::filesystem::path const& path, std::string_view bytes, mode_t mode = 0600);

//! The two steps of `atomic_write`, for writers that check something between
//! writing the new bytes and putting them in place (a cancellation, a
//! conflict). `prepare` leaves a complete, fsynced temporary next to the
//! target; `commit` renames it over the target and fsyncs the folder;
//! `discard`, or dropping the object uncommitted, removes the temporary.
//! The temporary is named ".tmp" followed by 6 letters and digits, so a stray
//! one left by a crash is recognisable.
class PendingReplace {
 public:
  //! Creates the temporary in `path`'s folder (exclusive create, retried
  //! with a new name on a clash), gives it exactly `mode`, writes `bytes` and
  //! fsyncs it. On failure nothing is left behind.
  static Result<PendingReplace> prepare(std::filesystem::path const& path, std::string_view bytes, mode_t mode);
  //! The same in the folder `folder` (a descriptor opened for reading, for
  //! example by `open_beneath` with O_DIRECTORY) for its entry `name`: every
  //! step, the rename included, goes through that one descriptor, so a folder
  //! on the path swapped for a link meanwhile cannot redirect the write.
  static Result<PendingReplace> prepare_in(UniqueFd folder, std::string name, std::string_view bytes, mode_t mode);

  PendingReplace(PendingReplace&& other) noexcept;
  PendingReplace& operator=(PendingReplace&& other) noexcept;
  PendingReplace(PendingReplace const&) = delete;
  PendingReplace& operator=(PendingReplace const&) = delete;
  ~PendingReplace();

  //! Renames the temporary over the target, then fsyncs the folder. A failed
  //! rename removes the temporary and leaves the target as it was. Once.
  Result<void> commit();
  //! Removes the temporary; the target is untouched. Later calls do nothing.
  void discard() noexcept;
  //! The temporary's name inside the target's folder; empty once committed or discarded.
  std::string const& temporary_name() const { return temp_name_; }

 private:
  //! The steps after the folder is open; `path` only names the target in errors.
  static Result<PendingReplace> prepare_at(UniqueFd dir, std::string name, std::filesystem::path path,
                                           std::string_view bytes, mode_t mode);
  PendingReplace(UniqueFd dir, std::string temp_name, std::string name, std::filesystem::path path)
      : dir_(std::move(dir)), temp_name_(std::move(temp_name)), name_(std::move(name)), path_(std::move(path)) {}

  UniqueFd dir_;
  std::string temp_name_;
  std::string name_;
  std::filesystem::path path_;
};

//! Creates `path` and any missing parents, each new folder with mode 0700
//! (umask does not apply). Folders that already exist keep their mode. Fails
//! with "not_a_directory" when `path` or a parent exists but is not a folder.
Result<void> ensure_private_dir(std::filesystem::path const& path);

//! Reads the whole of `path`; "file_too_large" when it holds more than `limit` bytes.
Result<std::string> read_file(std::filesystem::path const& path, std::size_t limit);

//! Reads `fd` from its current offset to its end; "file_too_large" above `limit`.
Result<std::string> read_fd(int fd, std::size_t limit);

//! Absolute path with every link, "." and ".." resolved (realpath); the path must exist.
Result<std::filesystem::path> canonical(std::filesystem::path const& path);

//! Lexical normalisation of a relative path from outside: empty and "."
//! components are dropped and ".." removes the component before it. Refuses
//! absolute paths and any ".." that would climb above the start with
//! "path_outside_root", and a NUL byte with "invalid_path". The result joins
//! the components with "/"; the empty text means the start folder itself.
//! Touches no file system: "a/../b" is "b" even if "a" is a link.
Result<std::string> normalize_relative(std::string_view relative);

//! A file opened beneath a root.
struct OpenedBeneath {
  //! The open descriptor (close-on-exec).
  UniqueFd fd;
  //! Where it sits inside the root after every link was resolved: components
  //! joined with "/", empty for the root itself.
  std::string relative;
};

//! Opens `relative` (a path from outside) beneath `root` with `flags`
//! (O_RDONLY, O_WRONLY | O_CREAT, O_DIRECTORY, ...; O_CLOEXEC is added).
//! The path is normalised with `normalize_relative`, then walked component by
//! component from a descriptor of the root with O_NOFOLLOW. A link is read and
//! followed by hand: a relative target continues from the link's folder, an
//! absolute one must lie lexically under the root's canonical path; a target
//! that climbs above the root gives "path_outside_root", more than 40 links
//! "too_many_links". ".." is never resolved by the kernel, so it cannot leave
//! the root through a linked folder. `create_mode` is used with O_CREAT.
//! A folder renamed out of the root while the walk is under way can still
//! escape; callers that face hostile concurrent writers to the tree need more.
Result<OpenedBeneath> open_beneath(std::filesystem::path const& root, std::string_view relative, int flags,
                                   mode_t create_mode = 0600);

// ---- files a user controls ------------------------------------------------------
// A file in a workspace or project can be replaced by a FIFO or a device: a
// plain blocking open of a FIFO waits for a writer for ever and holds the thread
// that made it. Every read of such a file opens it non-blocking, checks on the
// descriptor (never on the path, which can change between a stat and the open)
// that it is a regular file, and only then clears O_NONBLOCK for the read.

//! A regular file opened for reading, with what `fstat` said of it.
struct OpenedRegular {
  //! The open descriptor (close-on-exec, blocking reads).
  UniqueFd fd;
  //! The descriptor's own stat.
  struct stat st {};
  //! Where it sits beneath the root, for the `_beneath` form (see `OpenedBeneath`).
  std::string relative;
};

//! Opens `path` for reading as a regular file. `extra_flags` may add O_NOFOLLOW
//! or O_NOATIME. "not_regular_file" for anything that is not a regular file,
//! the errno errors of `errno_error` otherwise.
Result<OpenedRegular> open_regular(std::filesystem::path const& path, int extra_flags = 0);

//! The same for the entry `name` of the folder `dirfd` (`openat`).
Result<OpenedRegular> open_regular_at(int dirfd, std::string const& name, int extra_flags = 0);

//! The same for a path from outside, walked beneath `root` as `open_beneath` does.
Result<OpenedRegular> open_regular_beneath(std::filesystem::path const& root, std::string_view relative);

//! Checks and prepares a descriptor opened with O_NONBLOCK by the caller, as
//! the functions above do: "not_regular_file" unless it is a regular file;
//! O_NONBLOCK is cleared on success.
Result<struct stat> settle_regular(int fd);

//! Opens `path` for appending as a regular file (a log), creating it with
//! `mode` (before the umask) when it is missing; an existing file is never
//! truncated. The open does not wait: a FIFO, device or socket is
//! "not_regular_file", with or without a reader at its other end, and
//! nothing is ever written to it.
Result<UniqueFd> open_regular_append(std::filesystem::path const& path, mode_t mode = 0600);

//! Reads the whole of a file a user controls: `open_regular`, then at most
//! `limit` bytes ("file_too_large" above it, before any byte is read when the
//! size already says so).
Result<std::string> read_regular_file(std::filesystem::path const& path, std::size_t limit);

//! `read_regular_file` for a path from outside, beneath `root`.
Result<std::string> read_regular_beneath(std::filesystem::path const& root, std::string_view relative,
                                         std::size_t limit);

// ---- folders read from a descriptor ---------------------------------------------
// Walks that must not be redirected by a link swapped in on the way read a
// folder through a descriptor they opened themselves, open each child folder
// relative to it with O_NOFOLLOW and look at entries with AT_SYMLINK_NOFOLLOW.

//! What an entry is, seen without following a link.
enum class EntryKind { directory, symlink, regular, other, unknown };

//! The kind of `mode` (from a stat that did not follow links).
EntryKind entry_kind_of(mode_t mode);

//! One entry of a folder; `name` is valid until the next `DirStream::next`.
struct DirEntry {
  std::string_view name;
  //! From the folder listing itself; `unknown` when the file system does not
  //! say (a caller that needs the kind then asks `stat_at`).
  EntryKind kind = EntryKind::unknown;
};

//! Reads the entries of one open folder, in the order the system returns them.
class DirStream {
 public:
  //! Takes `dir` (a folder opened for reading, not O_PATH).
  static Result<DirStream> open(UniqueFd dir);
  DirStream(DirStream&& other) noexcept;
  DirStream& operator=(DirStream&& other) noexcept;
  DirStream(DirStream const&) = delete;
  DirStream& operator=(DirStream const&) = delete;
  ~DirStream();

  //! The folder's descriptor, for `stat_at` and `open_dir_at`.
  int fd() const;
  //! The next entry other than "." and ".."; nothing at the end. A failed
  //! read is an error (errno's code).
  Result<std::optional<DirEntry>> next();

 private:
  explicit DirStream(void* dir) : dir_(dir) {}
  void* dir_ = nullptr;
};

//! fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW).
Result<struct stat> stat_at(int dirfd, std::string const& name);

//! Opens folder `name` of `dirfd` for reading, never through a link: a link
//! or a non-folder there is "not_a_directory" (Linux reports a link to
//! O_DIRECTORY | O_NOFOLLOW as ENOTDIR; tell the two apart with `stat_at`),
//! a missing entry "not_found".
Result<UniqueFd> open_dir_at(int dirfd, std::string const& name);

// ---- temporaries and publication without replacing --------------------------------

//! A file created exclusively in folder `dirfd`, opened for reading and writing.
struct CreatedTemporary {
  UniqueFd fd;
  //! Its name inside the folder.
  std::string name;
};

//! Creates `prefix` followed by 6 random letters and digits in `dirfd`
//! (O_CREAT | O_EXCL | O_NOFOLLOW, `mode` before the umask), with a new name
//! after a clash; "io_error" when no free name turns up.
Result<CreatedTemporary> create_temporary_at(int dirfd, std::string_view prefix, mode_t mode = 0600);

//! Moves `from` to `to` inside folder `dirfd` without ever replacing `to`:
//! renameat2 with RENAME_NOREPLACE, or where the file system refuses that
//! flag a hard link followed by the unlink of `from` (the link fails on an
//! existing name too). An existing `to` is "already_exists" (409); `from`
//! then stays where it was.
Result<void> rename_no_replace_at(int dirfd, std::string const& from, std::string const& to);

// ---- the tree walk -------------------------------------------------------------

//! Walks a folder tree depth-first without following links: the root first,
//! every folder before its contents, siblings in the order the system lists
//! them. Each item is looked at with AT_SYMLINK_NOFOLLOW from its parent's
//! descriptor, and a folder is entered with O_NOFOLLOW, so a link swapped in
//! during the walk is an error rather than a way out of the tree. Blocking;
//! one thread at a time.
class TreeWalk {
 public:
  struct Item {
    //! Components below the root joined with "/"; empty for the root.
    std::string relative;
    //! The last component (the root's own folder name for the root).
    std::string name;
    //! From lstat; for a regular file of a lazy walk only `st_mode`'s type
    //! (from the listing) until the caller looks itself.
    struct stat status {};
    //! Whether `status` is a full lstat.
    bool status_known = true;
  };

  //! Opens `root`, which must be a folder and no link. A `lazy_files` walk
  //! does not stat entries the listing names as regular files: a caller that
  //! opens each file anyway takes its metadata from the open descriptor and
  //! saves a call per file.
  static Result<TreeWalk> open(std::filesystem::path const& root, bool lazy_files = false);

  //! The next item, null at the end; an error ends the walk.
  Result<Item const*> next();
  //! The folder last returned is not entered.
  void skip_subtree() { descend_ = false; }

  //! The current item opened for reading, never through a link, and without
  //! blocking on a pipe swapped in meanwhile.
  Result<UniqueFd> open_file() const;
  //! The current item's link target.
  Result<std::string> read_link() const;
  //! The current item's lstat again (to see whether it changed meanwhile).
  Result<struct stat> restat() const;

 private:
  struct Frame {
    DirStream stream;
    std::string prefix;
  };
  TreeWalk() = default;
  int parent_fd() const;

  UniqueFd root_fd_;
  std::string root_name_;
  std::vector<Frame> frames_;
  Item item_;
  bool started_ = false;
  bool descend_ = false;
  bool lazy_files_ = false;
};

}  // namespace platform::fs
