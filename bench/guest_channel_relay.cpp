// A guest window's channel relay: texts of about 200 bytes that the runtime
// side puts on one channel (as the runtime socket's reader does) reach the
// guest's client event stream, read over loopback, through the relay task
// that "channel.open" starts. Baseline in the same run, on the same stream:
// the same events pushed with `push_client_event` directly. Prints both
// rates and their ratio. The runtime's WebSocket is not part of either case.
//
// Usage: guest_channel_relay [texts]   (default 50000)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "host_bench.hpp"
#include "stream_reader.hpp"
#include "platform/crypto.hpp"
#include "platform/net/router.hpp"
#include "platform/net/server.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/channels/guest_channels.hpp"
#include "workspace/host/daemon/host.hpp"

namespace asio = boost::asio;
namespace net = platform::net;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace workspace;

namespace {

std::string const kOwner = "bench-owner-token-0001";
std::string const kGuest = "bench-guest-token-0001";
//! Queue depths the producers keep below (the client queue drops on overflow).
constexpr std::size_t kDepth = 128;

}  // namespace

int main(int argc, char** argv) {
  std::size_t const texts = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50'000;
  auto const root = fs::temp_directory_path() / ("guest-relay-" + platform::crypto::uuid_v4());
  fs::create_directories(root);
  auto const canonical = fs::canonical(root).string();

  asio::io_context io;
  auto workspaces =
      core::WorkspaceRegistry::create(*core::Engine::create("bench", {core::Project{"p1", "P1", canonical}}));
  // The Node child: every command answered at once.
  host::HostStandIns stand_ins;
  stand_ins.operations.node_command = [workspaces](core::NodeStopRequest command,
                                                   std::chrono::seconds) -> asio::awaitable<host::ApiValue> {
    workspaces->registered_state("p1")->engine.release_node_execution(command.request_id);
    co_return json::parse(R"({"result":{}})");
  };
  auto state = std::make_shared<host::HostState>(host::HostDescription{.instance_id = "bench"}, std::move(stand_ins));
  state->workspaces = workspaces;
  bench::check(bench::run_to_end(io, bench::open_project(state)), "workspace");
  protocol::RuntimeIdentity const who{"p1", "c1", protocol::ResourceKind::compiler, 1, canonical};
  core::RuntimeRecord runtime;
  runtime.project_id = "p1";
  runtime.identity = who;
  runtime.phase = protocol::ResourcePhase::ready;
  state->workspaces->registered_state("p1")->engine.runtimes[protocol::execution_scope_key(who)] = runtime;
  bench::check(bench::run_to_end(io, state->desktop_clients.register_client(
                           {kOwner, "bench", 1, 1, host::ClientRole::owner, 1, {}, {}}))
                   .has_value(),
               "owner");
  host::ViewRecord view;
  view.client_token = kOwner;
  view.view_id = "v1";
  view.identity = who;
  state->desktop_clients.views().insert(view);
  bench::check(bench::run_to_end(io, state->desktop_clients.register_client(
                           {kGuest, "bench", 2, 1, host::ClientRole::guest, 1, kOwner, "v1"}))
                   .has_value(),
               "guest");
  auto opened = bench::run_to_end(io, host::run_guest_channel_command(
                            state, kGuest, host::ClientCommand{"channel.open", json::array{"ws://127.0.0.1:1/bridge"}}));
  bench::check(opened.has_value() && opened->is_string(), "channel.open");
  std::string const id(opened->get_string());
  auto channel = state->channels.find(id);
  bench::check(channel != nullptr, "channel");

  // The guest's stream over loopback.
  auto router = std::make_shared<net::Router>();
  router->get("/events", [&](net::Request&) -> asio::awaitable<net::Response> {
    auto stream = state->desktop_clients.open_event_stream(io.get_executor(), kGuest, {});
    co_return stream ? std::move(*stream) : net::Response::text(403, "no");
  });
  auto server = net::HttpServer::start(io.get_executor(), router);
  bench::check(server.has_value(), "server");
  auto reader = std::make_shared<bench::FrameCount>();
  asio::co_spawn(io,
                 bench::read_frames((*server)->local_endpoint(),
                                    "GET /events HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", reader),
                 asio::detached);
  auto guest = state->desktop_clients.resolve_client(kGuest);
  while (!guest->stream_attached) {
    if (io.run_one() == 0) io.restart();
  }

  std::string const text(150, 't');
  // Baseline: the relay's own push, made directly.
  auto const base_start = bench::Clock::now();
  std::size_t sent = 0;
  while (reader->frames < texts) {
    bool pushed = false;
    while (sent < texts && guest->queue.size() < kDepth) {
      bench::check(state->desktop_clients.push_client_event(kGuest, "channel", id, "data", json::string(text)).has_value(),
                   "push");
      ++sent;
      pushed = true;
    }
    io.poll();
    if (!pushed) io.run_one_for(std::chrono::milliseconds(1));
  }
  double const base_seconds = bench::seconds_since(base_start);

  // Through the channel and the relay.
  auto const& to_desktop = *channel->to_desktop;
  auto const relay_start = bench::Clock::now();
  sent = 0;
  while (reader->frames < 2 * texts) {
    bool pushed = false;
    while (sent < texts && to_desktop.size() < kDepth && guest->queue.size() < kDepth) {
      bench::check(host::Channels::queue_text(*channel, host::ChannelSide::runtime, text), "queue");
      ++sent;
      pushed = true;
    }
    io.poll();
    if (!pushed) io.run_one_for(std::chrono::milliseconds(1));
  }
  double const relay_seconds = bench::seconds_since(relay_start);

  double const base_rate = static_cast<double>(texts) / base_seconds;
  double const relay_rate = static_cast<double>(texts) / relay_seconds;
  std::printf("guest channel relay: %zu texts of %zu bytes\n", texts, text.size());
  std::printf("  baseline push_client_event: %.3f s, %.0f events/s\n", base_seconds, base_rate);
  std::printf("  channel relay:              %.3f s, %.0f events/s\n", relay_seconds, relay_rate);
  std::printf("  ratio relay/baseline: %.2f (target >= 0.50)\n", relay_rate / base_rate);

  state->desktop_clients.close_all();
  state->channels.close_all();
  asio::co_spawn(io, (*server)->stop(), asio::detached);
  io.run_for(std::chrono::seconds(2));
  fs::remove_all(root);
  return 0;
}
