// Benchmark of the native output framing, the hot path of every provider
// driver: a child process writes GiB-scale output of 200-byte JSON lines into
// a pipe and this process cuts it into frames through `read_native_line`.
// The baseline, measured in the same run over the same child output, is a
// plain read() loop with memchr that copies each line once into a
// std::string. Prints both throughputs and their ratio.
// Usage: native_lines [mebibytes] (default 1024).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/adapter/common/line_reader.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLine = 200;

//! Forks a writer of `total` bytes of 200-byte lines; gives the read end.
int start_writer(std::size_t total, pid_t& pid) {
  int ends[2];
  if (::pipe(ends) != 0) std::exit(2);
  pid = ::fork();
  if (pid < 0) std::exit(2);
  if (pid == 0) {
    ::close(ends[0]);
    std::string block;
    std::string line = "{\"type\":\"stream_event\",\"event\":{\"delta\":{\"text\":\"";
    line.append(kLine - line.size() - 5, 'x');
    line += "\"}}}\n";
    if (line.size() != kLine) std::_Exit(3);
    while (block.size() < (1u << 20)) block += line;
    std::size_t written = 0;
    while (written < total) {
      std::size_t const want = std::min(block.size(), total - written);
      ssize_t const n = ::write(ends[1], block.data(), want);
      if (n <= 0) std::_Exit(4);
      written += static_cast<std::size_t>(n);
    }
    std::_Exit(0);
  }
  ::close(ends[1]);
  return ends[0];
}

void reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
}

struct Figures {
  double seconds = 0;
  std::size_t bytes = 0;
  std::size_t lines = 0;
};

Figures run_baseline(std::size_t total) {
  pid_t pid = 0;
  int fd = start_writer(total, pid);
  Figures figures;
  auto const start = Clock::now();
  static char buffer[8192];
  std::string partial;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    char const* at = buffer;
    char const* end = buffer + n;
    while (at < end) {
      auto const* newline = static_cast<char const*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
      if (newline == nullptr) {
        partial.append(at, end);
        break;
      }
      std::string line;
      if (partial.empty()) {
        line.assign(at, newline + 1);
      } else {
        partial.append(at, newline + 1);
        line = std::move(partial);
        partial = std::string();
      }
      figures.bytes += line.size();
      ++figures.lines;
      at = newline + 1;
    }
  }
  if (!partial.empty()) {
    // The last line of the stream, without its line feed, as the framer gives it.
    figures.bytes += partial.size();
    ++figures.lines;
  }
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  reap(pid);
  return figures;
}

asio::awaitable<void> read_all(agent::adapter::NativeLineReader& reader, Figures& figures) {
  for (;;) {
    auto frame = co_await agent::adapter::read_native_line(reader);
    if (!frame || !*frame) co_return;
    figures.bytes += (*frame)->size();
    ++figures.lines;
  }
}

Figures run_native(std::size_t total) {
  pid_t pid = 0;
  int fd = start_writer(total, pid);
  Figures figures;
  asio::io_context io(1);
  agent::adapter::NativeLineReader reader(asio::posix::stream_descriptor(io, fd));
  auto const start = Clock::now();
  asio::co_spawn(io, read_all(reader, figures), asio::detached);
  io.run();
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  reap(pid);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::size_t const total = mebibytes << 20;
  auto const baseline = run_baseline(total);
  auto const native = run_native(total);
  double const base_rate = static_cast<double>(baseline.bytes) / (1 << 20) / baseline.seconds;
  double const native_rate = static_cast<double>(native.bytes) / (1 << 20) / native.seconds;
  std::printf("native_lines: %zu MiB of %zu-byte lines\n", mebibytes, kLine);
  std::printf("baseline read+memchr: %zu lines, %.3f s, %.1f MiB/s\n", baseline.lines, baseline.seconds, base_rate);
  std::printf("read_native_line:     %zu lines, %.3f s, %.1f MiB/s\n", native.lines, native.seconds, native_rate);
  std::printf("ratio (native / baseline): %.2f\n", native_rate / base_rate);
  return native.lines == baseline.lines ? 0 : 1;
}
