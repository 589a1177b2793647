// The view event pump's fan-out against the deliveries it makes, in the same
// run: 64 simulator views of one project, each with its own pump, and 256
// webshell "runtime.message" events published at once; the time until every
// view's window has all 256 (the pumps wake on the log's append, so the
// 2-second idle poll takes no part) against 64 x 256 direct
// `deliver_view_event` calls of the same events.
//
// Usage: views_fanout [rounds]   (default 20)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "host_bench.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/views/view_delivery.hpp"
#include "workspace/host/views/view_pump.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace wh = workspace::host;
namespace core = workspace::core;
namespace protocol = workspace::protocol;

namespace {

constexpr std::size_t kViews = 64;
constexpr std::size_t kEvents = 256;

struct Setup {
  std::shared_ptr<wh::HostState> host;
  protocol::RuntimeIdentity identity;
};

asio::awaitable<bool> prepare(Setup setup) {
  bool const opened = co_await bench::open_project(setup.host);
  if (!opened) co_return false;
  auto access = co_await setup.host->workspaces->workspace_for_project("p1");
  access.engine().runtimes[protocol::execution_scope_key(setup.identity)] = bench::compiled_runtime(setup.identity);
  co_return true;
}

protocol::NodeEvent webshell_event(protocol::RuntimeIdentity const& identity, std::size_t i) {
  json::object data{{"webviewId", "w" + std::to_string(i)}, {"text", std::string(140, 'y')}};
  return protocol::NodeEvent{"own", identity, "webshell", json::object{{"event", "PageHide"}, {"data", data}}};
}

//! Publishes the events in one workspace hold: the log wakes the pumps once.
asio::awaitable<bool> publish(Setup setup) {
  core::RuntimeRecord record;
  record.identity = setup.identity;
  auto access = co_await setup.host->workspaces->workspace_for_project("p1");
  for (std::size_t i = 0; i < kEvents; ++i) {
    auto body = core::runtime_event_body(record, webshell_event(setup.identity, i));
    if (!access.engine().publish_runtime_event("p1", "runtime.message", std::move(body))) co_return false;
  }
  co_return true;
}

bool all_delivered(Setup const& setup, std::vector<wh::ViewRecord> const& views) {
  for (auto const& view : views) {
    if (setup.host->desktop_clients.resolve_client(view.client_token)->queue.size() < kEvents) return false;
  }
  return true;
}

void clear_queues(Setup const& setup, std::vector<wh::ViewRecord> const& views) {
  for (auto const& view : views) {
    auto client = setup.host->desktop_clients.resolve_client(view.client_token);
    bench::check(!client->lagged, "no event dropped");
    client->queue.clear();
    client->queued_bytes = 0;
  }
}

double pump_round(asio::io_context& io, Setup const& setup, std::vector<wh::ViewRecord> const& views) {
  auto const start = bench::Clock::now();
  bench::check(bench::run_to_end(io, publish(setup)), "publish");
  while (!all_delivered(setup, views)) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
  return bench::seconds_since(start);
}

asio::awaitable<double> direct_round(Setup setup, std::vector<wh::ViewRecord> const& views,
                                     std::vector<json::value> const& payloads) {
  auto const start = bench::Clock::now();
  for (auto const& payload : payloads) {
    for (auto const& view : views) {
      auto kept = co_await wh::deliver_view_event(setup.host, view, "runtime.message", payload, true);
      bench::check(kept, "delivered");
    }
  }
  co_return bench::seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int const rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  auto root = bench::work_folder(1, argv, "views_fanout");
  asio::io_context io;
  Setup setup;
  setup.host = std::make_shared<wh::HostState>(wh::HostDescription{.instance_id = "bench"});
  setup.host->workspaces =
      core::WorkspaceRegistry::create(*core::Engine::create("bench", {core::Project{"p1", "P1", root.string()}}));
  setup.identity = {"p1", "c1", protocol::ResourceKind::compiler, 1, std::filesystem::canonical(root).string()};
  bench::check(bench::run_to_end(io, prepare(setup)), "prepare");

  std::vector<wh::ViewRecord> views;
  auto const head = setup.host->workspaces->event_hub()->log_for("p1")->highest_seq();
  for (std::size_t i = 0; i < kViews; ++i) {
    auto token = "bench-client-token-" + std::to_string(i);
    bench::check(bench::run_to_end(io, setup.host->desktop_clients.register_client(wh::ClientRegistration{
                             token, "bench", static_cast<std::uint32_t>(i + 1), 1, wh::ClientRole::owner, 1, {}, {}}))
                     .has_value(),
                 "register");
    wh::ViewRecord view;
    view.client_token = token;
    view.view_id = "view-" + std::to_string(i);
    view.kind = wh::ViewKind::simulator;
    view.identity = setup.identity;
    setup.host->desktop_clients.views().insert(view);
    bench::check(wh::start_view_event_pump(setup.host, io.get_executor(), view.view_id, head), "pump started");
    views.push_back(view);
  }
  std::vector<json::value> payloads;
  core::RuntimeRecord record;
  record.identity = setup.identity;
  for (std::size_t i = 0; i < kEvents; ++i) {
    payloads.push_back(json::parse(core::runtime_event_body(record, webshell_event(setup.identity, i))));
  }

  // Rounds alternate between the two, and each keeps its fastest round: on a
  // shared machine the minimum is the figure least disturbed by other load.
  double pumped = 1e9;
  double direct = 1e9;
  for (int round = 0; round < rounds; ++round) {
    pumped = std::min(pumped, pump_round(io, setup, views));
    clear_queues(setup, views);
    direct = std::min(direct, bench::run_to_end(io, direct_round(setup, views, payloads)));
    clear_queues(setup, views);
  }
  std::printf("pump fan-out %zu views x %zu events: %8.1f ms   direct deliver_view_event: %8.1f ms   ratio %.2f "
              "(target <= 2)\n",
              kViews, kEvents, pumped * 1e3, direct * 1e3, pumped / direct);
  setup.host->shutting_down = true;
  setup.host->workspaces->event_hub()->log_for("p1")->wake();
  io.restart();
  io.poll();
  std::filesystem::remove_all(root);
  return 0;
}
