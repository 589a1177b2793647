// The agy ACP driver's event path against bare framing and parsing, in one
// run on one machine. The fake agent program's ACP "flood" switch writes N
// "agent_message_chunk" notifications of about 200 bytes during the prompt
// turn, then the prompt's answer, and ends; three figures, in lines per
// second:
//   fake:  the fake alone, its output into /dev/null (the fake is not the
//          bottleneck when this is well above the others);
//   parse: the same lines cut by `read_native_line` and parsed as JSON only,
//          the least any driver does;
//   path:  the whole ACP session: the line pump, `read_acp_message`'s
//          decoding, the session-update translation and `emit_acp_event`,
//          drained by a consumer that drops every event.
// The ratio path/parse is printed last.
// Usage: acp_turn_bench [N] [folder]   (N defaults to 200000)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/adapter/acp_session.hpp"
#include "agent/adapter/line_reader.hpp"
#include "agent/adapter/process.hpp"
#include "bench_support.hpp"
#include "platform/json.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace adapter = agent::adapter;
namespace protocol = agent::protocol;
using bench::check;
using bench::Clock;
using bench::seconds_since;

int g_fake_input = -1;

//! Ends the fake's input once it has ended.
void reap_fake(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(g_fake_input);
  g_fake_input = -1;
}

std::string const kWrapper = std::string(BACKEND_SOURCE_DIR) + "/tests/fakes/agent_cli/agy";

//! The three requests that make the fake flood, as one block of input.
std::string const kRequests =
    "{\"id\":\"initialize\",\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"clientCapabilities\":{},"
    "\"protocolVersion\":1}}\n"
    "{\"id\":\"session\",\"jsonrpc\":\"2.0\",\"method\":\"session/new\",\"params\":{\"cwd\":\"/tmp\",\"mcpServers\":[]}}\n"
    "{\"id\":\"prompt\",\"jsonrpc\":\"2.0\",\"method\":\"session/prompt\",\"params\":{\"prompt\":[{\"text\":\"go\","
    "\"type\":\"text\"}],\"sessionId\":\"A1\"}}\n";

//! Starts the fake with its requests written (its input stays open: the
//! fake ends by itself after the prompt's answer); its output goes to `out`
//! (a pipe end, or /dev/null).
pid_t start_fake(int out) {
  int input[2];
  check(::pipe(input) == 0, "pipe");
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::dup2(input[0], 0);
    ::dup2(out, 1);
    ::close(input[1]);
    ::execl(kWrapper.c_str(), kWrapper.c_str(), "acp", "--stdio", "--sandbox", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  check(::write(input[1], kRequests.data(), kRequests.size()) == static_cast<ssize_t>(kRequests.size()), "requests");
  g_fake_input = input[1];
  return pid;
}

double fake_alone(std::size_t n) {
  int const null = ::open("/dev/null", O_WRONLY);
  auto const started = Clock::now();
  pid_t const pid = start_fake(null);
  ::close(null);
  reap_fake(pid);
  return static_cast<double>(n) / seconds_since(started);
}

asio::awaitable<double> parse_only(std::size_t n) {
  int output[2];
  check(::pipe(output) == 0, "pipe");
  auto const started = Clock::now();
  pid_t const pid = start_fake(output[1]);
  ::close(output[1]);
  adapter::NativeLineReader reader(asio::posix::stream_descriptor(co_await asio::this_coro::executor, output[0]));
  std::size_t lines = 0;
  for (;;) {
    auto line = co_await adapter::read_native_line(reader);
    if (!line || !*line) break;
    auto parsed = platform::json::parse(**line);
    check(parsed.has_value(), "parse");
    ++lines;
  }
  double const rate = static_cast<double>(lines) / seconds_since(started);
  reap_fake(pid);
  check(lines >= n, "all lines read");
  co_return rate;
}

struct PathResult {
  std::size_t events = 0;
  double rate = 0;
  std::string outcome;
};

asio::awaitable<PathResult> driver_path(fs::path folder) {
  auto executor = co_await asio::this_coro::executor;
  PathResult result;
  auto const started = Clock::now();
  auto child = adapter::spawn_plain_child(executor, kWrapper, folder.string(), {"acp", "--stdio", "--sandbox"});
  check(child.has_value(), "spawn");
  adapter::AcpLaunch launch;
  launch.run_id = "bench";
  launch.handshake.cwd = folder.string();
  auto session = co_await adapter::AcpSession::start(executor, std::move(*child), std::move(launch));
  check(session.has_value(), "start");
  auto submitted = co_await session->submit("go");
  check(submitted.has_value(), "submit");
  for (;;) {
    auto event = co_await session->next_event();
    if (!event) break;
    ++result.events;
    if (event->data.get_if<protocol::NativeTurnFinished>()) break;
  }
  result.rate = static_cast<double>(result.events) / seconds_since(started);
  session->signal_stop();
  auto report = co_await session->close();
  result.outcome = report ? std::string(protocol::run_status_text(report->outcome)) : "actor_failed";
  co_return result;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t const n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  fs::path const root = bench::work_folder(argc - 1, argv + 1, "acp_turn_bench");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("folder: %s, N = %zu delta lines of about 200 bytes\n", root.c_str(), n);

  std::ofstream(root / "scenario.json") << "{\"agy\":{\"acp\":{\"flood\":" << n << ",\"flood_exit\":true}}}";
  ::setenv("FAKE_AGENT_SCENARIO", (root / "scenario.json").c_str(), 1);
  ::setenv("FAKE_AGENT_CLI", (std::string(BACKEND_SOURCE_DIR) + "/tests/fakes/fake_agent_cli.mjs").c_str(), 1);
  ::unsetenv("FAKE_AGENT_LOG");

  double const fake = fake_alone(n);
  std::printf("fake alone into /dev/null: %.0f lines/s\n", fake);

  asio::io_context io;
  double parse = 0;
  asio::co_spawn(io, parse_only(n), [&](std::exception_ptr failure, double rate) {
    check(!failure, "parse only");
    parse = rate;
  });
  io.run();
  std::printf("framing and JSON parse only: %.0f lines/s\n", parse);

  io.restart();
  PathResult path;
  asio::co_spawn(io, driver_path(root), [&](std::exception_ptr failure, PathResult result) {
    check(!failure, "driver path");
    path = std::move(result);
  });
  io.run();
  std::printf("ACP driver path (pump, decode, translate, emit): %.0f events/s over %zu events, outcome %s\n",
              path.rate, path.events, path.outcome.c_str());
  std::printf("path/parse %.2f\n", path.rate / parse);

  std::error_code ec;
  if (argc <= 2) fs::remove_all(root, ec);
  return 0;
}
