// What the driver benches share: a driver's event path against the least any
// reader of the same bytes does, in one run on one machine, with the fake
// program alone as a third figure (it is not the bottleneck when that figure
// is well above the others). A bench names its three parts; the harness runs
// them in order on one io_context, prints each figure and the ratio
// path/parse last. For the programs that speak JSON lines on their standard
// output it also gives the fake's start and the framing-and-parse baseline.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/adapter/common/line_reader.hpp"
#include "agent/protocol/event.hpp"
#include "agent/protocol/run_event.hpp"
#include "bench_support.hpp"
#include "platform/json.hpp"

namespace bench {

//! What the driver path gave: the events taken and their rate, and how the
//! session ended.
struct PathResult {
  std::size_t events = 0;
  double rate = 0;
  std::string outcome;
};

struct TurnBench {
  //! The program's name, its folder prefix and what one item is.
  std::string name;
  std::string items;
  std::size_t default_n = 200000;
  //! The fake's scenario for N items.
  std::function<std::string(std::size_t n)> scenario;
  //! Items per second of the fake alone, of the baseline and of the path.
  std::function<double(std::size_t n)> fake_alone;
  std::function<boost::asio::awaitable<double>(std::size_t n)> parse_only;
  std::function<boost::asio::awaitable<PathResult>(std::filesystem::path folder)> driver_path;
  std::string fake_label = "fake alone into /dev/null";
  std::string parse_label = "framing and JSON parse only";
  std::string path_label;
};

//! A started JSON-lines session's turn: submits "go", takes events until the
//! turn's end (the rate counted from `started`), then stops and closes it.
template <class Session>
boost::asio::awaitable<PathResult> drive_line_turn(Session& session, Clock::time_point started) {
  PathResult result;
  std::string prompt = "go";
  auto submitted = co_await session.submit(std::move(prompt));
  check(submitted.has_value(), "submit");
  for (;;) {
    auto event = co_await session.next_event();
    if (!event) break;
    ++result.events;
    if (event->data.template get_if<agent::protocol::NativeTurnFinished>()) break;
  }
  result.rate = static_cast<double>(result.events) / seconds_since(started);
  session.signal_stop();
  auto report = co_await session.close();
  result.outcome = report ? std::string(agent::protocol::run_status_text(report->outcome)) : "actor_failed";
  co_return result;
}

//! Usage: <bench> [N] [folder]. Returns the exit code.
inline int run_turn_bench(int argc, char** argv, TurnBench const& bench) {
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t const n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : bench.default_n;
  std::filesystem::path const root = work_folder(argc - 1, argv + 1, (bench.name + "_bench").c_str());
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("folder: %s, N = %zu %s\n", root.c_str(), n, bench.items.c_str());

  std::ofstream(root / "scenario.json") << bench.scenario(n);
  ::setenv("FAKE_AGENT_SCENARIO", (root / "scenario.json").c_str(), 1);
  ::setenv("FAKE_AGENT_CLI", (std::string(BACKEND_SOURCE_DIR) + "/tests/fakes/fake_agent_cli.mjs").c_str(), 1);
  ::unsetenv("FAKE_AGENT_LOG");

  double const fake = bench.fake_alone(n);
  std::printf("%s: %.0f items/s\n", bench.fake_label.c_str(), fake);

  boost::asio::io_context io;
  double parse = 0;
  boost::asio::co_spawn(io, bench.parse_only(n), [&](std::exception_ptr failure, double rate) {
    check(!failure, "parse only");
    parse = rate;
  });
  io.run();
  std::printf("%s: %.0f items/s\n", bench.parse_label.c_str(), parse);

  io.restart();
  PathResult path;
  boost::asio::co_spawn(io, bench.driver_path(root), [&](std::exception_ptr failure, PathResult result) {
    check(!failure, "driver path");
    path = std::move(result);
  });
  io.run();
  std::printf("%s: %.0f events/s over %zu events, outcome %s\n", bench.path_label.c_str(), path.rate, path.events,
              path.outcome.c_str());
  std::printf("path/parse %.2f\n", path.rate / parse);

  std::error_code ec;
  if (argc <= 2) std::filesystem::remove_all(root, ec);
  return 0;
}

// ---- programs that print JSON lines ------------------------------------------------------

//! A fake started with its requests written on its input, which is closed
//! at once or (`keep_input`) once the fake has ended.
struct LineFake {
  std::string wrapper;
  std::vector<std::string> args;
  std::string requests;
  bool keep_input = false;
};

struct StartedFake {
  pid_t pid = -1;
  int input = -1;
};

//! Starts the fake with its output on `out` (a pipe end, or /dev/null).
inline StartedFake start_line_fake(LineFake const& fake, int out) {
  int input[2];
  check(::pipe(input) == 0, "pipe");
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::dup2(input[0], 0);
    ::dup2(out, 1);
    ::close(input[1]);
    std::vector<char*> argv{const_cast<char*>(fake.wrapper.c_str())};
    for (auto const& arg : fake.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(fake.wrapper.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(input[0]);
  check(::write(input[1], fake.requests.data(), fake.requests.size()) == static_cast<ssize_t>(fake.requests.size()),
        "requests");
  StartedFake started{pid, input[1]};
  if (!fake.keep_input) {
    ::close(started.input);
    started.input = -1;
  }
  return started;
}

//! Waits for the fake's end, then closes its input.
inline void end_line_fake(StartedFake& fake) {
  int status = 0;
  ::waitpid(fake.pid, &status, 0);
  if (fake.input >= 0) ::close(fake.input);
  fake.input = -1;
}

//! Lines per second of the fake writing into /dev/null.
inline double line_fake_alone(LineFake const& fake, std::size_t n) {
  int const null = ::open("/dev/null", O_WRONLY);
  auto const started = Clock::now();
  auto running = start_line_fake(fake, null);
  ::close(null);
  end_line_fake(running);
  return static_cast<double>(n) / seconds_since(started);
}

//! Lines per second cut by the native line reader and parsed as JSON only.
inline boost::asio::awaitable<double> line_parse_only(LineFake fake, std::size_t n) {
  int output[2];
  check(::pipe(output) == 0, "pipe");
  auto const started = Clock::now();
  auto running = start_line_fake(fake, output[1]);
  ::close(output[1]);
  agent::adapter::NativeLineReader reader(
      boost::asio::posix::stream_descriptor(co_await boost::asio::this_coro::executor, output[0]));
  std::size_t lines = 0;
  for (;;) {
    auto line = co_await agent::adapter::read_native_line(reader);
    if (!line || !*line) break;
    auto parsed = platform::json::parse(**line);
    check(parsed.has_value(), "parse");
    ++lines;
  }
  double const rate = static_cast<double>(lines) / seconds_since(started);
  end_line_fake(running);
  check(lines >= n, "all lines read");
  co_return rate;
}

}  // namespace bench
