#include "workspace/host/remote_debug/session/log_sink.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <utility>

#include "platform/race.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;
namespace json = boost::json;

namespace log_sink_detail {

asio::awaitable<void> send_into(LogBatchSender send, json::value body, std::shared_ptr<std::optional<bool>> slot) {
  auto sending = send(std::move(body));
  bool const sent = co_await std::move(sending);
  *slot = sent;
}

asio::awaitable<void> join_send(platform::TaskHandle<void> task) { (void)co_await task.join(); }

asio::awaitable<void> run_forwarder(std::shared_ptr<TraceQueue> queue, std::shared_ptr<std::uint64_t> dropped,
                                    LogBatchSender send, std::stop_token token,
                                    std::shared_ptr<platform::Clock> clock) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<platform::Clock::time_point> deadline;
  auto next_tick = clock->now();
  auto begin_drain = [&] {
    // Writers count every further record as lost.
    queue->consumer_alive = false;
    deadline = clock->now() + kLogGrace;
  };
  auto discard_rest = [&](std::size_t extra) {
    *dropped += extra + queue->records.size();
    queue->records.clear();
  };
  for (;;) {
    // 1.
    if (!deadline) {
      if (token.stop_requested()) {
        begin_drain();
      } else {
        if (clock->now() < next_tick) {
          auto stopped = wait_stopped(token);
          auto tick = clock->wait_until(next_tick);
          (void)co_await platform::race(std::move(stopped), std::move(tick));
        }
        if (token.stop_requested()) {
          begin_drain();
        } else {
          // Missed ticks come in a burst.
          next_tick += kLogTick;
        }
      }
    }
    // 2.
    if (deadline && clock->now() >= *deadline) {
      discard_rest(0);
      co_return;
    }
    // 3.
    json::array batch;
    while (batch.size() < kLogBatchRecords && !queue->records.empty()) {
      batch.push_back(std::move(queue->records.front()));
      queue->records.pop_front();
    }
    if (batch.empty()) {
      if (deadline) co_return;
      continue;
    }
    // 4.
    if (auto const lost = std::exchange(*dropped, 0); lost > 0) {
      if (auto* first = batch[0].if_object()) {
        auto& fields = (*first)["fields"];
        if (!fields.is_object()) fields = json::object{};
        fields.as_object()["droppedRecords"] = lost;
      }
    }
    auto const size = batch.size();
    // 5. The send is one task, so that a cancellation does not cut it.
    auto outcome = std::make_shared<std::optional<bool>>();
    auto task = platform::TaskHandle<void>::spawn(executor, send_into(send, log_batch_body(std::move(batch)), outcome));
    if (!deadline) {
      auto joined = join_send(task);
      auto stopped = wait_stopped(token);
      (void)co_await platform::race(std::move(joined), std::move(stopped));
      if (!task.finished()) begin_drain();
    }
    if (!task.finished()) {
      auto joined = join_send(task);
      auto late = clock->wait_until(*deadline);
      (void)co_await platform::race(std::move(joined), std::move(late));
      if (!task.finished()) {
        task.abort();
        discard_rest(size);
        co_return;
      }
    }
    // 6.
    if (!outcome->value_or(false)) *dropped += size;
  }
}

}  // namespace log_sink_detail

json::value log_batch_body(json::array records) {
  json::object params;
  params["records"] = std::move(records);
  json::object body;
  body["method"] = "debug.logs";
  body["params"] = std::move(params);
  return body;
}

std::shared_ptr<RemoteDebugLogSink> make_log_sink(std::string transport, std::shared_ptr<platform::Clock> clock) {
  if (!clock) clock = platform::steady_clock();
  auto sink = std::make_shared<RemoteDebugLogSink>();
  sink->transport = std::move(transport);
  sink->records = std::make_shared<TraceQueue>(kLogSinkRecords);
  sink->dropped = std::make_shared<std::uint64_t>(0);
  sink->clock = std::move(clock);
  return sink;
}

void start_log_forwarder(RemoteDebugLogSink& sink, asio::any_io_executor executor, LogBatchSender send,
                         std::stop_token token) {
  sink.forwarder = platform::TaskHandle<void>::spawn(
      executor, log_sink_detail::run_forwarder(sink.records, sink.dropped, std::move(send), std::move(token),
                                               sink.clock));
}

}  // namespace workspace::host::remote_debug
