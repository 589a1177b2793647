// Runtime events on their way in and out, against the calls they wrap, in
// the same run: `apply_compiler_event` of "message" events (payload about
// 200 bytes) against direct `Engine::publish_runtime_event` calls with the
// same payload; and `deliver_view_event` of one webshell "runtime.message"
// event to 64 attached simulator views against 64 direct `push_client_event`
// calls with the same data.
//
// Usage: runtime_events [events]   (default 10000)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "host_bench.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/node/runtime_events.hpp"
#include "workspace/host/views/view_delivery.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace wh = workspace::host;
namespace core = workspace::core;
namespace protocol = workspace::protocol;

namespace {

constexpr std::size_t kViews = 64;
constexpr int kRounds = 200;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    bench::check(!e, "task");
    out = std::move(value);
  });
  io.restart();
  io.run();
  bench::check(out.has_value(), "task finished");
  return std::move(*out);
}

json::value message_payload() {
  return json::object{{"eventName", "runtime.output"},
                      {"data", json::object{{"stream", "stdout"}, {"text", std::string(140, 'x')}}}};
}

struct Setup {
  std::shared_ptr<wh::HostState> host;
  protocol::RuntimeIdentity identity;
};

asio::awaitable<bool> prepare(Setup setup) {
  bool const opened = co_await bench::open_project(setup.host);
  if (!opened) co_return false;
  auto access = co_await setup.host->workspaces->workspace_for_project("p1");
  access.engine().runtimes[protocol::execution_scope_key(setup.identity)] = bench::compiled_runtime(setup.identity);
  access.engine().register_scope_request(setup.identity, "own");
  co_return true;
}

asio::awaitable<double> apply_events(Setup setup, std::size_t n) {
  auto const start = bench::Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    protocol::NodeEvent event{"own", setup.identity, "message", message_payload()};
    auto applied = co_await wh::apply_compiler_event(setup.host, std::move(event));
    bench::check(applied.has_value(), "apply");
  }
  co_return bench::seconds_since(start);
}

asio::awaitable<double> publish_directly(Setup setup, std::size_t n) {
  core::RuntimeRecord record;
  record.identity = setup.identity;
  auto const start = bench::Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    auto access = co_await setup.host->workspaces->workspace_for_project("p1");
    protocol::NodeEvent event{"own", setup.identity, "message", message_payload()};
    auto published =
        access.engine().publish_runtime_event("p1", "runtime.message", core::runtime_event_body(record, event));
    bench::check(published.has_value(), "publish");
  }
  co_return bench::seconds_since(start);
}

void clear_queues(Setup const& setup, std::vector<wh::ViewRecord> const& views) {
  for (auto const& view : views) setup.host->desktop_clients.resolve_client(view.client_token)->queue.clear();
}

//! One event to every view, timed.
asio::awaitable<double> deliver_round(Setup setup, std::vector<wh::ViewRecord> const& views, json::value const& payload) {
  auto const start = bench::Clock::now();
  for (auto const& view : views) {
    auto kept = co_await wh::deliver_view_event(setup.host, view, "runtime.message", payload, false);
    bench::check(kept, "delivered");
  }
  co_return bench::seconds_since(start);
}

double push_round(Setup const& setup, std::vector<wh::ViewRecord> const& views, json::value const& data) {
  auto const start = bench::Clock::now();
  for (auto const& view : views) {
    bench::check(setup.host->desktop_clients.push_client_event(view.client_token, "view", view.view_id, "PageHide", data)
                     .has_value(),
                 "pushed");
  }
  return bench::seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t const events = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  auto root = bench::work_folder(1, argv, "runtime_events");
  asio::io_context io;
  Setup setup;
  setup.host = std::make_shared<wh::HostState>(wh::HostDescription{.instance_id = "bench"});
  setup.host->workspaces =
      core::WorkspaceRegistry::create(*core::Engine::create("bench", {core::Project{"p1", "P1", root.string()}}));
  setup.identity = {"p1", "c1", protocol::ResourceKind::compiler, 1, std::filesystem::canonical(root).string()};
  bench::check(run(io, prepare(setup)), "prepare");

  // Chunks alternate between the two, and each side keeps its fastest chunk
  // (the figure least disturbed by other load on a shared machine).
  constexpr std::size_t kChunk = 100;
  std::size_t const chunks = std::max<std::size_t>(1, events / kChunk);
  double applied = 1e9;
  double published = 1e9;
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    applied = std::min(applied, run(io, apply_events(setup, kChunk)));
    published = std::min(published, run(io, publish_directly(setup, kChunk)));
  }
  std::printf("apply_compiler_event   %zu events: %8.0f/s   publish_runtime_event: %8.0f/s   ratio %.2f (target <= 2)\n",
              chunks * kChunk, kChunk / applied, kChunk / published, applied / published);

  std::vector<wh::ViewRecord> views;
  for (std::size_t i = 0; i < kViews; ++i) {
    auto token = "bench-client-token-" + std::to_string(i);
    bench::check(run(io, setup.host->desktop_clients.register_client(wh::ClientRegistration{
                             token, "bench", static_cast<std::uint32_t>(i + 1), 1, wh::ClientRole::owner, 1, {}, {}}))
                     .has_value(),
                 "register");
    wh::ViewRecord view;
    view.client_token = token;
    view.view_id = "view-" + std::to_string(i);
    view.kind = wh::ViewKind::simulator;
    view.identity = setup.identity;
    setup.host->desktop_clients.views().insert(view);
    views.push_back(view);
  }
  json::object data{{"webviewId", "w1"}, {"text", std::string(140, 'y')}};
  json::value event = json::object{{"requestId", "own"},
                                   {"identity", json::value_from(setup.identity)},
                                   {"type", "webshell"},
                                   {"payload", json::object{{"event", "PageHide"}, {"data", data}}}};
  json::value payload = json::object{{"event", event}};
  // Rounds alternate between the two, and each keeps its fastest round: on a
  // shared machine the minimum is the figure least disturbed by other load.
  double delivered = 1e9;
  double pushed = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    delivered = std::min(delivered, run(io, deliver_round(setup, views, payload)));
    clear_queues(setup, views);
    pushed = std::min(pushed, push_round(setup, views, data));
    clear_queues(setup, views);
  }
  std::printf("deliver_view_event     %zu views: %8.1f us/event   push_client_event: %8.1f us   ratio %.2f (target <= 1.5)\n",
              kViews, delivered * 1e6, pushed * 1e6, delivered / pushed);
  std::filesystem::remove_all(root);
  return 0;
}
