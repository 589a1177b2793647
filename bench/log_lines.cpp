// Benchmark of a diagnostic line's cost to its caller, the path every
// "[CompilerSse]" line and every daemon notice takes: `platform::log_line`
// with standard error on a pipe. Three figures from one run, each over the
// same count of 200-byte lines:
//   baseline: a plain write() of each line to the pipe, a thread draining it;
//   read:     log_line, the pipe drained the same way;
//   stalled:  log_line while nobody reads the pipe (it fills, the queue fills,
//             then lines are dropped and counted), which must stay cheap.
// Prints nanoseconds per line and the ratios to the baseline.
// Usage: log_lines [lines] (default 200000).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

//! Reads `fd` until `stop` is set and the pipe is empty.
std::thread drain(int fd, std::atomic<bool>& stop) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return std::thread([fd, &stop] {
    char buffer[65536];
    for (;;) {
      ssize_t const n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) continue;
      if (stop.load()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
}

double ns_per_line(Clock::duration took, long lines) {
  return std::chrono::duration<double, std::nano>(took).count() / static_cast<double>(lines);
}

}  // namespace

int main(int argc, char** argv) {
  long const lines = argc > 1 ? std::atol(argv[1]) : 200000;
  int const saved = ::dup(STDERR_FILENO);
  std::string const text(200 - 12, 'x');
  std::string const raw = "[Bench] " + text + "\n";

  double baseline = 0;
  double read = 0;
  {
    int const reader = redirect_stderr();
    std::atomic<bool> stop{false};
    auto drainer = drain(reader, stop);
    auto begun = Clock::now();
    for (long i = 0; i < lines; ++i) {
      if (::write(STDERR_FILENO, raw.data(), raw.size()) < 0) return 3;
    }
    baseline = ns_per_line(Clock::now() - begun, lines);
    begun = Clock::now();
    for (long i = 0; i < lines; ++i) platform::log_line("Bench", text);
    (void)platform::log_flush(std::chrono::seconds(60));
    read = ns_per_line(Clock::now() - begun, lines);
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
    // Lets the writer thread out of its blocked write.
    ::close(reader);
  }

  ::dup2(saved, STDERR_FILENO);
  std::printf("lines: %ld of %zu bytes\n", lines, raw.size());
  std::printf("baseline write(): %.0f ns/line\n", baseline);
  std::printf("log_line, read:    %.0f ns/line (%.2fx baseline)\n", read, read / baseline);
  std::printf("log_line, stalled: %.0f ns/line (%.2fx baseline), %llu dropped\n", stalled, stalled / baseline,
              static_cast<unsigned long long>(dropped));
  return 0;
}
