// Archives: the one layer over libarchive. A reader of tar (optionally gzip
// compressed) and zip that yields only entries a caller may place on disk
// without surprises, an extractor that places them beneath a folder it opens
// itself, and a writer of the same formats (tests, benchmarks).
//
// What the reader refuses, before any byte of the entry is handed out:
// - a path that is empty, absolute, holds a ".." component or a NUL byte
//   ("archive_invalid_entry"); empty and "." components are dropped;
// - every entry other than a regular file or a folder: symbolic and hard
//   links, devices, FIFOs, sockets ("archive_invalid_entry");
// - more entries than `Limits::max_entries`, or declared plus written sizes
//   above `Limits::max_total_bytes` ("archive_too_many_entries",
//   "archive_too_large"), counted in a `Progress` that the caller may carry
//   from one archive to the next;
// - an input whose compression or format is not one the caller accepted
//   ("archive_wrong_format") or that libarchive cannot decode
//   ("archive_read_failed", with the decoder's own text in the details).
// The input is streamed in blocks of `ReadOptions::block_size`; neither the
// archive nor an entry is held in memory.
//
// The extractor creates its destination folder itself (an existing one is an
// error), walks every parent from that folder's descriptor with O_NOFOLLOW,
// creates files with O_CREAT | O_EXCL | O_NOFOLLOW (an entry that occurs
// twice fails) and gives them the entry's permission bits masked with 0755,
// owner read and write always set, before the umask; never an owner, a
// setuid/setgid/sticky bit, ACLs or extended attributes. On any failure it
// removes the destination folder before returning, so a refused archive
// leaves nothing behind.
//
// The stream writers (`TarStream`, `GzipStream`) write into a byte sink
// instead of a file: a GNU tar stream of 512-byte blocks that ends right
// after its two zero blocks (no padding to a record), and one gzip member
// with a fixed header (no name, time 0, operating system 255) over raw
// deflate. A sink's error ends the write and comes back unchanged, so a
// caller's own codes (a cancellation, a size cap) pass through.
//
// Every function is blocking: call it on the blocking pool. Objects are not
// shared between threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform::archive {

namespace codes {
inline constexpr std::string_view kInvalidEntry = "archive_invalid_entry";
inline constexpr std::string_view kTooManyEntries = "archive_too_many_entries";
inline constexpr std::string_view kTooLarge = "archive_too_large";
inline constexpr std::string_view kWrongFormat = "archive_wrong_format";
inline constexpr std::string_view kReadFailed = "archive_read_failed";
inline constexpr std::string_view kWriteFailed = "archive_write_failed";
inline constexpr std::string_view kCancelled = "archive_cancelled";
inline constexpr std::string_view kDestinationExists = "archive_destination_exists";
}  // namespace codes

//! What a reader accepts; one or more of these.
enum Format : unsigned {
  //! A tar archive inside one or more gzip members.
  kTarGzip = 1u << 0,
  //! A tar archive without compression.
  kTar = 1u << 1,
  kZip = 1u << 2,
};

//! Entries and bytes of a run, cumulative over the archives that share it.
struct Progress {
  std::uint64_t entries = 0;
  std::uint64_t total_bytes = 0;
};

struct Limits {
  std::uint64_t max_entries = 20'000;
  std::uint64_t max_total_bytes = 268'435'456;
};

struct ReadOptions {
  unsigned formats = kTarGzip;
  Limits limits;
  //! Bytes read from the input per step.
  std::size_t block_size = 32 * 1024;
  //! Checked before each entry; set, the read ends with "archive_cancelled".
  std::shared_ptr<std::atomic<bool> const> cancelled;
};

enum class EntryType { file, directory };

//! One admitted entry.
struct Entry {
  //! The path's components joined with "/", empty and "." components
  //! dropped; empty for an entry that names the archive's root (".").
  std::string path;
  EntryType type = EntryType::file;
  //! Permission bits as stored (no file type bits).
  mode_t mode = 0;
  //! Declared size; 0 for folders.
  std::uint64_t size = 0;
};

//! Whether `path` from an archive may be placed: relative, no "..", no NUL.
bool is_safe_entry_path(std::string_view path);

class Reader {
 public:
  static Result<Reader> open_file(std::filesystem::path const& path, ReadOptions options);
  //! Reads `bytes`, which must outlive the reader.
  static Result<Reader> open_memory(std::string_view bytes, ReadOptions options);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  //! The next admitted entry, nothing at the end, or the refusal. After a
  //! refusal the reader is done.
  Result<std::optional<Entry>> next();
  //! Hands the current entry's data to `sink` in blocks; counts the bytes
  //! against the total limit. The sink's error ends the read with it.
  Result<void> read_data(std::function<Result<void>(std::string_view)> const& sink);
  Progress const& progress() const;
  //! Starts the counts at `progress` (carried over from an earlier archive).
  void set_progress(Progress progress);

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> state);
  //! A libarchive reader for the formats `options` accepts; null when none can be made.
  static std::unique_ptr<State> make_state(ReadOptions options);
  std::unique_ptr<State> state_;
};

//! Unpacks `archive` into the new folder `destination` (created here, mode
//! 0777 before the umask; its parent must exist). `progress` is the count
//! carried in and is updated in place. On failure the destination is removed.
Result<void> extract(std::filesystem::path const& archive, std::filesystem::path const& destination,
                     ReadOptions const& options, Progress& progress);

//! Writes an archive entry by entry (tests and benchmarks build archives with
//! it; no daemon path writes archives).
class Writer {
 public:
  //! `format` is one of `kTarGzip`, `kTar`, `kZip`.
  static Result<Writer> create(std::filesystem::path const& path, Format format);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  //! Any header, exactly as given: `type` is a file-type of <sys/stat.h>
  //! (S_IFREG, S_IFDIR, S_IFLNK, S_IFIFO, ...); `link` a symbolic link's
  //! target, `hardlink` a hard link's.
  struct Header {
    std::string path;
    mode_t type = S_IFREG;
    mode_t mode = 0644;
    std::uint64_t size = 0;
    std::string link;
    std::string hardlink;
  };
  Result<void> add(Header const& header, std::string_view data = {});
  //! A regular file whose content is read from `fd` (`size` bytes).
  Result<void> add_file_from_fd(std::string const& path, mode_t mode, int fd, std::uint64_t size);
  Result<void> add_directory(std::string const& path, mode_t mode = 0755);
  //! Writes the trailer and closes; also done by the destructor, unchecked.
  Result<void> close();

 private:
  struct State;
  explicit Writer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

//! Where a stream writer puts its bytes; an error ends the write with it.
using ByteSink = std::function<Result<void>(std::string_view)>;

//! A GNU-format tar stream into a sink: long names and link targets go
//! through GNU long-name entries; the stream ends with two zero blocks.
class TarStream {
 public:
  static Result<TarStream> open(ByteSink sink);
  TarStream(TarStream&&) noexcept;
  TarStream& operator=(TarStream&&) noexcept;
  ~TarStream();

  //! A header for `name` from `status` (an lstat): the type (regular file,
  //! folder or symbolic link; anything else is "archive_invalid_entry"), the
  //! permission bits, owner ids and modification time; a regular file's
  //! size; `link` is a symbolic link's target. A regular file's content
  //! follows through `write_data`, exactly `status.st_size` bytes.
  Result<void> write_header(std::string const& name, struct stat const& status, std::string const& link = {});
  Result<void> write_data(std::string_view bytes);
  //! Pads the last entry and writes the two zero blocks. Once.
  Result<void> finish();

  //! Named here so the libarchive write callback can reach it.
  struct State;

 private:
  explicit TarStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

//! One gzip member into a sink: the header 1F 8B 08 00 00 00 00 00 00 FF,
//! raw deflate at `level`, and the trailer (CRC-32 and length modulo 2^32,
//! little-endian). Compressed output reaches the sink in pieces of at most
//! `buffer_size` bytes.
class GzipStream {
 public:
  static Result<GzipStream> open(ByteSink sink, int level = 6, std::size_t buffer_size = 32 * 1024);
  GzipStream(GzipStream&&) noexcept;
  GzipStream& operator=(GzipStream&&) noexcept;
  ~GzipStream();

  Result<void> write(std::string_view bytes);
  //! Flushes the deflate stream and writes the trailer. Once.
  Result<void> finish();

 private:
  struct State;
  explicit GzipStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::archive
