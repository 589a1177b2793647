// The project event stream's reading path: envelopes of about 300 bytes, fed
// in 16 KiB body reads through the frame cutting, the one parse of each
// envelope and the hand-over of its parsed event into one execution's queue,
// then taken off that queue (events discarded); against the baseline, in the
// same run, of parsing the same `NodeEvent` texts once with the platform
// JSON parser.
//
// Usage: node_event_stream [envelopes]   (default 100000)
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "bench_support.hpp"
#include "platform/json.hpp"
#include "workspace/host/node/node_events.hpp"
#include "workspace/protocol/node_stream.hpp"

namespace json = boost::json;
namespace wh = workspace::host;
namespace protocol = workspace::protocol;

namespace {

constexpr std::size_t kReadSize = 16 * 1024;

protocol::RuntimeIdentity bench_identity() {
  return protocol::RuntimeIdentity{"p1", "c1", protocol::ResourceKind::compiler, 1, "/projects/p1"};
}

//! The `NodeEvent` text of event `i`.
std::string event_text(std::size_t i) {
  json::object event;
  event["requestId"] = "host-event-stream-diagnostic";
  event["identity"] = json::value_from(bench_identity());
  event["type"] = "message";
  event["payload"] = json::object{
      {"eventName", "runtime.output"},
      {"data", json::object{{"stream", "stdout"}, {"text", "line " + std::to_string(i) + " " + std::string(40, 'x')}}}};
  return json::serialize(event);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t const count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  auto const identity = bench_identity();
  auto const identity_text = json::serialize(json::value_from(identity));
  std::vector<std::string> events;
  events.reserve(count);
  std::string body;
  for (std::size_t i = 0; i < count; ++i) {
    events.push_back(event_text(i));
    body += "data: {\"identity\":" + identity_text + ",\"module\":\"compiler\",\"event\":" + events.back() +
            ",\"end\":false}\n\n";
  }
  std::printf("envelopes: %zu, average %.0f bytes\n", count, static_cast<double>(body.size()) / count);

  // Baseline: each event text parsed once.
  auto start = bench::Clock::now();
  std::size_t parsed = 0;
  for (auto const& text : events) parsed += platform::json::parse(text).has_value() ? 1 : 0;
  double const baseline = bench::seconds_since(start);
  bench::check(parsed == count, "baseline parsed every event");

  // The stream: body reads into the project stream, its one execution drained
  // after each read.
  wh::ProjectNodeEvents project;
  auto entry = std::make_shared<wh::ExecutionEntry>();
  entry->identity = identity;
  entry->module = "compiler";
  entry->scope_key = protocol::execution_scope_key(identity);
  project.executions[wh::ExecutionKey{entry->scope_key, "compiler"}] = entry;
  wh::ProjectStreamReader reader("p1");
  std::vector<wh::ExecutionLoss> losses;
  std::size_t seen = 0;
  start = bench::Clock::now();
  for (std::size_t at = 0; at < body.size(); at += kReadSize) {
    auto const ended = reader.take(std::string_view(body).substr(at, kReadSize), project, losses);
    bench::check(!ended && losses.empty(), "stream goes on");
    while (auto chunk = entry->queue->pop()) {
      for (auto const& item : chunk->items) {
        bench::check(item.kind == wh::ExecutionItem::Kind::event, "execution goes on");
        ++seen;
      }
    }
  }
  double const stream = bench::seconds_since(start);
  bench::check(seen == count, "every event reached the execution");

  std::printf("baseline (parse each NodeEvent once): %.3f s, %.0f events/s\n", baseline, count / baseline);
  std::printf("project stream + execution:           %.3f s, %.0f events/s\n", stream, count / stream);
  std::printf("ratio: %.2f x baseline (target <= 2)\n", stream / baseline);
  return 0;
}
