#include "platform/dir_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <tuple>
#include <utility>

namespace platform {

namespace asio = boost::asio;

namespace {

//! Creation, removal, writes, attribute changes and moves, of the items of
//! a directory and of the directory itself.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_DONT_FOLLOW;

constexpr std::size_t kRecordHeader = sizeof(inotify_event);

}  // namespace

std::vector<InotifyRecord> decode_inotify_records(std::string_view bytes) {
  std::vector<InotifyRecord> out;
  std::size_t at = 0;
  while (bytes.size() - at >= kRecordHeader) {
    inotify_event header;
    std::memcpy(&header, bytes.data() + at, kRecordHeader);
    std::size_t const rest = bytes.size() - at - kRecordHeader;
    if (header.len > rest) break;
    InotifyRecord record;
    record.wd = header.wd;
    record.mask = header.mask;
    record.cookie = header.cookie;
    std::string_view name(bytes.data() + at + kRecordHeader, header.len);
    record.name = std::string(name.substr(0, name.find('\0')));
    out.push_back(std::move(record));
    at += kRecordHeader + header.len;
  }
  return out;
}

std::expected<std::unique_ptr<DirectoryWatcher>, std::string> DirectoryWatcher::open(asio::any_io_executor executor) {
  int const fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto descriptor = std::make_unique<asio::posix::stream_descriptor>(std::move(executor), fd);
  return std::unique_ptr<DirectoryWatcher>(new DirectoryWatcher(std::move(descriptor)));
}

DirectoryWatcher::DirectoryWatcher(std::unique_ptr<asio::posix::stream_descriptor> descriptor)
    : descriptor_(std::move(descriptor)), buffer_(kReadBuffer) {}

DirectoryWatcher::~DirectoryWatcher() = default;

std::expected<void, std::string> DirectoryWatcher::watch_tree(std::filesystem::path const& root) {
  if (!descriptor_->is_open()) return std::unexpected(std::string("closed"));
  int const wd = ::inotify_add_watch(descriptor_->native_handle(), root.c_str(), kWatchMask);
  if (wd < 0) return std::unexpected(std::string(std::strerror(errno)));
  root_wd_ = wd;
  paths_[wd] = root;
  if (!add_tree(root, nullptr)) lost_watch_ = true;
  return {};
}

bool DirectoryWatcher::add_tree(std::filesystem::path const& dir, std::vector<DirectoryChange>* found) {
  bool complete = true;
  // An explicit stack: a deep tree must not deepen the call stack.
  std::vector<std::filesystem::path> pending{dir};
  bool first = true;
  while (!pending.empty()) {
    auto current = std::move(pending.back());
    pending.pop_back();
    if (!first) {
      int const wd = ::inotify_add_watch(descriptor_->native_handle(), current.c_str(), kWatchMask);
      if (wd < 0) {
        // Gone again already: its removal is an event of its parent.
        if (errno != ENOENT && errno != ENOTDIR) complete = false;
        continue;
      }
      paths_[wd] = current;
    }
    first = false;
    std::error_code ec;
    std::filesystem::directory_iterator it(current, ec), end;
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) complete = false;
      continue;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (found) found->push_back(DirectoryChange{it->path()});
      std::error_code kind_error;
      auto const status = it->symlink_status(kind_error);
      if (!kind_error && std::filesystem::is_directory(status)) pending.push_back(it->path());
    }
    if (ec) complete = false;
  }
  return complete;
}

std::filesystem::path DirectoryWatcher::root_path() const {
  auto const found = paths_.find(root_wd_);
  return found == paths_.end() ? std::filesystem::path() : found->second;
}

void DirectoryWatcher::handle(InotifyRecord const& record, std::vector<DirectoryChange>& out) {
  if (record.mask & IN_Q_OVERFLOW) {
    out.push_back(DirectoryChange{root_path(), true, false});
    return;
  }
  auto found = paths_.find(record.wd);
  if (found == paths_.end()) return;
  if (record.mask & IN_IGNORED) {
    if (record.wd == root_wd_) {
      root_wd_ = -1;
      out.push_back(DirectoryChange{std::move(found->second), false, true});
    }
    paths_.erase(found);
    return;
  }
  auto const& dir = found->second;
  if (record.wd == root_wd_ && (record.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
    out.push_back(DirectoryChange{dir, false, true});
    return;
  }
  // Taken before a new watch below can rehash the table under `dir`.
  auto path = record.name.empty() ? dir : dir / record.name;
  bool const new_directory = (record.mask & IN_ISDIR) && (record.mask & (IN_CREATE | IN_MOVED_TO));
  out.push_back(DirectoryChange{path});
  if (new_directory) {
    std::vector<DirectoryChange> inside;
    // Its own watch first, then what it already holds: a file written in
    // between is listed, one written after is an event.
    int const wd = ::inotify_add_watch(descriptor_->native_handle(), path.c_str(), kWatchMask);
    if (wd >= 0) {
      paths_[wd] = path;
      if (!add_tree(path, &inside)) out.push_back(DirectoryChange{root_path(), true, false});
    } else if (errno != ENOENT && errno != ENOTDIR) {
      out.push_back(DirectoryChange{root_path(), true, false});
    }
    for (auto& item : inside) out.push_back(std::move(item));
  }
}

asio::awaitable<std::expected<std::vector<DirectoryChange>, std::string>> DirectoryWatcher::next() {
  if (!descriptor_->is_open()) co_return std::unexpected(std::string("closed"));
  std::vector<DirectoryChange> out;
  // A directory of the first walk that could not be watched: said at once,
  // not at the next event, which may never come from it.
  if (std::exchange(lost_watch_, false)) {
    out.push_back(DirectoryChange{root_path(), true, false});
    co_return out;
  }
  auto reading = descriptor_->async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
  auto [ec, count] = co_await std::move(reading);
  if (ec) co_return std::unexpected(ec.message());
  if (count == 0) co_return std::unexpected(std::string("end of events"));
  for (auto const& record : decode_inotify_records(std::string_view(buffer_.data(), count))) handle(record, out);
  co_return out;
}

void DirectoryWatcher::close() {
  if (!descriptor_->is_open()) return;
  boost::system::error_code ignored;
  descriptor_->close(ignored);
  paths_.clear();
  root_wd_ = -1;
}

}  // namespace platform
