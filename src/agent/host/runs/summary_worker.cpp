#include "agent/host/runs/summary_worker.hpp"

#include <utility>

#include "agent/host/runs/run_context.hpp"
#include "platform/race.hpp"

namespace agent::host {

namespace asio = boost::asio;

bool queue_summary_job(AgentHostState& state, std::string run_id) {
  auto& worker = state.summary_worker;
  if (worker.closed) return false;
  if (worker.queue.size() >= kSummaryQueueCapacity) {
    if (state.notice) state.notice("summary_queue_full run_id=" + run_id);
    return false;
  }
  worker.queue.push_back(std::move(run_id));
  worker.queue_ready->set();
  return true;
}

namespace {

asio::awaitable<void> background_summary(std::shared_ptr<AgentHostState> state, platform::BlockingPool* pool,
                                         std::string run_id, platform::StopReceiver shutdown) {
  auto store = state->store;
  // The job records what it produces itself; its result is not used here.
  auto done = co_await run_context_job(std::move(store), *pool, std::move(run_id), ContextJobMode::background,
                                       std::move(shutdown));
  (void)done;
}

asio::awaitable<void> summary_latch_set(std::shared_ptr<platform::Latch> latch) { co_await latch->wait(); }

asio::awaitable<void> summary_shutdown_seen(platform::StopReceiver shutdown) { co_await shutdown.wait(); }

}  // namespace

SummaryJob background_summary_job(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool) {
  return [state = std::move(state), pool = &pool](std::string run_id, platform::StopReceiver shutdown) {
    return background_summary(state, pool, std::move(run_id), std::move(shutdown));
  };
}

asio::awaitable<void> summary_worker_loop(std::shared_ptr<AgentHostState> state, platform::StopReceiver shutdown,
                                          SummaryJob job) {
  auto& worker = state->summary_worker;
  for (;;) {
    // The shutdown first: a queued job does not hold it up.
    if (shutdown.fired()) break;
    if (worker.queue.empty()) {
      if (worker.closed) break;
      // A set latch would end the wait at once: start a fresh one.
      if (worker.queue_ready->is_set()) worker.queue_ready = std::make_shared<platform::Latch>();
      auto arrived = summary_latch_set(worker.queue_ready);
      auto stopped = summary_shutdown_seen(shutdown);
      co_await platform::race(std::move(stopped), std::move(arrived));
      continue;
    }
    std::string run_id = std::move(worker.queue.front());
    worker.queue.pop_front();
    co_await job(std::move(run_id), shutdown);
  }
  worker.closed = true;
  worker.queue.clear();
}

}  // namespace agent::host
