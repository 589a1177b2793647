// Request round trips through siteward's USB helper client: the real
// `cablekeep` (argument 1, default build/bin/cablekeep) started by
// `UsbHelperClient`, N = 20000 "location" requests with deviceId "1" (answered
// "null" without USB), once with 1 request in flight and once with 32. The
// baseline, in the same run, with the same frame bytes and concurrency: a raw
// pipe echo between two processes (this program started again with --echo,
// which reads a request frame and writes a response frame of the same size as
// the helper's answer). Each case runs 5 times; one JSON line per case gives
// the medians of requests/s and of p50 and p99 latency, the baseline's, and
// the ratio. A third figure, for where the time goes: the same raw blocking
// loop against the helper itself (its three thread hand-offs, no client).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "usb_core/frame.hpp"
#include "workspace/host/remote_debug/transports/usb_helper_client.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace rd = workspace::host::remote_debug;
using bench::Clock;

constexpr int kRequests = 20000;
constexpr int kRuns = 5;

struct Figures {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

Figures figures_of(std::vector<double> latencies_us, double seconds) {
  std::sort(latencies_us.begin(), latencies_us.end());
  auto at = [&](double q) { return latencies_us[static_cast<std::size_t>(q * static_cast<double>(latencies_us.size() - 1))]; };
  return {static_cast<double>(latencies_us.size()) / seconds, at(0.5), at(0.99)};
}

Figures median_of(std::vector<Figures> runs) {
  auto median = [&](auto field) {
    std::vector<double> values;
    for (auto const& r : runs) values.push_back(r.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  return {median(&Figures::per_second), median(&Figures::p50_us), median(&Figures::p99_us)};
}

std::string request_frame(std::uint64_t id) {
  usb_core::Request request{id, usb_core::HelperOperation::location, std::nullopt, std::string("1"), std::nullopt};
  auto frame = usb_core::encode_request_frame(request);
  bench::check(frame.has_value(), "encode request");
  return *frame;
}

std::string response_frame(std::uint64_t id) {
  std::string header = R"({"type":"response","id":)" + std::to_string(id) + R"(,"result":"null"})";
  auto prefix = usb_core::encode_prefix(static_cast<std::uint32_t>(header.size()), 0);
  return std::string(reinterpret_cast<char const*>(prefix.data()), prefix.size()) + header;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    bench::check(n > 0, "write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

//! One frame: its header text (bodies are not used here).
bool read_frame(int fd, std::string& header) {
  std::array<char, 16> prefix{};
  if (!read_exact(fd, prefix.data(), prefix.size())) return false;
  auto be32 = [&](int at) {
    return (std::uint32_t(std::uint8_t(prefix[at])) << 24) | (std::uint32_t(std::uint8_t(prefix[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(prefix[at + 2])) << 8) | std::uint32_t(std::uint8_t(prefix[at + 3]));
  };
  header.resize(be32(8));
  std::string body(be32(12), '\0');
  return read_exact(fd, header.data(), header.size()) && read_exact(fd, body.data(), body.size());
}

std::uint64_t id_of(std::string const& header) {
  auto at = header.find("\"id\":");
  return at == std::string::npos ? 0 : std::strtoull(header.c_str() + at + 5, nullptr, 10);
}

//! The echo peer: answers every request frame as the helper answers "location".
int echo_main() {
  std::string header;
  while (read_frame(STDIN_FILENO, header)) write_all(STDOUT_FILENO, response_frame(id_of(header)));
  return 0;
}

//! Raw blocking pipes to `program` (this program's echo, or the helper itself
//! when `helper`, whose ready frame is read first).
Figures run_raw(char const* program, bool helper, int in_flight) {
  int to_child[2];
  int from_child[2];
  bench::check(::pipe(to_child) == 0 && ::pipe(from_child) == 0, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  char const* argv[] = {program, helper ? nullptr : "--echo", nullptr};
  pid_t pid = 0;
  bench::check(posix_spawn(&pid, program, &actions, nullptr, const_cast<char**>(argv), environ) == 0, "spawn peer");
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::string ready;
  if (helper) bench::check(read_frame(from_child[0], ready), "helper ready");
  std::map<std::uint64_t, Clock::time_point> sent;
  std::vector<double> latencies;
  latencies.reserve(kRequests);
  std::uint64_t next = 1;
  auto const started = Clock::now();
  auto send = [&] {
    sent[next] = Clock::now();
    write_all(to_child[1], request_frame(next));
    ++next;
  };
  for (int i = 0; i < in_flight && next <= kRequests; ++i) send();
  std::string header;
  while (latencies.size() < static_cast<std::size_t>(kRequests)) {
    bench::check(read_frame(from_child[0], header), "echo answer");
    auto id = id_of(header);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[id]).count());
    sent.erase(id);
    if (next <= kRequests) send();
  }
  double const seconds = bench::seconds_since(started);
  ::close(to_child[1]);
  ::close(from_child[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return figures_of(std::move(latencies), seconds);
}

struct ClientRun {
  std::shared_ptr<rd::HelperConnection> connection;
  int issued = 0;
  std::vector<double> latencies;
  int failures = 0;
};

asio::awaitable<void> client_worker(std::shared_ptr<ClientRun> run) {
  while (run->issued < kRequests) {
    ++run->issued;
    auto const start = Clock::now();
    auto answer = co_await rd::request(run->connection, usb_core::HelperOperation::location, std::nullopt,
                                       std::string("1"), std::nullopt, std::string());
    if (!answer) ++run->failures;
    run->latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

Figures run_client(asio::io_context& io, std::shared_ptr<rd::HelperConnection> connection, int in_flight) {
  auto run = std::make_shared<ClientRun>();
  run->connection = std::move(connection);
  run->latencies.reserve(kRequests);
  auto const started = Clock::now();
  for (int i = 0; i < in_flight; ++i) asio::co_spawn(io, client_worker(run), asio::detached);
  io.restart();
  while (run->latencies.size() < static_cast<std::size_t>(kRequests)) io.run_one();
  double const seconds = bench::seconds_since(started);
  bench::check(run->failures == 0, "every request answered");
  return figures_of(std::move(run->latencies), seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--echo") return echo_main();
  std::string helper = argc > 1 ? argv[1] : "build/bin/cablekeep";
  if (!helper.starts_with("/")) {
    char cwd[4096];
    bench::check(::getcwd(cwd, sizeof cwd) != nullptr, "getcwd");
    helper = std::string(cwd) + "/" + helper;
  }
  asio::io_context io;
  auto client = std::make_shared<rd::UsbHelperClient>(io.get_executor());
  std::shared_ptr<rd::ActiveHelper> active;
  asio::co_spawn(io, client->ensure_started(helper, {}),
                 [&](std::exception_ptr, platform::Result<std::shared_ptr<rd::ActiveHelper>> started) {
                   if (started) active = *started;
                   else std::fprintf(stderr, "start failed: %s\n", started.error().code.c_str());
                 });
  while (!active && io.run_one() > 0) {
  }
  bench::check(active != nullptr, "helper started");
  for (int in_flight : {1, 32}) {
    std::vector<Figures> client_runs;
    std::vector<Figures> echo_runs;
    std::vector<Figures> raw_helper_runs;
    for (int run = 0; run < kRuns; ++run) {
      client_runs.push_back(run_client(io, active->connection, in_flight));
      echo_runs.push_back(run_raw(argv[0], false, in_flight));
      raw_helper_runs.push_back(run_raw(helper.c_str(), true, in_flight));
    }
    auto c = median_of(client_runs);
    auto e = median_of(echo_runs);
    auto h = median_of(raw_helper_runs);
    std::printf(
        "{\"case\":\"location\",\"inFlight\":%d,\"requests\":%d,\"runs\":%d,\"requestsPerSecond\":%.0f,\"p50Us\":%.1f,"
        "\"p99Us\":%.1f,\"baselineRequestsPerSecond\":%.0f,\"baselineP50Us\":%.1f,\"baselineP99Us\":%.1f,"
        "\"ratio\":%.3f,\"rawHelperRequestsPerSecond\":%.0f,\"rawHelperP50Us\":%.1f,\"clientOverRawHelper\":%.3f}\n",
        in_flight, kRequests, kRuns, c.per_second, c.p50_us, c.p99_us, e.per_second, e.p50_us, e.p99_us,
        c.per_second / e.per_second, h.per_second, h.p50_us, c.per_second / h.per_second);
    std::fflush(stdout);
  }
  asio::co_spawn(io, client->shutdown(), asio::detached);
  io.restart();
  io.run();
  return 0;
}
