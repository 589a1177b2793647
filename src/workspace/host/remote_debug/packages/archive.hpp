// The debug archive: one compiled folder packed as a gzip-compressed GNU tar
// file for the phone, with the SHA-256 and size of the exact bytes written.
// Two process-wide gates bound the work (16 calls admitted, the rest refused
// at once; 4 writers at a time, the rest wait), the writer runs on the
// blocking pool and notices a cancellation at its next item or write, and
// the file appears at its destination in one rename that never replaces an
// existing file: the destination is absent or complete, and no temporary
// (".debug-archive-" and six letters or digits, beside the destination) is
// left behind on any failure.
//
// What the archive holds: the folder itself as "./", then every item below
// it by its relative path, links stored as links (never followed), and no
// item whose name ends with ".js.map" (a folder of that name goes with its
// contents). A pipe, socket or device in the tree refuses the whole archive.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/async_lock.hpp"

namespace platform {
class BlockingPool;
}

namespace workspace::host::remote_debug {

inline constexpr std::string_view kDebugArchiveBusy = "DEBUG_ARCHIVE_BUSY";
inline constexpr std::string_view kDebugArchiveCancelled = "DEBUG_ARCHIVE_CANCELLED";
inline constexpr std::string_view kDebugArchiveTooLarge = "DEBUG_ARCHIVE_TOO_LARGE";
inline constexpr std::string_view kDebugArchiveInvalidSource = "DEBUG_ARCHIVE_INVALID_SOURCE";
inline constexpr std::string_view kDebugArchiveInvalidDestination = "DEBUG_ARCHIVE_INVALID_DESTINATION";
inline constexpr std::string_view kDebugArchiveUnsupportedEntry = "DEBUG_ARCHIVE_UNSUPPORTED_ENTRY";
inline constexpr std::string_view kDebugArchiveFailed = "DEBUG_ARCHIVE_FAILED";

//! Largest archive file; exactly this many bytes pass.
inline constexpr std::uint64_t kDebugArchiveLimit = 536'870'912;
//! Deepest item below the source, in folders: the walk holds a descriptor
//! per level, so a deeper tree is refused rather than let exhaust them.
inline constexpr std::size_t kDebugArchiveMaxDepth = 64;
//! Prefix of the writer's temporary file beside the destination.
inline constexpr std::string_view kDebugArchiveTemporaryPrefix = ".debug-archive-";

struct DebugArchive {
  //! Lower-case hex SHA-256 of the file's bytes, gzip header and trailer included.
  std::string sha256;
  std::uint32_t size = 0;
};

using DebugArchiveOutcome = std::expected<DebugArchive, std::string>;

//! The admission and run gates every archive call of the process shares.
struct DebugArchiveGates {
  platform::AsyncSemaphore admission{16};
  platform::AsyncSemaphore run{4};
};

//! The process-wide gates, made on first use (on the state thread).
DebugArchiveGates& debug_archive_gates();

struct DebugArchiveOptions {
  //! The process-wide gates when null.
  DebugArchiveGates* gates = nullptr;
  //! The file's cap (lowered by tests).
  std::uint64_t size_limit = kDebugArchiveLimit;
  //! Called on the writer's thread before each item with its archive name
  //! (tests hold a writer there).
  std::function<void(std::string const&)> before_item;
};

//! The blocking writer: packs `source` into `destination`, checking
//! `cancelled` before every item, read and write. Codes as above.
DebugArchiveOutcome write_debug_archive(std::filesystem::path const& source, std::filesystem::path const& destination,
                                        std::atomic<bool> const& cancelled, DebugArchiveOptions const& options = {});

//! Takes an admission permit (none: "DEBUG_ARCHIVE_BUSY"), waits for a run
//! permit racing `cancel`, then runs the writer on `pool`. When `cancel`
//! fires during the write, the writer is told and awaited to its end; both
//! permits stay held until it has ended.
boost::asio::awaitable<DebugArchiveOutcome> create_debug_archive(platform::BlockingPool& pool,
                                                                 std::filesystem::path source,
                                                                 std::filesystem::path destination,
                                                                 std::stop_token cancel,
                                                                 DebugArchiveOptions options = {});

}  // namespace workspace::host::remote_debug
