// Benchmark of a diagnostic line's cost to its caller, the path every
// "[CompilerSse]" line and every daemon notice takes: `platform::log_line`
// with standard error on a pipe. Three figures from one run, each the time
// spent inside the calls for the same count of 200-byte lines:
//   baseline: a plain write() of each line to the pipe while a thread reads
//             it, each line read before the next is written (the pipe never
//             fills, so neither call has to wait);
//   read:     log_line, paced the same way;
//   stalled:  log_line while nobody reads the pipe (it fills, the queue
//             fills, then lines are dropped and counted), which must stay
//             as cheap; a plain write() would never return here.
// Prints nanoseconds per line, the ratios to the baseline and the lines
// dropped in each log_line phase.
// Usage: log_lines [lines] (default 200000).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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

  ::dup2(saved, STDERR_FILENO);
  std::printf("lines: %ld of %zu bytes\n", lines, raw.size());
  std::printf("baseline write(), read: %.0f ns/line\n", baseline);
  std::printf("log_line, read:         %.0f ns/line (%.2fx baseline), %llu dropped\n", read, read / baseline,
              static_cast<unsigned long long>(read_dropped));
  std::printf("log_line, stalled:      %.0f ns/line (%.2fx baseline), %llu dropped\n", stalled, stalled / baseline,
              static_cast<unsigned long long>(dropped));
  return 0;
}
