// A plugin's "message" events fanned out to the windows that follow its
// module, against the platform SSE layer's raw rate in the same run.
//
// The module path: envelopes of about 300-byte `NodeEvent`s are fed, as body
// reads of the project event stream, through the project stream reader into
// one virtual-device plugin execution of an in-process siteward host; the
// execution's own task runs the frame grammar and the short road (lease
// check, one validation per request), and the module listeners broadcast
// each event to N streams opened through the daemon's module stream route
// and read over loopback (N = 1, 16, 64). The raw case writes the same
// frames with `EventSender` straight to as many loopback connections (no
// reader, no routing, no broadcast).
//
// A body read carries `batch` events (16 by default, the broadcast's room;
// a larger batch exercises the turns a stream gets before a frame it has
// not taken would be pushed out): the next read comes once every stream has
// received the last one, so a stream whose reader keeps up never lags; a
// stream that lags anyway ends the program with a failure. Each N prints
// both rates, summed over the streams, and their ratio (target: the module
// path at least 0.50).
//
// Usage: module_event_fanout [events] [batch]   (defaults 20000, 16)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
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
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/streams/module_streams.hpp"
#include "workspace/host/node/node_events.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
namespace core = workspace::core;
namespace host = workspace::host;
namespace protocol = workspace::protocol;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModule = "plugin.ide-virtual-device";

//! The `NodeEvent` text of message `i`: about 300 bytes.
std::string event_text(protocol::RuntimeIdentity const& identity, std::size_t i) {
  json::object payload{{"plugin", "ide-virtual-device"},
                       {"leaseId", "L1"},
                       {"event", "tick"},
                       {"payload", json::object{{"n", i}, {"text", std::string(48, 'x')}}}};
  json::object event{{"requestId", "r"},
                     {"identity", json::value_from(identity)},
                     {"type", "message"},
                     {"payload", std::move(payload)}};
  return json::serialize(event);
}

std::string envelope(std::string const& identity_text, std::string const& event) {
  return "data: {\"identity\":" + identity_text + ",\"module\":\"" + std::string(kModule) + "\",\"event\":" + event +
         ",\"end\":false}\n\n";
}

std::string client_token(std::size_t i) {
  auto digits = std::to_string(i);
  return std::string(32 - digits.size(), 'M') + digits;
}

//! Runs one coroutine on `io` to its end.
template <class T>
T run_now(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  while (!out) io.run_one();
  io.restart();
  return std::move(*out);
}

asio::awaitable<bool> open_project(std::shared_ptr<core::WorkspaceRegistry> registry,
                                   protocol::RuntimeIdentity identity) {
  {
    auto scope = co_await registry->exclusive_scope();
    scope.engine().node_available = true;
  }
  auto access = co_await registry->workspace_for_project("p1");
  if (!core::ensure_project_workspace(access, [] { return std::string("c1"); })) co_return false;
  // A ready virtual-device plugin leased "L1", its start request "r" live.
  auto& engine = access.engine();
  core::RuntimeRecord record;
  record.project_id = "p1";
  record.identity = identity;
  record.phase = protocol::ResourcePhase::ready;
  record.metadata = json::object{{"leaseId", "L1"}};
  record.plugin_id = "ide-virtual-device";
  engine.plugin_runtimes[protocol::execution_scope_key(identity)] = record;
  engine.register_scope_request(identity, "r");
  co_return true;
}

struct Setup {
  asio::io_context io;
  fs::path dir;
  std::shared_ptr<host::HostState> state;
  protocol::RuntimeIdentity identity;
  std::shared_ptr<host::ProjectNodeEvents> project;
  std::optional<host::ProjectStreamReader> reader;
  std::vector<net::EventSender> senders;
  std::size_t opened = 0;
  std::vector<std::shared_ptr<bench::FrameCount>> readers;
  std::optional<std::shared_ptr<net::HttpServer>> server;
};

//! Starts N streams: `routed` through the daemon's module stream route fed
//! by a plugin execution, raw ones with a bare `EventSender` kept here.
void start(Setup& s, std::size_t n, bool routed) {
  s.dir = fs::temp_directory_path() / ("module_fanout_" + std::to_string(::getpid()));
  fs::create_directories(s.dir / "p1");
  auto const root = fs::canonical(s.dir / "p1").string();
  s.identity = protocol::RuntimeIdentity{"p1", "c1", protocol::ResourceKind::virtualDevice, 1, root};
  s.state = std::make_shared<host::HostState>(host::HostDescription{.instance_id = "bench"});
  s.state->workspaces = core::WorkspaceRegistry::create(*core::Engine::create("bench", {{"p1", "P1", root}}));
  bench::check(run_now(s.io, open_project(s.state->workspaces, s.identity)), "open");
  auto router = std::make_shared<net::Router>();
  if (routed) {
    for (std::size_t i = 0; i < n; ++i) {
      host::ClientRegistration r{client_token(i), "bench", static_cast<std::uint32_t>(i + 1), 1,
                                 host::ClientRole::owner, 1, {}, {}};
      bench::check(run_now(s.io, s.state->desktop_clients.register_client(r)).has_value(), "register");
    }
    // The project's event stream counts as connected: events come from the
    // reader fed here, not from a child.
    s.project = s.state->node_events.project("p1");
    s.project->stream = std::make_shared<host::ProjectStreamStatus>();
    host::set_project_stream_status(*s.project->stream, std::nullopt);
    auto entry = host::open_execution_entry(s.state, *s.project, s.identity, std::string(kModule), s.io.get_executor());
    while (entry->open == host::ExecutionOpen::opening) s.io.run_one();
    bench::check(entry->open == host::ExecutionOpen::open, "execution open");
    s.reader.emplace("p1");
    for (auto& route : host::module_stream_route_handlers(s.state)) {
      router->route(route.method, route.pattern, std::move(route.handler));
    }
  } else {
    router->get("/raw", [&s](net::Request&) -> asio::awaitable<net::Response> {
      auto stream = net::event_stream_response({});
      s.senders.push_back(std::move(stream.sender));
      co_return std::move(stream.response);
    });
  }
  net::ServerOptions options;
  options.max_connections = n + 16;
  auto server = net::HttpServer::start(s.io.get_executor(), router, options);
  bench::check(server.has_value(), "server");
  s.server = std::move(*server);
  std::string const path = "/api/v1/workspaces/p1/modules/" + std::string(kModule) + "/events";
  for (std::size_t i = 0; i < n; ++i) {
    std::string head = routed ? "GET " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nx-workspace-client: " +
                                    client_token(i) + "\r\n\r\n"
                              : std::string("GET /raw HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
    s.readers.push_back(std::make_shared<bench::FrameCount>());
    asio::co_spawn(s.io, bench::read_frames((*s.server)->local_endpoint(), std::move(head), s.readers.back()),
                   asio::detached);
  }
  // A raw stream is open once its sender exists; a routed one once it has
  // received a first event (see `run`).
  while (!routed && s.senders.size() < n) s.io.run_one();
  s.io.poll();
}

void finish(Setup& s) {
  if (s.project) s.state->node_events.stop_all();
  s.senders.clear();
  asio::co_spawn(s.io, (*s.server)->stop(), asio::detached);
  s.io.run_for(std::chrono::seconds(2));
  s.state.reset();
  fs::remove_all(s.dir);
}

bool any_ended(std::vector<std::shared_ptr<bench::FrameCount>> const& readers) {
  return std::any_of(readers.begin(), readers.end(), [](auto const& r) { return r->ended; });
}

//! Events per second delivered, summed over the streams.
double run(std::size_t n, std::size_t events, std::size_t batch, bool routed) {
  Setup s;
  start(s, n, routed);
  auto const identity_text = json::serialize(json::value_from(s.identity));
  std::size_t published = 0;
  auto push = [&](std::size_t from, std::size_t count) {
    if (routed) {
      std::string body;
      for (std::size_t i = from; i < from + count; ++i) body += envelope(identity_text, event_text(s.identity, i));
      std::vector<host::ExecutionLoss> losses;
      auto const ended = s.reader->take(body, *s.project, losses);
      bench::check(!ended && losses.empty(), "the project stream goes on");
    } else {
      for (std::size_t i = from; i < from + count; ++i) {
        auto frame = net::format_sse_event({.event = {}, .id = {}, .data = event_text(s.identity, i), .retry = {}});
        for (auto& sender : s.senders) bench::check(sender.send_frame(frame), "send");
      }
    }
    published += count;
  };
  // A routed stream sees only what is published after its subscription:
  // single warm-up events until every stream has had one, not timed.
  std::size_t before = 0;
  if (routed) {
    auto all_reached = [&] {
      return std::all_of(s.readers.begin(), s.readers.end(), [](auto const& r) { return r->frames > 0; });
    };
    for (int round = 0; round < 2000 && !all_reached(); ++round) {
      push(published, 1);
      s.io.run_for(std::chrono::milliseconds(2));
    }
    bench::check(all_reached(), "every stream opened");
    // Warm-up frames still on their way land first; then one more event
    // that every stream must get, so all start the timed part level.
    for (int i = 0; i < 50; ++i) s.io.run_for(std::chrono::milliseconds(2));
    std::vector<std::size_t> had;
    for (auto const& r : s.readers) had.push_back(r->frames);
    push(published, 1);
    auto level = [&] {
      for (std::size_t i = 0; i < n; ++i) {
        if (s.readers[i]->frames != had[i] + 1) return false;
      }
      return true;
    };
    for (int round = 0; round < 5000 && !level(); ++round) s.io.run_for(std::chrono::milliseconds(1));
    bench::check(level(), "every stream got the last warm-up event");
    bench::check(!any_ended(s.readers), "no stream ended while opening");
    before = bench::total_frames(s.readers);
  }
  std::size_t const first = published;
  auto wait_delivered = [&] {
    while (bench::total_frames(s.readers) < before + (published - first) * n) {
      bench::check(!any_ended(s.readers), "no stream lagged or ended");
      s.io.run_one();
    }
  };
  auto const started = bench::Clock::now();
  while (published - first < events) {
    push(published, std::min(batch, events - (published - first)));
    wait_delivered();
  }
  double const seconds = bench::seconds_since(started);
  bench::check(!any_ended(s.readers), "no stream lagged or ended");
  double const rate = static_cast<double>(bench::total_frames(s.readers) - before) / seconds;
  finish(s);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t const events = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  std::size_t const batch = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 16;
  bench::check(events > 0 && batch > 0, "events and batch > 0");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  {
    protocol::RuntimeIdentity const sample{"p1", "c1", protocol::ResourceKind::virtualDevice, 1,
                                           (fs::temp_directory_path() / "module_fanout_000000" / "p1").string()};
    std::printf("module event fan-out: %zu plugin messages of ~%zu bytes, %zu per body read\n", events,
                event_text(sample, 10000).size(), batch);
  }
  for (std::size_t n : {std::size_t{1}, std::size_t{16}, std::size_t{64}}) {
    double const raw = run(n, events, batch, false);
    double const routed = run(n, events, batch, true);
    std::printf("N=%-3zu raw EventSender: %10.0f events/s   reader + execution + module streams: %10.0f events/s   "
                "ratio %.2f (target >= 0.50)\n",
                n, raw, routed, routed / raw);
  }
  return 0;
}
