// Fan-out of one workspace's events to its subscribed owner streams over
// loopback, against the platform SSE layer's raw rate in the same run: N
// streams of one project (N = 1, 64, 512), each read in this program, receive
// events of about 300 bytes published through the engine; the raw case writes
// the same frames with `EventSender` straight to as many connections (no log,
// no subscription). Events go out in batches well inside the log's window, so
// no stream falls behind. Also prints the memory held per idle subscribed
// stream (both ends of the loopback connection counted, so an upper bound).
//
// Usage: workspace_fanout [events]   (default 20000, fewer for larger N)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_support.hpp"
#include "stream_reader.hpp"
#include "platform/net/router.hpp"
#include "platform/net/server.hpp"
#include "platform/net/sse.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/clients/desktop_clients.hpp"
#include "workspace/host/streams/event_stream_route.hpp"

namespace asio = boost::asio;
namespace net = platform::net;
namespace core = workspace::core;
namespace host = workspace::host;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

constexpr std::size_t kBatch = 64;

//! About 300 bytes once framed.
std::string body() { return R"({"text":")" + std::string(150, 'x') + R"("})"; }

std::string next_checkout() { return "bench-checkout"; }

asio::awaitable<core::WorkspaceAccess> take(std::shared_ptr<core::WorkspaceRegistry> registry) {
  co_return co_await registry->workspace_for_project("p1");
}

core::WorkspaceAccess access_now(asio::io_context& io, std::shared_ptr<core::WorkspaceRegistry> const& registry) {
  std::optional<core::WorkspaceAccess> out;
  asio::co_spawn(io, take(registry), [&](std::exception_ptr, core::WorkspaceAccess a) { out.emplace(std::move(a)); });
  while (!out) io.run_one();
  // Running out of work stops the context; later runs must start it again.
  io.restart();
  return std::move(*out);
}

asio::awaitable<void> subscribe_then_forward(std::shared_ptr<core::WorkspaceState> state,
                                             std::shared_ptr<host::DesktopClient> client, net::EventSender sender,
                                             std::uint64_t position) {
  auto entry = std::make_shared<host::WorkspaceStreamEntry>();
  bool const subscribed = co_await host::subscribe_workspace_stream(client, "p1", entry);
  bench::check(subscribed, "subscribe");
  co_await host::forward_workspace_events([] { return false; }, state, client, entry, std::move(sender), "p1",
                                          position);
}

struct Setup {
  asio::io_context io;
  fs::path dir;
  std::shared_ptr<core::WorkspaceRegistry> registry;
  std::shared_ptr<core::WorkspaceState> state;
  std::uint64_t seq = 0;
  std::vector<std::shared_ptr<host::DesktopClient>> clients;
  std::vector<net::EventSender> senders;
  std::vector<std::shared_ptr<net::EventStreamChannel>> channels;
  std::vector<std::shared_ptr<bench::FrameCount>> readers;
  std::optional<std::shared_ptr<net::HttpServer>> server;
};

//! Starts N streams: `logged` through subscriptions and the forwarder, raw
//! ones with a bare `EventSender` kept here.
void start(Setup& s, std::size_t n, bool logged) {
  s.dir = fs::temp_directory_path() / ("workspace_fanout_" + std::to_string(::getpid()));
  fs::create_directories(s.dir / "p1");
  s.registry = core::WorkspaceRegistry::create(*core::Engine::create("bench", {{"p1", "P1", (s.dir / "p1").string()}}));
  {
    auto access = access_now(s.io, s.registry);
    auto opened = core::ensure_project_workspace(access, next_checkout);
    bench::check(opened.has_value(), "open");
    s.seq = opened->seq;
    s.state = access.state();
  }
  auto router = std::make_shared<net::Router>();
  router->get("/events", [&s, logged](net::Request&) -> asio::awaitable<net::Response> {
    auto stream = net::event_stream_response({});
    s.channels.push_back(std::get<net::EventStreamBody>(stream.response.body).channel);
    if (logged) {
      host::ClientRegistration r;
      r.client_token = "bench-owner-token-" + std::to_string(s.clients.size());
      r.generation = 1;
      auto client = std::make_shared<host::DesktopClient>(r);
      s.clients.push_back(client);
      asio::co_spawn(s.io, subscribe_then_forward(s.state, client, std::move(stream.sender), s.seq), asio::detached);
    } else {
      s.senders.push_back(std::move(stream.sender));
    }
    co_return std::move(stream.response);
  });
  net::ServerOptions options;
  options.max_connections = n + 16;
  auto server = net::HttpServer::start(s.io.get_executor(), router, options);
  bench::check(server.has_value(), "server");
  s.server = std::move(*server);
  for (std::size_t i = 0; i < n; ++i) {
    s.readers.push_back(std::make_shared<bench::FrameCount>());
    asio::co_spawn(s.io, bench::read_frames((*s.server)->local_endpoint(), "GET /events?i=" + std::to_string(i) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n",
                                       s.readers.back()), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (std::exception const& error) {
        std::fprintf(stderr, "reader: %s\n", error.what());
      }
    });
  }
  while (s.channels.size() < n) s.io.run_one();
  s.io.poll();
}

void finish(Setup& s) {
  for (auto const& client : s.clients) client->shut();
  s.senders.clear();
  asio::co_spawn(s.io, (*s.server)->stop(), asio::detached);
  s.io.run_for(std::chrono::seconds(2));
  fs::remove_all(s.dir);
}

//! Events per second delivered, summed over the streams.
double run(std::size_t n, std::size_t events, bool logged) {
  Setup s;
  start(s, n, logged);
  auto const text = body();
  auto const started = bench::Clock::now();
  std::size_t published = 0;
  while (published < events) {
    std::size_t const batch = std::min(kBatch, events - published);
    if (logged) {
      auto access = access_now(s.io, s.registry);
      for (std::size_t i = 0; i < batch; ++i) {
        bench::check(access.engine().publish_runtime_event("p1", "bench.event", text).has_value(), "publish");
      }
    } else {
      for (std::size_t i = 0; i < batch; ++i) {
        ++s.seq;
        // The same frame the stream writes, formatted once per event.
        std::string data = R"({"instanceId":"bench","projectId":"p1","seq":)" + std::to_string(s.seq) +
                           R"(,"type":"bench.event","payload":)" + text + "}";
        auto frame = net::format_sse_event({.event = "bench.event", .id = std::to_string(s.seq), .data = data, .retry = {}});
        for (auto& sender : s.senders) bench::check(sender.send_frame(frame), "send");
      }
    }
    published += batch;
    while (bench::total_frames(s.readers) < published * n) s.io.run_one();
  }
  double const seconds = bench::seconds_since(started);
  double const rate = static_cast<double>(bench::total_frames(s.readers)) / seconds;
  finish(s);
  return rate;
}

double idle_bytes_per_stream(std::size_t n) {
  Setup s;
  long const before = bench::rss_kib();
  start(s, n, true);
  long const after = bench::rss_kib();
  finish(s);
  return static_cast<double>(after - before) * 1024.0 / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t const events = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("workspace fan-out, ~300-byte events, batches of %zu\n", kBatch);
  // Measured first, before the rate runs leave freed pages resident.
  double const idle = idle_bytes_per_stream(500);
  for (std::size_t n : {std::size_t{1}, std::size_t{64}, std::size_t{512}}) {
    std::size_t const each = std::max<std::size_t>(kBatch, events / n * (n == 1 ? 1 : 8));
    double const raw = run(n, each, false);
    double const logged = run(n, each, true);
    std::printf("N=%-3zu events=%-6zu raw EventSender: %10.0f events/s   event log + streams: %10.0f events/s   ratio %.2f\n",
                n, each, raw, logged, logged / raw);
  }
  std::printf("idle subscribed stream: %.0f bytes resident each (both ends, 500 streams)\n", idle);
  return 0;
}
