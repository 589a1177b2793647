// A recursive watch of one folder through Linux inotify, read through Asio on
// the caller's executor. Every directory of the tree gets a watch; a
// directory created (or moved in) later gets one from its arrival on, and
// what it already holds by then is reported as changed too, so that files
// written between its creation and its watch are not missed. A kernel queue
// that overflowed is reported as such: events were lost, the caller must
// assume anything changed. Symbolic links are never followed.
//
// Events carry the path of the item as the watched folder was given (not
// resolved) joined with the names inotify reports.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/asio_fwd.hpp"

namespace platform {

//! One raw record of an inotify read buffer.
struct InotifyRecord {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  //! The name within the watched directory; empty for the directory itself.
  std::string name;
};

//! The complete records at the start of `bytes`, in order. A record whose
//! header or name runs past the end ends the decoding (the kernel never
//! splits one; a short buffer is a fault of the reader, not data). A name is
//! cut at its first NUL (the kernel pads names with NULs).
std::vector<InotifyRecord> decode_inotify_records(std::string_view bytes);

struct DirectoryChange {
  //! The item that changed; the watched folder itself for its own events.
  std::filesystem::path path;
  //! Events were lost (the kernel's queue overflowed, or a new directory
  //! could not be watched): anything below the folder may have changed.
  bool overflow = false;
  //! The watched folder itself was removed or moved away; no more events
  //! come from this watcher.
  bool root_gone = false;
};

class DirectoryWatcher {
 public:
  //! One read's buffer: room for many events with names of up to 255 bytes.
  static constexpr std::size_t kReadBuffer = 64 * 1024;

  //! A watcher with its own inotify instance; the error text of a failed
  //! `inotify_init1`.
  static std::expected<std::unique_ptr<DirectoryWatcher>, std::string> open(boost::asio::any_io_executor executor);
  ~DirectoryWatcher();
  DirectoryWatcher(DirectoryWatcher const&) = delete;
  DirectoryWatcher& operator=(DirectoryWatcher const&) = delete;

  //! Watches `root` and every directory below it. Fails (with the system's
  //! text) when `root` is no directory or cannot be watched; directories
  //! below that cannot be watched make the next `next()` report an overflow.
  std::expected<void, std::string> watch_tree(std::filesystem::path const& root);

  //! The changes of the next read (waits until there is one). An empty list
  //! is possible (records about watches that went away). An error text ends
  //! the watcher: the read failed or `close` was called.
  boost::asio::awaitable<std::expected<std::vector<DirectoryChange>, std::string>> next();

  //! Ends a pending `next()` and releases the inotify instance.
  void close();

  //! Directories watched now.
  std::size_t watched() const { return paths_.size(); }

 private:
  explicit DirectoryWatcher(std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor);
  //! Watches `dir` and the directories below it; appends the items found
  //! below it to `found` (when given); false when some watch failed.
  bool add_tree(std::filesystem::path const& dir, std::vector<DirectoryChange>* found);
  void handle(InotifyRecord const& record, std::vector<DirectoryChange>& out);
  //! The watched folder as given; empty once its watch is gone.
  std::filesystem::path root_path() const;

  std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor_;
  std::unordered_map<int, std::filesystem::path> paths_;
  int root_wd_ = -1;
  bool lost_watch_ = false;
  std::vector<char> buffer_;
};

}  // namespace platform
