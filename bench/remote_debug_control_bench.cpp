// The two hot paths of the remote-debug control, each against a baseline
// from the same run:
// (a) the request table: fingerprint of a 3-element argument array (the
//     key-sorted compact text and its SHA-256), lookup_or_register, and the
//     completion of distinct ids; baseline: SHA-256 alone over the same
//     compact texts, handed over ready-made.
// (b) the write fence: acquire, one ticket issued, dispatched and
//     confirmed, and the guard released; baseline: the two version-4 UUIDs
//     every acquire draws plus one uncontended std::mutex lock/unlock pair
//     per lock section of that path (four).
// Prints one JSON line per case: rate, baseline rate, ratio.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "workspace/host/remote_debug/request_table.hpp"
#include "workspace/host/remote_debug/write_fence.hpp"

namespace json = boost::json;
namespace rd = workspace::host::remote_debug;

namespace {

volatile std::size_t sink = 0;

void print(char const* name, double rate, double baseline) {
  std::printf(R"({"case":"%s","perSec":%.0f,"baselinePerSec":%.0f,"ratio":%.3f})"
              "\n",
              name, rate, baseline, rate / baseline);
}

void request_table_case() {
  constexpr std::size_t kCount = 200'000;
  std::vector<std::string> ids;
  std::vector<json::value> args;
  std::vector<std::string> texts;
  ids.reserve(kCount);
  args.reserve(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    ids.push_back("request-" + std::to_string(i));
    args.push_back(json::array{"usb", json::object{{"platform", "usb"}, {"deviceId", "aoa:1:" + std::to_string(i % 7 + 1)}},
                               static_cast<std::int64_t>(i)});
    texts.push_back(platform::json::write_sorted(args.back()));
  }
  // Baseline: SHA-256 of the ready-made texts.
  auto start = bench::Clock::now();
  for (auto const& text : texts) sink = sink + platform::crypto::sha256(text)[0];
  double const baseline = kCount / bench::seconds_since(start);
  // The path.
  rd::DebugRequestTable table;
  start = bench::Clock::now();
  for (std::size_t i = 0; i < kCount; ++i) {
    auto print_value = rd::debug_request_fingerprint(args[i]);
    auto registered = table.lookup_or_register(ids[i], "debug.start", *print_value);
    bench::check(registered.has_value() && std::holds_alternative<rd::Registration>(*registered), "register");
    table.complete(ids[i], json::value(true));
  }
  double const rate = kCount / bench::seconds_since(start);
  bench::check(table.completed() == rd::kCompletedLimit, "completed bound");
  print("request_table", rate, baseline);
}

void write_fence_case() {
  constexpr std::size_t kCount = 200'000;
  constexpr int kLockSections = 4;
  json::value const identity = json::object{{"projectId", "p1"}, {"checkoutId", "c1"}, {"epoch", 1}};
  std::mutex mutex;
  auto start = bench::Clock::now();
  for (std::size_t i = 0; i < kCount; ++i) {
    auto token = platform::crypto::make_uuid_v4();
    auto operation = platform::crypto::uuid_v4();
    for (int s = 0; s < kLockSections; ++s) {
      mutex.lock();
      sink = sink + token[0];
      mutex.unlock();
    }
    sink = sink + operation.size();
  }
  double const baseline = kCount / bench::seconds_since(start);
  auto fence = std::make_shared<rd::WriteFence>();
  start = bench::Clock::now();
  for (std::size_t i = 0; i < kCount; ++i) {
    auto guard = rd::acquire_write_fence(fence, "tap", identity);
    bench::check(guard.has_value(), "acquire");
    auto ticket = rd::FenceTicket::issue(guard->context());
    bench::check(ticket->dispatch(), "dispatch");
    ticket->confirm();
    guard->release();
  }
  double const rate = kCount / bench::seconds_since(start);
  bench::check(!fence->holds_write(), "fence idle");
  print("write_fence", rate, baseline);
}

}  // namespace

int main() {
  request_table_case();
  write_fence_case();
  return 0;
}
