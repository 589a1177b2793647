// The engine's time per plugin "message" event on the long road, against the
// publication it wraps, in the same run: `Engine::apply_plugin_event` of N
// "message" events (lease checked, record compared, "plugin.event" built and
// published) against N direct `Engine::publish_runtime_event` calls with a
// body of the same size. Both publish into the same event hub; the baseline
// hands over text, which the hub parses, while a message published at once
// hands over the value it built. Best of five rounds each; the target is a
// ratio of at most 2.
//
// Usage: plugin_events [events]   (default 10000)
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "platform/json.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/runtimes.hpp"

namespace json = boost::json;
namespace core = workspace::core;
namespace protocol = workspace::protocol;

namespace {

constexpr int kRounds = 5;

struct Setup {
  core::Engine engine;
  protocol::RuntimeIdentity identity;
};

Setup make_setup() {
  Setup out{*core::Engine::create("bench", {{"p1", "P1", "/bench/p1"}}), {}};
  out.engine.put_workspace(protocol::Snapshot{"bench", "p1", "c1", "/bench/p1", 1, {}, std::nullopt});
  out.identity = {"p1", "c1", protocol::ResourceKind::virtualDevice, 1, "/bench/p1"};
  core::RuntimeRecord record;
  record.project_id = "p1";
  record.identity = out.identity;
  record.phase = protocol::ResourcePhase::ready;
  record.metadata = json::object{{"leaseId", "L1"}};
  record.plugin_id = "ide-virtual-device";
  out.engine.plugin_runtimes[protocol::execution_scope_key(out.identity)] = record;
  bench::check(out.engine.upsert_resource("p1", core::runtime_resource(record, true)).has_value(), "owner");
  out.engine.register_scope_request(out.identity, "r");
  return out;
}

json::value message_payload() {
  return json::object{{"plugin", "ide-virtual-device"},
                      {"leaseId", "L1"},
                      {"event", "tick"},
                      {"payload", json::object{{"n", 1}, {"text", std::string(140, 'x')}}}};
}

double apply_seconds(int events) {
  auto setup = make_setup();
  protocol::NodeEvent const event{"r", setup.identity, "message", message_payload()};
  auto const start = bench::Clock::now();
  for (int i = 0; i < events; ++i) bench::check(setup.engine.apply_plugin_event(event).has_value(), "applied");
  return bench::seconds_since(start);
}

double publish_seconds(int events) {
  auto setup = make_setup();
  // The body "plugin.event" carries for the same message.
  auto const key = protocol::execution_scope_key(setup.identity);
  json::object body{{"resourceId", key}, {"plugin", "ide-virtual-device"}, {"leaseId", "L1"}, {"event", "tick"},
                    {"payload", json::object{{"n", 1}, {"text", std::string(140, 'x')}}}};
  auto const text = platform::json::write_sorted(body);
  auto const start = bench::Clock::now();
  for (int i = 0; i < events; ++i) {
    bench::check(setup.engine.publish_runtime_event("p1", "plugin.event", text).has_value(), "published");
  }
  return bench::seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int const events = argc > 1 ? std::atoi(argv[1]) : 10'000;
  bench::check(events > 0, "events > 0");
  double apply = 1e9;
  double publish = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    publish = std::min(publish, publish_seconds(events));
    apply = std::min(apply, apply_seconds(events));
  }
  std::printf("plugin message events: %d\n", events);
  std::printf("baseline publish_runtime_event: %.3f ms (%.2f us/event)\n", publish * 1e3, publish * 1e6 / events);
  std::printf("apply_plugin_event:             %.3f ms (%.2f us/event)\n", apply * 1e3, apply * 1e6 / events);
  std::printf("ratio apply/baseline: %.2f (target <= 2.00)\n", apply / publish);
  return 0;
}
