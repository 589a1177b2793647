#include "platform/log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/log_testing.hpp"
#include "platform/thread_start.hpp"

namespace platform {

// ---- LineWriter ---------------------------------------------------------------------

struct LineWriter::Shared {
  //! A queued line, or the place where lines were dropped for a full queue.
  struct Entry {
    std::string line;
    //! Lines dropped at this place (then `line` is empty).
    std::uint64_t dropped = 0;
  };

  std::string thread_name;
  Sink sink;
  std::size_t queue_bytes = 0;

  std::mutex lock;
  //! The writer thread waits here for entries (or for the end).
  std::condition_variable wake;
  //! `flush` waits here for the writer thread.
  std::condition_variable progress;
  std::deque<Entry> queue;
  std::size_t queued_bytes = 0;
  //! The writer thread holds an entry taken from the queue and not yet
  //! written: a caller must not write past it.
  bool writing = false;
  bool thread_started = false;
  bool closing = false;
  //! Entries put in the queue, and how many of them were handled since.
  std::uint64_t queued_count = 0;
  std::uint64_t finished_count = 0;
  std::uint64_t dropped = 0;
};

namespace {

void run_writer(std::shared_ptr<LineWriter::Shared> shared) {
  auto& s = *shared;
  std::unique_lock held(s.lock);
  for (;;) {
    s.wake.wait(held, [&s] { return !s.queue.empty() || s.closing; });
    if (s.queue.empty()) break;  // closing, and nothing left
    LineWriter::Shared::Entry entry = std::move(s.queue.front());
    s.queue.pop_front();
    s.queued_bytes -= entry.line.size();
    s.writing = true;
    held.unlock();
    bool written = true;
    if (entry.dropped > 0) {
      s.sink.report_dropped(entry.dropped);
    } else {
      written = s.sink.write_all(entry.line);
    }
    held.lock();
    s.writing = false;
    if (!written) ++s.dropped;
    ++s.finished_count;
    s.progress.notify_all();
  }
}

//! Starts the writer thread unless it runs. A start the system refused is
//! tried again for the next line that has to wait. Called with the lock held.
bool ensure_writer(std::shared_ptr<LineWriter::Shared> const& shared) {
  auto& s = *shared;
  if (s.thread_started) return true;
  s.thread_started = start_detached_thread(s.thread_name, [shared] { run_writer(shared); });
  return s.thread_started;
}

//! Puts `entry` at the end of the queue for the writer thread; false when
//! the thread cannot run. Called with the lock held.
bool enqueue(std::shared_ptr<LineWriter::Shared> const& shared, LineWriter::Shared::Entry entry) {
  auto& s = *shared;
  if (!ensure_writer(shared)) return false;
  s.queued_bytes += entry.line.size();
  s.queue.push_back(std::move(entry));
  ++s.queued_count;
  s.wake.notify_one();
  return true;
}

//! Every writer made so far, so that the end of the process can wait for
//! each one's queue, also of one whose owner has let it go.
struct Writers {
  std::mutex lock;
  std::vector<std::weak_ptr<LineWriter::Shared>> all;
};

Writers& writers() {
  // Never destroyed: writer threads and the exit flush may outlive statics.
  static Writers* const instance = new Writers;
  return *instance;
}

void flush_at_exit() { (void)log_flush(kLogExitWait); }

void register_writer(std::shared_ptr<LineWriter::Shared> const& shared) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { (void)std::atexit(flush_at_exit); });
  auto& known = writers();
  std::lock_guard held(known.lock);
  std::erase_if(known.all, [](auto const& writer) { return writer.expired(); });
  known.all.push_back(shared);
}

std::vector<std::shared_ptr<LineWriter::Shared>> live_writers() {
  auto& known = writers();
  std::lock_guard held(known.lock);
  std::vector<std::shared_ptr<LineWriter::Shared>> live;
  for (auto const& writer : known.all) {
    if (auto held_writer = writer.lock()) live.push_back(std::move(held_writer));
  }
  return live;
}

//! Waits until `deadline` at most for the lines queued before the call.
bool flush_until(LineWriter::Shared& s, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock held(s.lock);
  std::uint64_t const target = s.queued_count;
  return s.progress.wait_until(held, deadline, [&s, target] { return s.finished_count >= target; });
}

bool has_pending(LineWriter::Shared& s) {
  std::lock_guard held(s.lock);
  return s.finished_count < s.queued_count;
}

}  // namespace

LineWriter::LineWriter(std::string thread_name, Sink sink, std::size_t queue_bytes)
    : shared_(std::make_shared<Shared>()) {
  shared_->thread_name = std::move(thread_name);
  shared_->sink = std::move(sink);
  shared_->queue_bytes = queue_bytes;
  register_writer(shared_);
}

LineWriter::~LineWriter() {
  std::lock_guard held(shared_->lock);
  shared_->closing = true;
  shared_->wake.notify_all();
}

bool LineWriter::write(std::string line) {
  auto& s = *shared_;
  std::lock_guard held(s.lock);
  bool rest_of_line = false;
  if (!s.writing && s.queue.empty() && s.sink.write_now) {
    auto written = s.sink.write_now(line);
    if (!written) {
      ++s.dropped;
      return false;
    }
    if (*written >= line.size()) return true;
    // The rest must follow at once, whatever the queue's bound says.
    rest_of_line = *written > 0;
    line.erase(0, *written);
  }
  if (!rest_of_line && s.queued_bytes + line.size() > s.queue_bytes) {
    ++s.dropped;
    if (!s.sink.report_dropped) return false;
    // Reported where the lines went missing, after those queued before them.
    if (!s.queue.empty() && s.queue.back().dropped > 0) {
      ++s.queue.back().dropped;
    } else {
      (void)enqueue(shared_, Shared::Entry{{}, 1});
    }
    return false;
  }
  if (!enqueue(shared_, Shared::Entry{std::move(line), 0})) {
    ++s.dropped;
    return false;
  }
  return true;
}

std::uint64_t LineWriter::dropped() const {
  std::lock_guard held(shared_->lock);
  return shared_->dropped;
}

bool LineWriter::flush(std::chrono::milliseconds wait) {
  return flush_until(*shared_, std::chrono::steady_clock::now() + wait);
}

// ---- standard error -------------------------------------------------------------------

namespace {

//! Tests only: run before every write to standard error, on the thread
//! that makes it.
struct StandardErrorHook {
  std::mutex lock;
  std::function<void()> hook;
};

StandardErrorHook& standard_error_hook() {
  static StandardErrorHook* const instance = new StandardErrorHook;
  return *instance;
}

void before_standard_error_write() {
  auto& held = standard_error_hook();
  std::function<void()> hook;
  {
    std::lock_guard guard(held.lock);
    hook = held.hook;
  }
  if (hook) hook();
}

//! Standard error as a line output. A pipe, FIFO or terminal is written
//! without waiting through a descriptor of its own opened anew with
//! O_NONBLOCK (through /proc, so the descriptor the parent shares keeps its
//! flags); it is opened again whenever descriptor 2 names another file (a
//! test that redirects it). A socket is written with MSG_DONTWAIT. A regular
//! file (crewlink hands crewhall one) is left to the writer thread: O_NONBLOCK
//! means nothing to it, and a write blocks for as long as the file system or
//! another writer of the file holds it. Used under the writer's lock only.
class StandardError {
 public:
  std::optional<std::size_t> write_now(std::string_view bytes) {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return std::nullopt;
    if (S_ISSOCK(st.st_mode)) {
      before_standard_error_write();
      return send_now(bytes);
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return std::size_t{0};
    if (!known_ || device_ != st.st_dev || inode_ != st.st_ino) {
      known_ = true;
      device_ = st.st_dev;
      inode_ = st.st_ino;
      // Fails for a FIFO without a reader: the writer thread then meets the
      // same closed end.
      own_.reset(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
    if (!own_) return std::size_t{0};
    before_standard_error_write();
    return written(fs::write_some(own_.get(), bytes));
  }

  static bool write_all(std::string_view bytes) {
    before_standard_error_write();
    return fs::write_all(STDERR_FILENO, bytes).has_value();
  }

 private:
  static std::optional<std::size_t> written(Result<std::size_t> const& result) {
    if (!result) return std::nullopt;
    return *result;
  }

  static std::optional<std::size_t> send_now(std::string_view bytes) {
    for (;;) {
      ssize_t const n = ::send(STDERR_FILENO, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
      return std::nullopt;
    }
  }

  bool known_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  fs::UniqueFd own_;
};

LineWriter& standard_error() {
  // Never destroyed: a line may still be written while the process ends.
  static LineWriter* const writer = [] {
    auto output = std::make_shared<StandardError>();
    LineWriter::Sink sink;
    sink.write_now = [output](std::string_view bytes) { return output->write_now(bytes); };
    sink.write_all = [](std::string_view bytes) { return StandardError::write_all(bytes); };
    sink.report_dropped = [](std::uint64_t count) {
      std::string note = "[log] " + std::to_string(count) +
                         " line(s) dropped: standard error did not take them in time\n";
      (void)StandardError::write_all(note);
    };
    return new LineWriter("log-stderr", std::move(sink));
  }();
  return *writer;
}

}  // namespace

void log_line(std::string_view component, std::string_view text) {
  std::string cut;
  if (text.size() > kLogLineLimit) {
    cut = log_detail(text, kLogLineLimit);
    text = cut;
  }
  std::string line;
  line.reserve(component.size() + text.size() + 4);
  line += '[';
  line += component;
  line += "] ";
  line += text;
  line += '\n';
  (void)standard_error().write(std::move(line));
}

void log_text(std::string_view line) { (void)standard_error().write(std::string(line)); }

std::uint64_t log_lines_dropped() { return standard_error().dropped(); }

bool log_flush(std::chrono::milliseconds wait) {
  auto const deadline = std::chrono::steady_clock::now() + wait;
  // Passes until one finds every writer idle: a writer's note about its
  // dropped lines goes to standard error after standard error may have
  // been waited for.
  for (;;) {
    bool idle = true;
    for (auto const& writer : live_writers()) {
      if (!has_pending(*writer)) continue;
      idle = false;
      if (!flush_until(*writer, deadline)) return false;
    }
    if (idle) return true;
  }
}

namespace testing {

void set_standard_error_hook(std::function<void()> hook) {
  auto& held = standard_error_hook();
  std::lock_guard guard(held.lock);
  held.hook = std::move(hook);
}

}  // namespace testing

std::string log_detail(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  auto const continues = [text](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  // Back over the continuation bytes of the sequence the limit falls in (at
  // most three); bytes that are no UTF-8 are cut where the limit falls.
  std::size_t end = limit;
  for (int step = 0; step < 3 && end > 0 && continues(end); ++step) --end;
  if (continues(end)) end = limit;
  std::string out(text.substr(0, end));
  out += "\u2026 (";
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

}  // namespace platform
