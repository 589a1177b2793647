// What an agent repeats most on a phone's runtime, each against a baseline
// from the same run:
// (a) "events.read" over a full ring of 2,000 events of about 1 KiB, every
//     one of the reference's target (paged by 200, each entry's reference
//     built and compared, the 2 MiB total kept); baseline: writing the same
//     2,000 events' compact JSON once, the work the read cannot avoid.
// (b) DevTools calls through call_runtime_method -> a live session's handle
//     (remote_cdp_call) -> a session whose actor answers at once from its
//     inbox, the session's own token as the closing signal as the tool
//     handler passes it; baseline: a one-shot reply round trip carrying the
//     same params written and parsed.
// (c) a 256-step gesture without delays (each step's reference check, the
//     call, the gesture's books) against 256 plain call_runtime_method
//     calls of the same steps on the same handle.
// Arguments: none. Prints one JSON line per case: rate, baseline rate, ratio.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/json.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/runtime/runtime_automation.hpp"
#include "workspace/host/remote_debug/runtime/runtime_handle.hpp"
#include "workspace/host/remote_debug/runtime/runtime_methods.hpp"
#include "workspace/host/remote_debug/runtime/runtime_reference.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace rd = workspace::host::remote_debug;

namespace {

volatile std::size_t sink = 0;

void print(char const* name, double rate, double baseline) {
  std::printf(R"({"case":"%s","perSec":%.1f,"baselinePerSec":%.1f,"ratio":%.3f})"
              "\n",
              name, rate, baseline, rate / baseline);
}

template <class T>
T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&out](std::exception_ptr failure, T value) {
    if (failure) std::rethrow_exception(failure);
    out = std::move(value);
  });
  io.restart();
  io.run();
  bench::check(out.has_value(), "task ended");
  return std::move(*out);
}

json::object const kStatus{{"generation", "g1"}, {"sessionId", "17"}};

//! A handle that answers at once: the status above, {} to every call, and
//! a ring of events paged as the session's event page does.
class QuickHandle final : public rd::RuntimeHandle {
 public:
  std::vector<json::object> ring;

  std::string transport_kind() const override { return "lan"; }
  std::string connection_generation() const override { return "c1"; }
  bool is_closed() const override { return false; }
  asio::awaitable<rd::StatusAnswer> target_status(std::string, std::optional<std::string>) override {
    co_return json::value(kStatus);
  }
  asio::awaitable<rd::RpcAnswer> call(std::string, std::optional<std::string>, std::string, json::object,
                                      std::chrono::nanoseconds, std::optional<rd::WriteContext>) override {
    co_return json::value(json::object());
  }
  asio::awaitable<rd::NativeReloadAnswer> native_reload(std::string, std::optional<std::string>) override {
    co_return std::optional<json::value>();
  }
  std::expected<json::object, std::string> read_events(std::uint64_t cursor, std::size_t limit) override {
    json::array events;
    // Cursors are 1-based and dense here: the first entry after `cursor` is
    // at index `cursor`.
    for (std::size_t i = cursor; i < ring.size() && events.size() < limit; ++i) events.push_back(ring[i]);
    return json::object{{"events", std::move(events)}};
  }
  std::uint64_t event_cursor() const override { return ring.size(); }
};

json::object reference() { return rd::build_runtime_reference("lan", "c1", "page", kStatus).value(); }

void events_case() {
  constexpr std::size_t kEvents = 2000;
  constexpr int kRounds = 40;
  auto handle = std::make_shared<QuickHandle>();
  std::vector<json::object> records;
  for (std::size_t i = 1; i <= kEvents; ++i) {
    json::object identity{{"connectionGeneration", "c1"}, {"generation", "g1"}, {"sessionId", "17"}, {"target", "page"}};
    json::object event{{"method", "Runtime.consoleAPICalled"},
                       {"params", json::object{{"type", "log"}, {"args", json::array{std::string(760, 'x')}}}}};
    json::object record{{"identity", identity}, {"event", event}};
    records.push_back(record);
    handle->ring.push_back(json::object{{"cursor", i}, {"event", record}, {"generation", 1}});
  }
  // Baseline: the compact text of the same events, once.
  auto start = bench::Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    std::size_t bytes = 0;
    for (auto const& record : records) bytes += platform::json::write(record).size();
    sink = sink + bytes;
  }
  double const baseline = kRounds / bench::seconds_since(start);

  asio::io_context io;
  auto slot = std::make_shared<rd::RuntimeRecord>();
  std::size_t entry_bytes = 0;
  start = bench::Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    rd::RuntimeOperationRequest request;
    request.operation = "events.read";
    request.reference = reference();
    request.handle = handle;
    request.slot = slot;
    auto page = run_to_end(io, rd::run_runtime_operation(std::move(request)));
    if (!page) std::fprintf(stderr, "events.read: %s\n", page.error().c_str());
    bench::check(page.has_value() && page->at("events").as_array().size() == kEvents, "all events read");
    if (round == 0) entry_bytes = platform::json::write(*page).size() / kEvents;
  }
  double const rate = kRounds / bench::seconds_since(start);
  std::fprintf(stderr, "events.read: %zu bytes per answered event\n", entry_bytes);
  print("events.read", rate, baseline);
}

//! The session's actor reduced to its inbox: every DevTools call answered
//! at once.
asio::awaitable<void> answer_at_once(std::shared_ptr<rd::SessionInboxCore> inbox) {
  json::value const result = json::object{{"result", json::object{{"type", "number"}, {"value", 2}}}};
  for (;;) {
    while (auto command = inbox->pop()) {
      if (auto* request = std::get_if<rd::ControlRequest>(&*command)) request->reply.send(result);
    }
    if (inbox->closed) co_return;
    co_await inbox->arrived.wait();
  }
}

json::object const kCallParams{{"expression", "document.title.length + 1"}, {"returnByValue", true}};

asio::awaitable<std::size_t> calls_through_session(std::shared_ptr<rd::RuntimeHandle> handle, std::stop_token closing,
                                                  std::size_t count) {
  std::size_t answered = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto calling = rd::call_runtime_method(handle, closing, "page", std::string("17"), "Runtime.evaluate",
                                           kCallParams, std::chrono::seconds(30), std::nullopt);
    auto answer = co_await std::move(calling);
    answered += answer.has_value() ? 1 : 0;
  }
  co_return answered;
}

asio::awaitable<std::size_t> one_shot_round_trips(std::size_t count) {
  std::size_t answered = 0;
  json::value const result = json::object{{"result", json::object{{"type", "number"}, {"value", 2}}}};
  for (std::size_t i = 0; i < count; ++i) {
    auto [reply, answer] = rd::make_reply<rd::RpcAnswer>();
    auto text = platform::json::write(kCallParams);
    auto parsed = platform::json::parse(text);
    sink = sink + (parsed ? parsed->as_object().size() : 0);
    reply.send(result);
    auto value = co_await answer.wait();
    answered += value && value->has_value() ? 1 : 0;
  }
  co_return answered;
}

void calls_case() {
  constexpr std::size_t kCalls = 200'000;
  asio::io_context io;
  auto start = bench::Clock::now();
  bench::check(run_to_end(io, one_shot_round_trips(kCalls)) == kCalls, "round trips");
  double const baseline = kCalls / bench::seconds_since(start);

  auto session = std::make_shared<rd::DebugSession>();
  auto handle = rd::live_runtime_handle(session);
  auto inbox = session->inbox;
  asio::co_spawn(io, answer_at_once(inbox), asio::detached);
  start = bench::Clock::now();
  auto answered = run_to_end(io, [](std::shared_ptr<rd::RuntimeHandle> h, std::stop_token closing,
                                    std::shared_ptr<rd::SessionInboxCore> in,
                                    std::size_t count) -> asio::awaitable<std::size_t> {
    auto calling = calls_through_session(h, closing, count);
    auto done = co_await std::move(calling);
    in->close();
    co_return done;
  }(handle, session->token.get_token(), inbox, kCalls));
  double const rate = kCalls / bench::seconds_since(start);
  bench::check(answered == kCalls, "calls answered");
  print("devtools_call", rate, baseline);
}

json::object step_params(std::size_t i) {
  return json::object{{"type", "mouseMoved"}, {"x", static_cast<double>(i % 300)}, {"y", static_cast<double>(i % 500)}};
}

asio::awaitable<std::size_t> plain_steps(std::shared_ptr<QuickHandle> handle, std::size_t count) {
  std::stop_source closing;
  std::size_t sent = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto calling = rd::call_runtime_method(handle, closing.get_token(), "page", std::string("17"),
                                           "Input.dispatchMouseEvent", step_params(i), std::chrono::seconds(30),
                                           std::nullopt);
    auto answer = co_await std::move(calling);
    sent += answer.has_value() ? 1 : 0;
  }
  co_return sent;
}

void gesture_case() {
  constexpr std::size_t kSteps = 256;
  constexpr int kRounds = 400;
  auto handle = std::make_shared<QuickHandle>();
  asio::io_context io;
  auto start = bench::Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    bench::check(run_to_end(io, plain_steps(handle, kSteps)) == kSteps, "plain steps");
  }
  double const baseline = kRounds / bench::seconds_since(start);

  json::array events;
  for (std::size_t i = 0; i < kSteps; ++i) events.push_back(json::object{{"kind", "pointer"}, {"params", step_params(i)}});
  json::object const input{{"events", events}};
  // One input per round, made before the clock starts: the tool handler
  // takes the caller's input without a copy, so copying it here would time
  // the bench's own work.
  std::vector<json::object> inputs(kRounds, input);
  auto slot = std::make_shared<rd::RuntimeRecord>();
  start = bench::Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    auto guard = rd::acquire_write_fence(slot->fence, "input.gesture", json::value(reference()));
    bench::check(guard.has_value(), "fence");
    rd::RuntimeOperationRequest request;
    request.operation = "input.gesture";
    request.reference = reference();
    request.input = std::move(inputs[static_cast<std::size_t>(round)]);
    request.handle = handle;
    request.slot = slot;
    request.context = guard->context();
    auto done = run_to_end(io, rd::run_runtime_operation(std::move(request)));
    bench::check(done.has_value(), "gesture completed");
    guard->release();
  }
  double const rate = kRounds / bench::seconds_since(start);
  print("gesture_256", rate, baseline);
}

}  // namespace

int main() {
  events_case();
  calls_case();
  gesture_case();
  return 0;
}
