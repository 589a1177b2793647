#include "workspace/host/remote_debug/packages/archive.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "platform/archive.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/crypto.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/race.hpp"
#include "workspace/host/common/tasks.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kArchiveSinkBuffer = 256 * 1024;
constexpr std::size_t kArchiveReadPiece = 8 * 1024;
constexpr std::size_t kArchiveDeflateBuffer = 32 * 1024;

std::unexpected<platform::Error> archive_code(std::string_view code) { return platform::fail(std::string(code)); }

bool ends_with_map(std::string_view name) { return name.ends_with(".js.map"); }

//! The bytes under the compressor: a cap, the digest, a count and a buffer
//! in front of the temporary file.
class ArchiveSink {
 public:
  ArchiveSink(int fd, std::uint64_t limit, std::atomic<bool> const& cancelled)
      : fd_(fd), limit_(limit), cancelled_(cancelled) {
    buffer_.reserve(kArchiveSinkBuffer);
  }

  platform::Result<void> write(std::string_view bytes) {
    if (cancelled_.load(std::memory_order_relaxed)) return archive_code(kDebugArchiveCancelled);
    if (bytes.size() > limit_ - written_) return archive_code(kDebugArchiveTooLarge);
    if (buffer_.size() + bytes.size() > kArchiveSinkBuffer) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (bytes.size() >= kArchiveSinkBuffer) {
      if (auto out = platform::fs::write_all(fd_, bytes); !out) return out;
    } else {
      buffer_.append(bytes);
    }
    digest_.update(bytes);
    written_ += bytes.size();
    return {};
  }

  platform::Result<void> flush() {
    if (buffer_.empty()) return {};
    auto out = platform::fs::write_all(fd_, buffer_);
    buffer_.clear();
    return out;
  }

  std::uint64_t written() const { return written_; }
  std::string digest_hex() { return digest_.finish_hex(); }

 private:
  int fd_;
  std::uint64_t limit_;
  std::atomic<bool> const& cancelled_;
  std::string buffer_;
  platform::crypto::Sha256 digest_;
  std::uint64_t written_ = 0;
};

//! Removes the temporary unless it was published.
struct TemporaryGuard {
  int dirfd = -1;
  std::string name;
  bool keep = false;
  ~TemporaryGuard() {
    if (!keep && dirfd >= 0 && !name.empty()) ::unlinkat(dirfd, name.c_str(), 0);
  }
};

//! Whether `inner` is `outer` or lies below it, component by component.
bool lies_within(std::filesystem::path const& inner, std::filesystem::path const& outer) {
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    if (in == inner.end() || *in != *out) return false;
  }
  return true;
}

//! A regular file's content into the tar stream: exactly its listed size, in
//! 8 KiB reads; a file that shrank meanwhile fails rather than being padded.
platform::Result<void> append_file_content(platform::archive::TarStream& tar, platform::fs::TreeWalk const& walk,
                                           std::uint64_t size, std::atomic<bool> const& cancelled) {
  auto fd = walk.open_file();
  if (!fd) return platform::fail(std::move(fd.error()));
  std::array<char, kArchiveReadPiece> piece{};
  std::uint64_t left = size;
  while (left > 0) {
    if (cancelled.load(std::memory_order_relaxed)) return archive_code(kDebugArchiveCancelled);
    std::size_t const want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    ssize_t const n = ::read(fd->get(), piece.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::fail(platform::fs::errno_error(errno, "read archive item"));
    if (n == 0) return platform::fail("io_error", 500, "archive item shrank while read");
    if (auto out = tar.write_data(std::string_view(piece.data(), static_cast<std::size_t>(n))); !out) return out;
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

//! The writer's steps from the open temporary to the finished streams.
platform::Result<void> pack_tree(std::filesystem::path const& source, ArchiveSink& sink,
                                 std::atomic<bool> const& cancelled, DebugArchiveOptions const& options) {
  auto gzip = platform::archive::GzipStream::open([&sink](std::string_view bytes) { return sink.write(bytes); }, 6,
                                                  kArchiveDeflateBuffer);
  if (!gzip) return platform::fail(std::move(gzip.error()));
  auto tar = platform::archive::TarStream::open([&gzip](std::string_view bytes) { return gzip->write(bytes); });
  if (!tar) return platform::fail(std::move(tar.error()));
  auto walk = platform::fs::TreeWalk::open(source);
  if (!walk) return platform::fail(std::move(walk.error()));
  for (;;) {
    auto next = walk->next();
    if (!next) return platform::fail(std::move(next.error()));
    auto const* item = *next;
    if (item == nullptr) break;
    if (ends_with_map(item->name)) {
      walk->skip_subtree();
      continue;
    }
    // Refused before the walk enters it: one descriptor per level at most.
    if (!item->relative.empty() &&
        static_cast<std::size_t>(std::count(item->relative.begin(), item->relative.end(), '/')) >= kDebugArchiveMaxDepth) {
      return archive_code(kDebugArchiveUnsupportedEntry);
    }
    std::string const name = item->relative.empty() ? std::string("./") : item->relative;
    if (options.before_item) options.before_item(name);
    if (cancelled.load(std::memory_order_relaxed)) return archive_code(kDebugArchiveCancelled);
    auto const kind = platform::fs::entry_kind_of(item->status.st_mode);
    if (kind == platform::fs::EntryKind::other) return archive_code(kDebugArchiveUnsupportedEntry);
    std::string target;
    if (kind == platform::fs::EntryKind::symlink) {
      auto link = walk->read_link();
      if (!link) return platform::fail(std::move(link.error()));
      target = std::move(*link);
    }
    if (auto header = tar->write_header(name, item->status, target); !header) return header;
    if (kind == platform::fs::EntryKind::regular) {
      auto const size = static_cast<std::uint64_t>(item->status.st_size);
      if (auto content = append_file_content(*tar, *walk, size, cancelled); !content) return content;
    }
  }
  if (auto finished = tar->finish(); !finished) return finished;
  if (auto finished = gzip->finish(); !finished) return finished;
  return sink.flush();
}

//! The writer's error as one of the codes callers see.
std::string archive_failure_code(platform::Error const& error) {
  for (auto code : {kDebugArchiveCancelled, kDebugArchiveTooLarge, kDebugArchiveInvalidSource,
                    kDebugArchiveInvalidDestination, kDebugArchiveUnsupportedEntry}) {
    if (error.code == code) return std::string(code);
  }
  return std::string(kDebugArchiveFailed);
}

}  // namespace

DebugArchiveGates& debug_archive_gates() {
  static DebugArchiveGates gates;
  return gates;
}

DebugArchiveOutcome write_debug_archive(std::filesystem::path const& source, std::filesystem::path const& destination,
                                        std::atomic<bool> const& cancelled, DebugArchiveOptions const& options) {
  auto const fail_with = [](platform::Error const& error) { return std::unexpected(archive_failure_code(error)); };
  auto canonical_source = platform::fs::canonical(source);
  if (!canonical_source) return fail_with(canonical_source.error());
  auto const name = destination.filename();
  auto const parent = destination.parent_path();
  if (name.empty() || name == "." || name == ".." || parent.empty()) {
    return std::unexpected(std::string(kDebugArchiveInvalidDestination));
  }
  auto canonical_parent = platform::fs::canonical(parent);
  if (!canonical_parent) return fail_with(canonical_parent.error());
  struct stat source_status {};
  if (::stat(canonical_source->c_str(), &source_status) != 0 || !S_ISDIR(source_status.st_mode)) {
    return std::unexpected(std::string(kDebugArchiveInvalidSource));
  }
  if (lies_within(*canonical_parent, *canonical_source)) return std::unexpected(std::string(kDebugArchiveInvalidSource));

  platform::fs::UniqueFd folder{::open(canonical_parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!folder) return std::unexpected(std::string(kDebugArchiveFailed));
  auto temporary = platform::fs::create_temporary_at(folder.get(), kDebugArchiveTemporaryPrefix, 0644);
  if (!temporary) return std::unexpected(std::string(kDebugArchiveFailed));
  TemporaryGuard guard{folder.get(), temporary->name};

  ArchiveSink sink(temporary->fd.get(), options.size_limit, cancelled);
  if (auto packed = pack_tree(*canonical_source, sink, cancelled, options); !packed) return fail_with(packed.error());
  std::string sha256 = sink.digest_hex();
  if (cancelled.load(std::memory_order_relaxed)) return std::unexpected(std::string(kDebugArchiveCancelled));
  if (auto published = platform::fs::rename_no_replace_at(folder.get(), temporary->name, name.string()); !published) {
    return std::unexpected(std::string(kDebugArchiveFailed));
  }
  guard.keep = true;
  return DebugArchive{std::move(sha256), static_cast<std::uint32_t>(sink.written())};
}

namespace {

//! What the asynchronous side shares with the writer it started.
struct ArchiveRun {
  std::atomic<bool> cancelled{false};
  std::optional<DebugArchiveOutcome> outcome;
  std::shared_ptr<platform::Latch> ended = std::make_shared<platform::Latch>();
};

//! The writer's job with everything it owns, permits included, so that they
//! stay held until it has ended whatever the caller does.
struct ArchiveJob {
  std::shared_ptr<ArchiveRun> run;
  std::filesystem::path source;
  std::filesystem::path destination;
  DebugArchiveOptions options;
  platform::AsyncSemaphore::Permit admission;
  platform::AsyncSemaphore::Permit running;

  DebugArchiveOutcome operator()() { return write_debug_archive(source, destination, run->cancelled, options); }
};

//! Runs the job on the pool and marks its end; detached from the caller.
asio::awaitable<void> run_archive_job(platform::BlockingPool* pool, std::shared_ptr<ArchiveRun> run,
                                      std::shared_ptr<ArchiveJob> job) {
  // Permits are dropped on the state thread, after the writer ended.
  auto admission = std::move(job->admission);
  auto running = std::move(job->running);
  struct Body {
    std::shared_ptr<ArchiveJob> job;
    DebugArchiveOutcome operator()() { return (*job)(); }
  };
  Body body{job};
  try {
    run->outcome = co_await pool->run(std::move(body));
  } catch (...) {
    // An abnormal end of the writer: no outcome, reported as a failure.
  }
  admission.release();
  running.release();
  run->ended->set();
}

asio::awaitable<void> take_run_permit(platform::AsyncSemaphore& gate, std::optional<platform::AsyncSemaphore::Permit>& slot) {
  slot.emplace(co_await gate.acquire());
}

}  // namespace

asio::awaitable<DebugArchiveOutcome> create_debug_archive(platform::BlockingPool& pool, std::filesystem::path source,
                                                          std::filesystem::path destination, std::stop_token cancel,
                                                          DebugArchiveOptions options) {
  DebugArchiveGates& gates = options.gates != nullptr ? *options.gates : debug_archive_gates();
  auto admission = gates.admission.try_acquire();
  if (!admission) co_return std::unexpected(std::string(kDebugArchiveBusy));
  if (cancel.stop_requested()) co_return std::unexpected(std::string(kDebugArchiveCancelled));

  std::optional<platform::AsyncSemaphore::Permit> running;
  {
    auto permit = take_run_permit(gates.run, running);
    auto stopped = wait_stopped(cancel);
    std::size_t const winner = co_await platform::race(std::move(permit), std::move(stopped));
    if (winner != 0 || !running) co_return std::unexpected(std::string(kDebugArchiveCancelled));
  }

  auto run = std::make_shared<ArchiveRun>();
  auto job = std::make_shared<ArchiveJob>(ArchiveJob{run, std::move(source), std::move(destination), std::move(options),
                                                     std::move(*admission), std::move(*running)});
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_archive_job(&pool, run, std::move(job)), asio::detached);

  // A caller that stops waiting (its own coroutine cancelled) still stops the writer.
  struct StopOnLeave {
    std::shared_ptr<ArchiveRun> run;
    ~StopOnLeave() {
      if (!run->ended->is_set()) run->cancelled.store(true, std::memory_order_relaxed);
    }
  } stop_on_leave{run};

  auto ended = wait_latch(run->ended);
  auto stopped = wait_stopped(cancel);
  std::size_t const winner = co_await platform::race(std::move(ended), std::move(stopped));
  if (winner != 0) {
    run->cancelled.store(true, std::memory_order_relaxed);
    co_await run->ended->wait();
  }
  if (!run->outcome) co_return std::unexpected(std::string(kDebugArchiveFailed));
  co_return std::move(*run->outcome);
}

}  // namespace workspace::host::remote_debug
