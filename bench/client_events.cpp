// Client events to open event streams over loopback, against the platform
// SSE layer's raw rate in the same run: N owner clients of one registry, each
// reading its GET stream in this program, receive events of about 200 bytes
// pushed with `push_client_event`; the raw case writes the same frames with
// `EventSender` to the same number of connections. Also prints the memory
// held per idle client with an open stream (both ends of the loopback
// connection counted, so an upper bound).
//
// Usage: client_events [events per client]   (default 20000)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "stream_reader.hpp"
#include "platform/net/router.hpp"
#include "platform/net/server.hpp"
#include "platform/net/sse.hpp"
#include "workspace/host/clients/desktop_clients.hpp"

namespace asio = boost::asio;
namespace net = platform::net;
namespace json = boost::json;
using asio::ip::tcp;
using workspace::host::ClientRegistration;
using workspace::host::ClientRole;
using workspace::host::DesktopClients;

namespace {

std::string token_of(std::size_t i) { return "bench-client-token-" + std::to_string(i); }

//! One window opening its stream.
std::string stream_head(std::string const& token) {
  return "GET /events HTTP/1.1\r\nhost: 127.0.0.1\r\nx-workspace-client: " + token + "\r\n\r\n";
}

json::value payload() {
  // About 200 bytes once framed.
  return json::object{{"seq", 1}, {"text", std::string(120, 'x')}};
}

struct Run {
  double seconds = 0;
  std::size_t delivered = 0;
};

//! Pushes `per_client` events to each client through the registry, holding
//! back while a client's queue is deep (the push would drop on overflow).
Run run_registry(std::size_t clients_n, std::size_t per_client) {
  asio::io_context io;
  DesktopClients clients;
  for (std::size_t i = 0; i < clients_n; ++i) {
    ClientRegistration r{token_of(i), "bench", static_cast<std::uint32_t>(i + 1), 1, ClientRole::owner, 1, {}, {}};
    bool done = false;
    asio::co_spawn(io, clients.register_client(r), [&](std::exception_ptr, auto result) { done = result.has_value(); });
    io.run();
    io.restart();
    bench::check(done, "register");
  }
  auto router = std::make_shared<net::Router>();
  router->get("/events", [&clients, &io](net::Request& request) -> asio::awaitable<net::Response> {
    auto token = request.headers().find("x-workspace-client").value_or("");
    auto opened = clients.open_event_stream(io.get_executor(), token, {});
    co_return opened ? std::move(*opened) : net::Response::text(403, "no");
  });
  auto server = net::HttpServer::start(io.get_executor(), router);
  bench::check(server.has_value(), "server");
  std::vector<std::shared_ptr<bench::FrameCount>> readers;
  for (std::size_t i = 0; i < clients_n; ++i) {
    readers.push_back(std::make_shared<bench::FrameCount>());
    asio::co_spawn(io, bench::read_frames((*server)->local_endpoint(), stream_head(token_of(i)), readers.back()), asio::detached);
  }
  while (true) {
    io.run_one();
    std::size_t attached = 0;
    for (std::size_t i = 0; i < clients_n; ++i) attached += clients.resolve_client(token_of(i))->stream_attached;
    if (attached == clients_n) break;
  }
  auto const data = payload();
  std::vector<std::size_t> sent(clients_n, 0);
  auto const start = bench::Clock::now();
  std::size_t const want = clients_n * per_client;
  while (bench::total_frames(readers) < want) {
    bool pushed = false;
    for (std::size_t i = 0; i < clients_n; ++i) {
      auto client = clients.resolve_client(token_of(i));
      while (sent[i] < per_client && client->queue.size() < 128) {
        pushed = true;
        bench::check(clients.push_client_event(token_of(i), "view", "v1", "bench.event", data).has_value(), "push");
        ++sent[i];
      }
    }
    io.poll();
    // Nothing to push: let the streams write (never block: the producer
    // itself is not an asio task).
    if (!pushed) io.run_one_for(std::chrono::milliseconds(1));
  }
  Run out{bench::seconds_since(start), bench::total_frames(readers)};
  clients.close_all();
  asio::co_spawn(io, (*server)->stop(), asio::detached);
  io.run_for(std::chrono::seconds(2));
  return out;
}

//! The same frames written straight to `EventSender`s.
Run run_raw(std::size_t clients_n, std::size_t per_client) {
  asio::io_context io;
  std::vector<net::EventSender> senders;
  std::vector<std::shared_ptr<net::EventStreamChannel>> channels;
  auto router = std::make_shared<net::Router>();
  router->get("/events", [&](net::Request&) -> asio::awaitable<net::Response> {
    auto stream = net::event_stream_response({});
    channels.push_back(std::get<net::EventStreamBody>(stream.response.body).channel);
    senders.push_back(std::move(stream.sender));
    co_return std::move(stream.response);
  });
  auto server = net::HttpServer::start(io.get_executor(), router);
  bench::check(server.has_value(), "server");
  std::vector<std::shared_ptr<bench::FrameCount>> readers;
  for (std::size_t i = 0; i < clients_n; ++i) {
    readers.push_back(std::make_shared<bench::FrameCount>());
    asio::co_spawn(io, bench::read_frames((*server)->local_endpoint(), stream_head(token_of(i)), readers.back()), asio::detached);
  }
  while (senders.size() < clients_n) io.run_one();
  auto const text = workspace::host::serialize_client_event({"view", "v1", "bench.event", payload()});
  std::vector<std::size_t> sent(clients_n, 0);
  auto const start = bench::Clock::now();
  std::size_t const want = clients_n * per_client;
  while (bench::total_frames(readers) < want) {
    bool pushed = false;
    for (std::size_t i = 0; i < clients_n; ++i) {
      while (sent[i] < per_client && channels[i]->unwritten() < 128) {
        pushed = true;
        // Formatted per event, as the registry's stream does.
        auto frame = net::format_sse_event({.event = "view", .id = {}, .data = text, .retry = {}});
        bench::check(senders[i].send_frame(std::move(frame)), "send");
        ++sent[i];
      }
    }
    io.poll();
    // Nothing to push: let the streams write (never block: the producer
    // itself is not an asio task).
    if (!pushed) io.run_one_for(std::chrono::milliseconds(1));
  }
  Run out{bench::seconds_since(start), bench::total_frames(readers)};
  senders.clear();
  asio::co_spawn(io, (*server)->stop(), asio::detached);
  io.run_for(std::chrono::seconds(2));
  return out;
}

//! Resident memory per idle client with an open stream.
double idle_bytes_per_client(std::size_t clients_n) {
  asio::io_context io;
  DesktopClients clients;
  auto router = std::make_shared<net::Router>();
  router->get("/events", [&clients, &io](net::Request& request) -> asio::awaitable<net::Response> {
    auto token = request.headers().find("x-workspace-client").value_or("");
    auto opened = clients.open_event_stream(io.get_executor(), token, {});
    co_return opened ? std::move(*opened) : net::Response::text(403, "no");
  });
  net::ServerOptions options;
  options.max_connections = clients_n + 16;
  auto server = net::HttpServer::start(io.get_executor(), router, options);
  bench::check(server.has_value(), "server");
  io.poll();
  long const before = bench::rss_kib();
  std::vector<std::shared_ptr<bench::FrameCount>> readers;
  for (std::size_t i = 0; i < clients_n; ++i) {
    ClientRegistration r{token_of(i), "bench", static_cast<std::uint32_t>(i + 1), 1, ClientRole::owner, 1, {}, {}};
    asio::co_spawn(io, clients.register_client(r), asio::detached);
    readers.push_back(std::make_shared<bench::FrameCount>());
    asio::co_spawn(io, bench::read_frames((*server)->local_endpoint(), stream_head(token_of(i)), readers.back()), asio::detached);
  }
  for (;;) {
    io.run_one();
    std::size_t attached = 0;
    for (std::size_t i = 0; i < clients_n; ++i) {
      auto client = clients.resolve_client(token_of(i));
      attached += client && client->stream_attached;
    }
    if (attached == clients_n) break;
  }
  io.poll();
  long const after = bench::rss_kib();
  clients.close_all();
  asio::co_spawn(io, (*server)->stop(), asio::detached);
  io.run_for(std::chrono::seconds(2));
  return static_cast<double>(after - before) * 1024.0 / static_cast<double>(clients_n);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t const per_client = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("client events, ~200-byte events, %zu per client\n", per_client);
  for (std::size_t n : {std::size_t{1}, std::size_t{64}}) {
    std::size_t const each = n == 1 ? per_client : per_client / 8;
    auto raw = run_raw(n, each);
    auto registry = run_registry(n, each);
    double const raw_rate = static_cast<double>(raw.delivered) / raw.seconds;
    double const rate = static_cast<double>(registry.delivered) / registry.seconds;
    std::printf("N=%-3zu raw EventSender: %10.0f events/s   push_client_event: %10.0f events/s   ratio %.2f\n", n,
                raw_rate, rate, rate / raw_rate);
  }
  std::printf("idle client with an open stream: %.0f bytes resident each (both ends, 500 clients)\n",
              idle_bytes_per_client(500));
  return 0;
}
