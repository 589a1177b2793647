// Benchmark of a diagnostic line's cost to its caller, the path every
// "[CompilerSse]" line and every daemon notice takes: `platform::log_line`
// with standard error on a pipe, then on a regular file (as crewlink gives
// crewhall its log). Figures from one run, each for the same count of
// 200-byte lines:
//   baseline: a plain write() of each line to the pipe while a thread reads
//             it, each line read before the next is written (the pipe never
//             fills, so neither call has to wait);
//   read:     log_line, paced the same way;
//   file:     a plain write() of each line to a regular file, then log_line
//             to another as fast as the caller goes, until the log has
//             written every line out (log_flush): lines given and lines
//             that reached the file, per second from the first call to the
//             last byte in the file;
//   stalled:  log_line while nobody reads the pipe (it fills, the queue
//             fills, the first line that finds it full waits out the stall
//             bound, then lines are dropped and counted), which must stay
//             cheap; a plain write() would never return here.
//   slow reader: a pipe read at 80 KiB/s, then one emptied every 100 ms,
//             each for 8 s, while seven threads log 200-byte lines without
//             pause and one, like a state thread, logs a line every 10 ms:
//             that thread's calls that waited over 0.5 s, its longest call,
//             and its time inside log_line against the phase's length (a
//             slow output should hold it about one stall bound per episode,
//             then return at once), with the lines given and dropped.
// Prints nanoseconds per line or lines per second, the ratios to the
// baselines and the lines dropped in each log_line phase.
// Usage: log_lines [lines] (default 200000).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;

//! Standard error on a fresh pipe; gives its read end.
int redirect_stderr() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) std::exit(2);
  if (::dup2(ends[1], STDERR_FILENO) != STDERR_FILENO) std::exit(2);
  ::close(ends[1]);
  return ends[0];
}

//! Reads `fd` until `stop` is set, counting the bytes in `got`.
std::thread drain(int fd, std::atomic<bool>& stop, std::atomic<std::uint64_t>& got) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return std::thread([fd, &stop, &got] {
    char buffer[65536];
    while (!stop.load()) {
      ssize_t const n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        got += static_cast<std::uint64_t>(n);
      } else {
        std::this_thread::yield();
      }
    }
  });
}

//! Standard error on a fresh regular file in /tmp, removed at once (the
//! descriptor keeps it).
void redirect_stderr_to_file() {
  char pattern[] = "/tmp/log-lines-bench-XXXXXX";
  int const fd = ::mkstemp(pattern);
  if (fd < 0) std::exit(2);
  ::unlink(pattern);
  if (::dup2(fd, STDERR_FILENO) != STDERR_FILENO) std::exit(2);
  ::close(fd);
}

//! How many lines of the file `fd` are `line`.
long lines_in(int fd, std::string const& line) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) std::exit(2);
  std::string all(static_cast<std::size_t>(st.st_size), '\0');
  if (::pread(fd, all.data(), all.size(), 0) != static_cast<ssize_t>(all.size())) std::exit(2);
  long count = 0;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t const end = all.find('\n', at);
    std::size_t const next = end == std::string::npos ? all.size() : end + 1;
    if (std::string_view(all).substr(at, next - at) == line) ++count;
    at = next;
  }
  return count;
}

double lines_per_second(Clock::duration took, long lines) {
  return static_cast<double>(lines) / std::chrono::duration<double>(took).count();
}

double ns_per_line(Clock::duration took, long lines) {
  return std::chrono::duration<double, std::nano>(took).count() / static_cast<double>(lines);
}

//! Time spent inside `call` for `lines` calls, each waiting before the next
//! until `got` has reached the bytes written so far.
template <class Call>
Clock::duration paced(long lines, std::size_t line_bytes, std::atomic<std::uint64_t>& got, Call call) {
  Clock::duration inside{};
  std::uint64_t const start = got.load();
  for (long i = 0; i < lines; ++i) {
    auto const begun = Clock::now();
    call();
    inside += Clock::now() - begun;
    std::uint64_t const target = start + static_cast<std::uint64_t>(i + 1) * line_bytes;
    while (got.load() < target) std::this_thread::yield();
  }
  return inside;
}

//! How a slow reader empties its pipe.
enum class Pace {
  //! A steady 80 KiB a second.
  steady,
  //! Whatever the pipe holds, every 100 ms.
  every_tenth,
};

struct SlowPhase {
  long rare_calls = 0;
  long rare_long_waits = 0;  // calls that took over 0.5 s
  Clock::duration rare_inside{};
  Clock::duration rare_longest{};
  Clock::duration length{};
  std::uint64_t given = 0;
  std::uint64_t dropped = 0;
};

//! Standard error on a pipe that a reader empties at `pace` for `length`,
//! seven threads flooding it and one logging now and then.
SlowPhase slow_reader(Pace pace, Clock::duration length, std::string const& text) {
  int const reader = redirect_stderr();
  ::fcntl(reader, F_SETFL, O_NONBLOCK);
  std::atomic<bool> stop_pacing{false};
  std::thread pacing([&] {
    std::vector<char> buffer(65536);
    std::uint64_t got = 0;
    auto const begun = Clock::now();
    while (!stop_pacing.load()) {
      if (pace == Pace::every_tenth) {
        // Whatever the pipe holds, read until it is empty.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        while (::read(reader, buffer.data(), buffer.size()) > 0) {
        }
        continue;
      }
      // What 80 KiB a second allows since the start, less what was read.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      double const due = std::chrono::duration<double>(Clock::now() - begun).count() * 80 * 1024;
      if (due <= static_cast<double>(got)) continue;
      auto const allowed = std::min(buffer.size(), static_cast<std::size_t>(due - static_cast<double>(got)));
      ssize_t const n = ::read(reader, buffer.data(), allowed);
      if (n > 0) got += static_cast<std::uint64_t>(n);
    }
  });

  SlowPhase out;
  std::uint64_t const before = platform::log_lines_dropped();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> given{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 7; ++i) {
    flood.emplace_back([&] {
      std::uint64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        platform::log_line("Bench", text);
        ++mine;
      }
      given += mine;
    });
  }
  auto const begun = Clock::now();
  while (Clock::now() - begun < length) {
    auto const call = Clock::now();
    platform::log_line("Bench", text);
    auto const took = Clock::now() - call;
    ++out.rare_calls;
    out.rare_inside += took;
    out.rare_longest = std::max(out.rare_longest, took);
    if (took > std::chrono::milliseconds(500)) ++out.rare_long_waits;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  out.length = Clock::now() - begun;
  stop = true;
  for (auto& thread : flood) thread.join();
  out.given = given.load() + static_cast<std::uint64_t>(out.rare_calls);
  // The rest is read at full speed.
  stop_pacing = true;
  pacing.join();
  std::atomic<bool> stop_draining{false};
  std::atomic<std::uint64_t> drained{0};
  auto draining = drain(reader, stop_draining, drained);
  if (!platform::log_flush(std::chrono::seconds(60))) std::exit(4);
  out.dropped = platform::log_lines_dropped() - before;
  stop_draining = true;
  draining.join();
  ::close(reader);
  return out;
}

void print_slow(char const* name, SlowPhase const& phase) {
  auto const seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf("log_line, %s: the rare logger waited over 0.5 s on %ld of %ld calls (longest %.2f s), "
              "%.2f s inside log_line of %.2f s (%.2fx the phase); %llu of %llu lines dropped\n",
              name, phase.rare_long_waits, phase.rare_calls, seconds(phase.rare_longest), seconds(phase.rare_inside),
              seconds(phase.length), seconds(phase.rare_inside) / seconds(phase.length),
              static_cast<unsigned long long>(phase.dropped), static_cast<unsigned long long>(phase.given));
}

}  // namespace

int main(int argc, char** argv) {
  long const lines = argc > 1 ? std::atol(argv[1]) : 200000;
  int const saved = ::dup(STDERR_FILENO);
  std::string const text(200 - 12, 'x');
  std::string const raw = "[Bench] " + text + "\n";

  double baseline = 0;
  double read = 0;
  std::uint64_t read_dropped = 0;
  {
    int const reader = redirect_stderr();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> got{0};
    auto drainer = drain(reader, stop, got);
    baseline = ns_per_line(paced(lines, raw.size(), got, [&] {
                             if (::write(STDERR_FILENO, raw.data(), raw.size()) < 0) std::exit(3);
                           }),
                           lines);
    std::uint64_t const before = platform::log_lines_dropped();
    read = ns_per_line(paced(lines, raw.size(), got, [&] { platform::log_line("Bench", text); }), lines);
    read_dropped = platform::log_lines_dropped() - before;
    stop = true;
    drainer.join();
    ::close(reader);
  }

  double file_baseline = 0;
  double file = 0;
  std::uint64_t file_dropped = 0;
  long file_lines = 0;
  {
    redirect_stderr_to_file();
    auto begun = Clock::now();
    for (long i = 0; i < lines; ++i) {
      if (::write(STDERR_FILENO, raw.data(), raw.size()) < 0) std::exit(3);
    }
    file_baseline = lines_per_second(Clock::now() - begun, lines);
    redirect_stderr_to_file();
    std::uint64_t const before = platform::log_lines_dropped();
    begun = Clock::now();
    for (long i = 0; i < lines; ++i) platform::log_line("Bench", text);
    if (!platform::log_flush(std::chrono::seconds(60))) std::exit(4);
    file = lines_per_second(Clock::now() - begun, lines);
    file_dropped = platform::log_lines_dropped() - before;
    file_lines = lines_in(STDERR_FILENO, raw);
  }

  double stalled = 0;
  std::uint64_t dropped = 0;
  {
    int const reader = redirect_stderr();
    std::uint64_t const before = platform::log_lines_dropped();
    auto const begun = Clock::now();
    for (long i = 0; i < lines; ++i) platform::log_line("Bench", text);
    stalled = ns_per_line(Clock::now() - begun, lines);
    dropped = platform::log_lines_dropped() - before;
    // What is still queued goes to the null device, not to the terminal:
    // descriptor 2 first, then the read end closes, which ends the writer
    // thread's blocked write.
    int const null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDERR_FILENO) != STDERR_FILENO) return 2;
    ::close(null);
    ::close(reader);
    (void)platform::log_flush(std::chrono::seconds(60));
  }

  SlowPhase const steady = slow_reader(Pace::steady, std::chrono::seconds(8), text);
  SlowPhase const tenth = slow_reader(Pace::every_tenth, std::chrono::seconds(8), text);

  ::dup2(saved, STDERR_FILENO);
  std::printf("lines: %ld of %zu bytes\n", lines, raw.size());
  std::printf("baseline write(), read: %.0f ns/line\n", baseline);
  std::printf("log_line, read:         %.0f ns/line (%.2fx baseline), %llu dropped\n", read, read / baseline,
              static_cast<unsigned long long>(read_dropped));
  std::printf("baseline write(), file:  %.0f lines/s\n", file_baseline);
  // Lines given per second, and lines that reached the file per second.
  double const file_kept = file * static_cast<double>(file_lines) / static_cast<double>(lines);
  std::printf("log_line, file:         %.0f lines/s given, %.0f lines/s into the file (%.2fx baseline), "
              "%ld of %ld lines in the file, %llu dropped\n",
              file, file_kept, file_kept / file_baseline, file_lines, lines,
              static_cast<unsigned long long>(file_dropped));
  std::printf("log_line, stalled:      %.0f ns/line (%.2fx baseline), %llu dropped\n", stalled, stalled / baseline,
              static_cast<unsigned long long>(dropped));
  print_slow("read at 80 KiB/s", steady);
  print_slow("read every 100 ms", tenth);
  return 0;
}
