#include "platform/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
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
  std::chrono::milliseconds stall_wait{};

  std::mutex lock;
  //! The writer thread waits here for entries (or for the end).
  std::condition_variable wake;
  //! `flush` and the callers that wait for room wait here for the writer thread.
  std::condition_variable progress;
  std::deque<Entry> queue;
  std::size_t queued_bytes = 0;
  //! The writer thread holds entries taken from the queue and not yet
  //! written: a caller must not write past them.
  bool writing = false;
  bool thread_started = false;
  bool closing = false;
  //! When the writer last moved: finished a write, or was given lines while
  //! it had none.
  std::chrono::steady_clock::time_point moved_at{};
  //! A caller that waits for room: its ticket and the bytes of its line.
  struct Waiter {
    std::uint64_t ticket = 0;
    std::size_t bytes = 0;
  };
  //! The callers that wait for room, in the order they came. A line takes
  //! room only when it leaves enough for every line that waits before it, so
  //! room goes to them first come, first served.
  std::deque<Waiter> waiting;
  //! The bytes of the lines in `waiting`.
  std::size_t waiting_bytes = 0;
  std::uint64_t next_ticket = 0;
  //! When a caller first found the queue full, since the writer last took
  //! it down to half: the episode every waiter's bound counts from, so that
  //! a slow output holds a caller once per episode, not on every line (an
  //! output that frees room a batch at a time, just inside the bound, would
  //! otherwise hold a caller that logs now and then a batch on each line).
  std::optional<std::chrono::steady_clock::time_point> full_since;
  //! A caller waited out its bound without room: the output is too slow for
  //! its lines, and a line that finds the queue full is dropped at once
  //! until the writer has taken the queue down to half.
  bool slow = false;
  //! Entries put in the queue, and how many of them were handled since.
  std::uint64_t queued_count = 0;
  std::uint64_t finished_count = 0;
  std::uint64_t dropped = 0;
};

//! What this file reads of a writer beyond its public face.
struct LineWriterAccess {
  static LineWriter::Shared* shared(LineWriter& writer) { return writer.shared_.get(); }
};

namespace {

//! Tests only: a function run at one point of the log's work, set from any
//! thread. Never destroyed: a detached writer may still run it at exit.
struct TestHook {
  std::mutex lock;
  std::function<void()> hook;
  //! A hook is set: the log's own work reads no more than this when none is.
  std::atomic<bool> armed{false};

  void set(std::function<void()> given) {
    std::lock_guard guard(lock);
    armed.store(static_cast<bool>(given), std::memory_order_release);
    hook = std::move(given);
  }
  void run() {
    if (!armed.load(std::memory_order_acquire)) return;
    std::function<void()> copy;
    {
      std::lock_guard guard(lock);
      copy = hook;
    }
    if (copy) copy();
  }
};

//! Run when a line starts to wait for room.
TestHook& room_wait_hook() {
  static TestHook* const instance = new TestHook;
  return *instance;
}

void before_room_wait() { room_wait_hook().run(); }

//! Run on a writer thread when it starts, before it takes a line.
TestHook& writer_start_hook() {
  static TestHook* const instance = new TestHook;
  return *instance;
}

//! Run on a writer thread with its lock held, before it takes lines.
TestHook& writer_take_hook() {
  static TestHook* const instance = new TestHook;
  return *instance;
}

//! Tests only: the clock the stall bounds are counted in, when set.
struct TestClock {
  std::atomic<bool> set{false};
  std::mutex lock;
  std::function<std::chrono::steady_clock::time_point()> now;
};

TestClock& test_clock() {
  static TestClock* const instance = new TestClock;
  return *instance;
}

bool test_clock_set() { return test_clock().set.load(std::memory_order_acquire); }

std::chrono::steady_clock::time_point log_now() {
  if (!test_clock_set()) return std::chrono::steady_clock::now();
  auto& clock = test_clock();
  std::lock_guard held(clock.lock);
  return clock.now ? clock.now() : std::chrono::steady_clock::now();
}

void run_writer(std::shared_ptr<LineWriter::Shared> shared) {
  using Entry = LineWriter::Shared::Entry;
  auto& s = *shared;
  std::vector<std::string> taken;
  std::string batch;
  writer_start_hook().run();
  std::unique_lock held(s.lock);
  for (;;) {
    s.wake.wait(held, [&s] { return !s.queue.empty() || s.closing; });
    if (s.queue.empty()) break;  // closing, and nothing left
    writer_take_hook().run();
    // A note of dropped lines on its own; else the lines up to the next
    // note, as many as fit in one batch (one at least).
    std::uint64_t report = 0;
    std::uint64_t entries = 0;
    std::size_t bytes = 0;
    taken.clear();
    if (s.queue.front().dropped > 0) {
      report = s.queue.front().dropped;
      s.queue.pop_front();
      entries = 1;
    } else {
      while (!s.queue.empty() && s.queue.front().dropped == 0 &&
             (taken.empty() || bytes + s.queue.front().line.size() <= kLogBatchBytes)) {
        Entry& front = s.queue.front();
        bytes += front.line.size();
        s.queued_bytes -= front.line.size();
        taken.push_back(std::move(front.line));
        s.queue.pop_front();
      }
      entries = taken.size();
    }
    // The output has caught up far enough for a full queue to hold its
    // callers again: the episode ends.
    if (s.queued_bytes <= s.queue_bytes / 2) {
      s.slow = false;
      s.full_since.reset();
    }
    s.writing = true;
    s.progress.notify_all();  // room for the callers that wait
    held.unlock();
    bool written = true;
    if (report > 0) {
      s.sink.report_dropped(report);
    } else if (taken.size() == 1) {
      written = s.sink.write_all(taken.front());
    } else {
      batch.clear();
      batch.reserve(bytes);
      for (auto const& line : taken) batch += line;
      written = s.sink.write_all(batch);
    }
    held.lock();
    s.writing = false;
    s.moved_at = log_now();
    if (!written) s.dropped += entries;
    s.finished_count += entries;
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
  // Work for a writer that had none: its time to move starts now.
  if (s.queue.empty() && !s.writing) s.moved_at = log_now();
  s.queued_bytes += entry.line.size();
  s.queue.push_back(std::move(entry));
  ++s.queued_count;
  s.wake.notify_one();
  return true;
}

//! The bytes of the lines that wait for room before `ticket`.
std::size_t waiting_before(LineWriter::Shared const& s, std::uint64_t ticket) {
  std::size_t bytes = 0;
  for (auto const& waiter : s.waiting) {
    if (waiter.ticket == ticket) break;
    bytes += waiter.bytes;
  }
  return bytes;
}

//! Waits, with the lock held in `held`, until the queue has room for
//! `bytes` besides the lines that began to wait before; false when the
//! output counts as too slow: a caller gave up before (and the queue has not
//! drained since), or this one waited out its bound. The bound counts from
//! the earliest of `begun` (when the call began to wait), when a caller
//! first found the queue full since it last drained to half, and when the
//! writer last moved: a caller waits at most `stall_wait`, less when the
//! queue has been full or the output still for a while, and once the queue
//! has stayed full for the bound, no caller waits until it drains.
bool wait_for_room(std::unique_lock<std::mutex>& held, LineWriter::Shared& s, std::size_t bytes,
                   std::chrono::steady_clock::time_point begun) {
  if (s.slow || bytes > s.queue_bytes) return false;
  if (!s.full_since) s.full_since = begun;
  before_room_wait();
  std::uint64_t const ticket = s.next_ticket++;
  s.waiting.push_back({ticket, bytes});
  s.waiting_bytes += bytes;
  bool room = false;
  for (;;) {
    if (s.queued_bytes + waiting_before(s, ticket) + bytes <= s.queue_bytes) {
      room = true;
      break;
    }
    if (s.slow) break;
    auto const now = log_now();
    // The queue drained to half while this line waited, and still has no
    // room for it: it is full again, a new episode.
    if (!s.full_since) s.full_since = now;
    auto const deadline = std::min({begun, *s.full_since, s.moved_at}) + s.stall_wait;
    if (now >= deadline) {
      s.slow = true;
      break;
    }
    if (test_clock_set()) {
      s.progress.wait(held);  // the test wakes the waiters when it moves its clock
    } else {
      (void)s.progress.wait_until(held, deadline);
    }
  }
  s.waiting.erase(std::find_if(s.waiting.begin(), s.waiting.end(),
                               [ticket](auto const& waiter) { return waiter.ticket == ticket; }));
  s.waiting_bytes -= bytes;
  // After a give-up every other waiter goes too.
  if (!room) s.progress.notify_all();
  return room;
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

//! How a flush takes the locks it needs: at once, or, at the end of a
//! process whose ending thread may hold one itself (an exception thrown
//! under it), by polling until the flush's deadline.
enum class LockWait { blocking, polled };

bool take_lock(std::mutex& lock, std::chrono::steady_clock::time_point deadline, LockWait how) {
  if (how == LockWait::blocking) {
    lock.lock();
    return true;
  }
  for (;;) {
    if (lock.try_lock()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

//! The writers that still exist; nothing when their list's lock was not
//! taken in time.
std::optional<std::vector<std::shared_ptr<LineWriter::Shared>>> live_writers(
    std::chrono::steady_clock::time_point deadline, LockWait how) {
  auto& known = writers();
  if (!take_lock(known.lock, deadline, how)) return std::nullopt;
  std::lock_guard held(known.lock, std::adopt_lock);
  std::vector<std::shared_ptr<LineWriter::Shared>> live;
  for (auto const& writer : known.all) {
    if (auto held_writer = writer.lock()) live.push_back(std::move(held_writer));
  }
  return live;
}

//! Waits, with the lock held in `held`, until `deadline` at most for the
//! lines queued before the call.
bool wait_written(std::unique_lock<std::mutex>& held, LineWriter::Shared& s,
                  std::chrono::steady_clock::time_point deadline) {
  std::uint64_t const target = s.queued_count;
  return s.progress.wait_until(held, deadline, [&s, target] { return s.finished_count >= target; });
}

//! `log_flush` until `deadline`, taking the locks as `how` says.
bool flush_writers(std::chrono::steady_clock::time_point deadline, LockWait how) {
  // Passes until one finds every writer idle: a writer's note about its
  // dropped lines goes to standard error after standard error may have
  // been waited for.
  for (;;) {
    auto const live = live_writers(deadline, how);
    if (!live) return false;
    bool idle = true;
    for (auto const& writer : *live) {
      auto& s = *writer;
      if (!take_lock(s.lock, deadline, how)) return false;
      std::unique_lock held(s.lock, std::adopt_lock);
      if (s.finished_count >= s.queued_count) continue;
      idle = false;
      if (!wait_written(held, s, deadline)) return false;
    }
    if (idle) return true;
  }
}

}  // namespace

LineWriter::LineWriter(std::string thread_name, Sink sink, std::size_t queue_bytes,
                       std::chrono::milliseconds stall_wait)
    : shared_(std::make_shared<Shared>()) {
  shared_->thread_name = std::move(thread_name);
  shared_->sink = std::move(sink);
  shared_->queue_bytes = queue_bytes;
  shared_->stall_wait = stall_wait;
  register_writer(shared_);
}

LineWriter::~LineWriter() {
  std::lock_guard held(shared_->lock);
  shared_->closing = true;
  shared_->wake.notify_all();
}

bool LineWriter::write(std::string line) {
  auto& s = *shared_;
  std::unique_lock held(s.lock);
  bool rest_of_line = false;
  if (!s.writing && s.queue.empty() && s.waiting.empty() && s.sink.write_now) {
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
  // Room that the lines waiting before it leave. The bound starts here, not
  // at the call: until now the call only took the lock, which nothing holds
  // across a write that can block, and a clock read on every call costs a
  // fast file a sixth of its lines per second.
  bool const fits = s.queued_bytes + s.waiting_bytes + line.size() <= s.queue_bytes;
  if (!rest_of_line && !fits && !wait_for_room(held, s, line.size(), log_now())) {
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
  auto const deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock held(shared_->lock);
  return wait_written(held, *shared_, deadline);
}

// ---- standard error -------------------------------------------------------------------

namespace {

//! Tests only: run before every write to standard error, on the thread
//! that makes it.
TestHook& standard_error_hook() {
  static TestHook* const instance = new TestHook;
  return *instance;
}

void before_standard_error_write() { standard_error_hook().run(); }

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

//! The note in the place of lines standard error dropped, around their count.
constexpr std::string_view kDroppedNoteHead = "[log] ";
constexpr std::string_view kDroppedNoteTail = " line(s) dropped: standard error did not take them in time\n";

//! Standard error's writer, for the fatal-signal handler; set once it exists.
std::atomic<LineWriter::Shared*> standard_error_shared{nullptr};

LineWriter& standard_error() {
  // Never destroyed: a line may still be written while the process ends.
  static LineWriter* const writer = [] {
    auto output = std::make_shared<StandardError>();
    LineWriter::Sink sink;
    sink.write_now = [output](std::string_view bytes) { return output->write_now(bytes); };
    sink.write_all = [](std::string_view bytes) { return StandardError::write_all(bytes); };
    sink.report_dropped = [](std::uint64_t count) {
      std::string note(kDroppedNoteHead);
      note += std::to_string(count);
      note += kDroppedNoteTail;
      (void)StandardError::write_all(note);
    };
    auto* made = new LineWriter("log-stderr", std::move(sink));
    standard_error_shared.store(LineWriterAccess::shared(*made), std::memory_order_release);
    return made;
  }();
  return *writer;
}

// ---- abnormal ends ----------------------------------------------------------------------
//
// What runs in a fatal-signal handler calls only what is safe there: write,
// writev, poll, clock_gettime, nanosleep, sigaction, alarm, kill, raise, and
// a try-lock of the queue's mutex. Nothing is allocated.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerHandlesSignals = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerHandlesSignals = true;
#else
constexpr bool kSanitizerHandlesSignals = false;
#endif
#else
constexpr bool kSanitizerHandlesSignals = false;
#endif

//! The signal the process ends by, for the alarm that bounds its flush.
volatile std::sig_atomic_t fatal_signal = 0;
//! When the flush at the end of the process gives up (CLOCK_MONOTONIC, ms);
//! 0 until the first abnormal end starts it. Every later one keeps it.
std::atomic<std::int64_t> crash_deadline{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "read and set in signal handlers");

std::int64_t monotonic_ms() {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

//! Writes `parts` whole to standard error; false when it failed. A
//! descriptor the parent made non-blocking is waited on with poll.
bool write_parts_at_crash(iovec* parts, int count) {
  while (count > 0) {
    ssize_t const n = ::writev(STDERR_FILENO, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd out{STDERR_FILENO, POLLOUT, 0};
      (void)::poll(&out, 1, 100);
      continue;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

//! Writes the queue of standard error's writer, held locked and idle.
void write_queue_at_crash(LineWriter::Shared& s) {
  constexpr int kParts = 64;
  iovec parts[kParts];
  int count = 0;
  // The count of a note, written out at once (the buffer serves the next note).
  char digits[24];
  auto part = [&](void const* bytes, std::size_t size) {
    parts[count++] = iovec{const_cast<void*>(bytes), size};
  };
  for (auto const& entry : s.queue) {
    if (count + 3 > kParts) {
      if (!write_parts_at_crash(parts, count)) return;
      count = 0;
    }
    if (entry.dropped == 0) {
      part(entry.line.data(), entry.line.size());
      continue;
    }
    std::size_t at = sizeof digits;
    std::uint64_t value = entry.dropped;
    do {
      digits[--at] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    part(kDroppedNoteHead.data(), kDroppedNoteHead.size());
    part(digits + at, sizeof digits - at);
    part(kDroppedNoteTail.data(), kDroppedNoteTail.size());
    if (!write_parts_at_crash(parts, count)) return;
    count = 0;
  }
  if (count > 0) (void)write_parts_at_crash(parts, count);
}

//! Writes what standard error's queue holds once its lock is free and its
//! thread is between writes, polling until `deadline` at most. The lock is
//! kept: the writer thread must not write the same lines again before the
//! process ends.
void flush_standard_error_at_crash(std::int64_t deadline) {
  auto* const s = standard_error_shared.load(std::memory_order_acquire);
  if (s == nullptr) return;
  for (;;) {
    if (s->lock.try_lock()) {
      if (!s->writing) {
        write_queue_at_crash(*s);
        return;
      }
      s->lock.unlock();
    }
    if (monotonic_ms() >= deadline) return;
    timespec const pause{0, 1'000'000};
    (void)::nanosleep(&pause, nullptr);
  }
}

//! The bound of the flush at an abnormal end: an output that blocks its
//! writes (a pipe nobody reads), or a lock that the ending thread holds
//! itself, does not keep the process from ending by its signal.
void on_crash_flush_late(int) {
  struct sigaction fatal {};
  fatal.sa_handler = SIG_DFL;
  ::sigemptyset(&fatal.sa_mask);
  (void)::sigaction(fatal_signal, &fatal, nullptr);
  (void)::kill(::getpid(), fatal_signal);
}

//! Starts the flush's bound for a process that ends by `number`: the first
//! call sets the deadline and the alarm that ends the process a second after
//! it; a later one (the abort that follows a terminate, another thread's
//! fault) keeps both. The deadline.
std::int64_t begin_crash_flush(int number) {
  std::int64_t const deadline = monotonic_ms() + kLogExitWait.count();
  std::int64_t earlier = 0;
  if (!crash_deadline.compare_exchange_strong(earlier, deadline)) return earlier;
  fatal_signal = number;
  struct sigaction late {};
  late.sa_handler = on_crash_flush_late;
  ::sigemptyset(&late.sa_mask);
  (void)::sigaction(SIGALRM, &late, nullptr);
  (void)::alarm(static_cast<unsigned>(kLogExitWait.count() / 1000) + 1);
  return deadline;
}

void on_fatal_signal(int number, siginfo_t* info, void*) {
  // SA_RESETHAND gave the signal its default action again, and SA_NODEFER
  // leaves it unblocked: a fault in here, another thread's fault, or the
  // alarm end the process by it at once.
  flush_standard_error_at_crash(begin_crash_flush(number));
  // A fault the processor raised comes again when the instruction runs
  // again, so the core shows it where it happened; a signal that was sent
  // (abort, raise, kill) is sent again.
  bool const from_fault = number != SIGABRT && info != nullptr && info->si_code > 0;
  if (!from_fault) (void)::raise(number);
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void flush_then_terminate() {
  // The alarm first: the thread that ends here may hold a writer's lock (an
  // exception thrown under it), so every lock is only tried until the
  // deadline, and whatever else holds the end, the alarm ends it by SIGABRT.
  std::int64_t const deadline = begin_crash_flush(SIGABRT);
  auto const left = std::chrono::milliseconds(std::max<std::int64_t>(deadline - monotonic_ms(), 0));
  (void)flush_writers(std::chrono::steady_clock::now() + left, LockWait::polled);
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

bool install_log_crash_flush() {
  static bool const signals = [] {
    previous_terminate = std::get_terminate();
    std::set_terminate(flush_then_terminate);
    if constexpr (kSanitizerHandlesSignals) return false;
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
    ::sigemptyset(&action.sa_mask);
    for (int const number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
      // A signal that is ignored or already handled is left as it is.
      struct sigaction current {};
      if (::sigaction(number, nullptr, &current) != 0) continue;
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      (void)::sigaction(number, &action, nullptr);
    }
    return true;
  }();
  return signals;
}

void log_fatal(std::string_view component, std::string_view text) {
  log_line(component, text);
  (void)log_flush(kLogExitWait);
  std::abort();
}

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
  return flush_writers(std::chrono::steady_clock::now() + wait, LockWait::blocking);
}

namespace testing {

void set_standard_error_hook(std::function<void()> hook) { standard_error_hook().set(std::move(hook)); }

void set_room_wait_hook(std::function<void()> hook) { room_wait_hook().set(std::move(hook)); }

void set_writer_start_hook(std::function<void()> hook) { writer_start_hook().set(std::move(hook)); }

void set_writer_take_hook(std::function<void()> hook) { writer_take_hook().set(std::move(hook)); }

void log_clock_moved() {
  auto const live = live_writers(std::chrono::steady_clock::time_point::max(), LockWait::blocking);
  for (auto const& writer : *live) {
    std::lock_guard held(writer->lock);
    writer->progress.notify_all();
  }
}

void set_log_clock(std::function<std::chrono::steady_clock::time_point()> now) {
  auto& clock = test_clock();
  {
    std::lock_guard held(clock.lock);
    clock.set.store(static_cast<bool>(now), std::memory_order_release);
    clock.now = std::move(now);
  }
  // A caller that waits for room looks at the clock it now has.
  log_clock_moved();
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
