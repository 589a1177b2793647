// The ordered shutdown on a hand-driven clock, with fakes in every task slot
// and a real store. The driver moves the clock to the next deadline waited
// for whenever everything else is idle, but never to the final deadline (the
// closing backup's) unless a case asks for it: the backup runs on a real
// thread, and the clock must not overtake it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/hub/event_hub.hpp"
#include "agent/host/common/gate_state.hpp"
#include "agent/host/daemon/host.hpp"
#include "agent/host/runs/run_engine.hpp"
#include "module_transport/main_bridge.hpp"
#include "unit/agent_host/hub_support.hpp"
#include "unit/agent_point/support.hpp"

namespace agent::host {
namespace {

namespace asio = boost::asio;
using namespace agent_point_test;
using namespace std::chrono_literals;
using platform::Result;

asio::awaitable<void> wait_forever(std::shared_ptr<platform::Latch> never) { co_await never->wait(); }

asio::awaitable<void> fail_now() {
  throw std::runtime_error("boom");
  co_return;
}

asio::awaitable<void> finish_after(std::shared_ptr<platform::ManualClock> clock,
                                   std::shared_ptr<platform::Latch> after, std::chrono::seconds length,
                                   std::shared_ptr<platform::Latch> finished) {
  co_await after->wait();
  co_await clock->wait_for(length);
  finished->set();
}

asio::awaitable<Result<void>> revoke_failing() { co_return platform::fail("revoke_failed", 500, {}); }

asio::awaitable<Result<void>> revoke_slow(std::shared_ptr<platform::ManualClock> clock) {
  co_await clock->wait_for(10s);
  co_return Result<void>{};
}

class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = point::open_agent_store(request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().details;
    store_ = *opened;
    state_ = std::make_shared<AgentHostState>();
    state_->store = store_;
    state_->clock = clock_;
    state_->main_bridge = std::make_shared<module_transport::MainBridge>();
    state_->notice = [lines = lines_](std::string_view line) { lines->emplace_back(line); };
    host_.state = state_;
    host_.shutdown = platform::StopSender(state_->shutdown_watch);
    start_ = clock_->now();
    recorder_.lines->clear();
  }

  //! Runs the shutdown to its end; gives its result and how long it took on
  //! the hand-driven clock.
  Result<void> drive(std::function<void()> at_deadline = {}) {
    std::optional<Result<void>> out;
    asio::co_spawn(io_, shutdown_agent_host(std::move(host_), pool_),
                   [&](std::exception_ptr error, Result<void> result) {
                     EXPECT_FALSE(error);
                     out = std::move(result);
                   });
    auto const limit = std::chrono::steady_clock::now() + 20s;
    bool const cut_allowed = static_cast<bool>(at_deadline);
    while (!out && std::chrono::steady_clock::now() < limit) {
      io_.restart();
      io_.poll();
      if (out) break;
      // Called once the shutdown has seen the deadline pass.
      if (at_deadline && clock_->now() >= start_ + kShutdownBudget) std::exchange(at_deadline, {})();
      auto const next = clock_->next_deadline();
      if (next && (cut_allowed || *next < start_ + kShutdownBudget)) {
        clock_->advance_to_next_deadline();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    elapsed_ = clock_->now() - start_;
    EXPECT_TRUE(out.has_value()) << "the shutdown did not end";
    return out.value_or(platform::fail("not_ended", 500, {}));
  }

  bool store_closed() {
    auto connection = store_->pool->acquire();
    return !connection && connection.error().code == point::codes::kPoolClosed;
  }

  platform::TaskHandle<void> spawn(asio::awaitable<void> body) {
    return platform::TaskHandle<void>::spawn(io_.get_executor(), std::move(body));
  }

  TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<point::PointStore> store_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<AgentHostState> state_;
  RunningHost host_;
  asio::io_context io_;
  platform::BlockingPool pool_{1, ""};
  platform::Clock::time_point start_;
  platform::Clock::duration elapsed_{};
  std::shared_ptr<platform::Latch> never_ = std::make_shared<platform::Latch>();
};

TEST_F(Shutdown, NothingToWaitForClosesTheStore) {
  auto result = drive();
  ASSERT_TRUE(result.has_value()) << result.error().code;
  EXPECT_EQ(elapsed_, 0s);
  EXPECT_TRUE(store_closed());
  EXPECT_TRUE(fs::exists(store_->paths.backup));
  EXPECT_EQ(state_->store, nullptr);
  EXPECT_TRUE(lines_->empty());
}

TEST_F(Shutdown, StopsAdmissionsAndSignalsEveryTask) {
  RunGate gate{"engine", "s1", std::nullopt};
  state_->gate_state.run_gates.push_back(gate);
  gate.finished->set();
  auto token = state_->shutdown.get_token();
  auto dispatcher = state_->dispatcher_cancel.get_token();
  bool pruned = false;
  state_->prune_dispatch_entries = [&] { pruned = true; };

  ASSERT_TRUE(drive().has_value());
  EXPECT_TRUE(state_->gate_state.stopping);
  EXPECT_TRUE(state_->shutdown_watch->is_set());
  EXPECT_TRUE(token.stop_requested());
  EXPECT_TRUE(dispatcher.stop_requested());
  EXPECT_TRUE(pruned);
  EXPECT_TRUE(gate.stop->is_set());
  EXPECT_TRUE(state_->stop_watch->is_set());
  // Admission now refuses whatever else holds.
  auto answer = admission_refusal(state_->gate_state, std::string_view("w1"), "s1", true);
  EXPECT_EQ(answer, admission_codes::kHostNotIdle);
}

TEST_F(Shutdown, RunThatNeverCompletesTimesOutAtFiftySeconds) {
  state_->gate_state.run_gates.push_back(RunGate{"engine", "s1", std::nullopt});
  auto result = drive();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, shutdown_codes::kRunCleanupTimeout);
  EXPECT_EQ(elapsed_, 50s);
  EXPECT_FALSE(store_closed());
}

TEST_F(Shutdown, RunWaitsShareTheDeadline) {
  RunGate first{"engine", "s1", std::nullopt};
  RunGate second{"engine", "s2", std::nullopt};
  state_->gate_state.run_gates = {first, second};
  auto started = std::make_shared<platform::Latch>();
  started->set();
  // Each run needs 40 s once the previous one has finished.
  asio::co_spawn(io_, finish_after(clock_, started, 40s, first.finished), asio::detached);
  asio::co_spawn(io_, finish_after(clock_, first.finished, 40s, second.finished), asio::detached);
  auto result = drive();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, shutdown_codes::kRunCleanupTimeout);
  EXPECT_EQ(elapsed_, 50s);
}

TEST_F(Shutdown, RunsThatFinishInTimeLetItGoOn) {
  RunGate gate{"engine", "s1", std::nullopt};
  state_->gate_state.run_gates = {gate};
  auto started = std::make_shared<platform::Latch>();
  started->set();
  asio::co_spawn(io_, finish_after(clock_, started, 30s, gate.finished), asio::detached);
  ASSERT_TRUE(drive().has_value());
  EXPECT_EQ(elapsed_, 30s);
  EXPECT_TRUE(store_closed());
}

TEST_F(Shutdown, HttpServerStillRunningAfterFiveSeconds) {
  host_.server = spawn(wait_forever(never_));
  auto server = host_.server;
  auto result = drive();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, shutdown_codes::kHttpShutdownFailed);
  EXPECT_EQ(elapsed_, 5s);
  io_.restart();
  io_.poll();
  EXPECT_TRUE(server.finished()) << "the hung server task is aborted";
  EXPECT_FALSE(store_closed());
}

TEST_F(Shutdown, HttpServerThatFailedOrEndsInTime) {
  host_.server = spawn(fail_now());
  auto failed = drive();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, shutdown_codes::kHttpShutdownFailed);
}

TEST_F(Shutdown, ServerEndingAfterTheSignalIsWaitedFor) {
  auto signal = state_->shutdown_watch;
  host_.server = spawn(finish_after(clock_, signal, 3s, std::make_shared<platform::Latch>()));
  ASSERT_TRUE(drive().has_value());
  EXPECT_EQ(elapsed_, 3s);
}

TEST_F(Shutdown, ScopeRevocationOnlyWritesALine) {
  state_->config.mcp_identity_source = McpIdentitySource{"http://127.0.0.1:1/", "t"};
  state_->revoke_mcp_identities = revoke_failing;
  ASSERT_TRUE(drive().has_value());
  EXPECT_EQ(*lines_, std::vector<std::string>{"agent_scope_revoke_failed"});
  EXPECT_TRUE(store_closed());
}

TEST_F(Shutdown, SlowScopeRevocationIsCutAtSixSeconds) {
  state_->config.mcp_identity_source = McpIdentitySource{"http://127.0.0.1:1/", "t"};
  auto clock = clock_;
  state_->revoke_mcp_identities = [clock] { return revoke_slow(clock); };
  ASSERT_TRUE(drive().has_value());
  EXPECT_EQ(elapsed_, 6s);
  EXPECT_EQ(*lines_, std::vector<std::string>{"agent_scope_revoke_failed"});
}

TEST_F(Shutdown, RevocationIsSkippedWithoutAnIdentitySource) {
  bool called = false;
  state_->revoke_mcp_identities = [&called]() -> asio::awaitable<Result<void>> {
    called = true;
    return revoke_failing();
  };
  ASSERT_TRUE(drive().has_value());
  EXPECT_FALSE(called);
  EXPECT_TRUE(lines_->empty());
}

asio::awaitable<void> open_and_hold(std::shared_ptr<EventHub> hub, std::string id,
                                    std::shared_ptr<std::vector<EventBroadcast::Receiver>> held) {
  auto receiver = co_await hub->open_session_feed(std::move(id));
  if (receiver) held->push_back(std::move(*receiver));
}

TEST_F(Shutdown, EventHubProducersStopAndAFailedOneIsReported) {
  auto store = std::make_shared<agent_host_test::FakeHubStore>();
  store->sessions = {"s1", "s2"};
  HubHost host;
  host.shutdown = state_->shutdown_watch;
  host.notice = [lines = lines_](std::string_view line) { lines->emplace_back(line); };
  auto hub = std::make_shared<EventHub>(store, clock_, std::move(host));
  state_->event_hub = hub;
  auto held = std::make_shared<std::vector<EventBroadcast::Receiver>>();
  asio::co_spawn(io_, open_and_hold(hub, "s1", held), asio::detached);
  asio::co_spawn(io_, open_and_hold(hub, "s2", held), asio::detached);
  io_.poll();
  ASSERT_EQ(hub->live_feed_count(), 2u);
  // The first session's producer fails at its next read.
  store->failing.insert("s1");
  clock_->advance(1s);
  io_.restart();
  io_.poll();

  ASSERT_TRUE(drive().has_value());
  EXPECT_EQ(*lines_, std::vector<std::string>{"agent_session_event_producer_failed: session_not_found"});
  EXPECT_TRUE(hub->is_shut_down());
  EXPECT_EQ(hub->live_feed_count(), 0u);
  EXPECT_TRUE(store_closed());
}

TEST_F(Shutdown, SummaryWorkerFailing) {
  host_.summary_worker = spawn(fail_now());
  auto failed = drive();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, shutdown_codes::kSummaryWorkerFailed);
  EXPECT_FALSE(store_closed());
}

TEST_F(Shutdown, SummaryWorkerHangingTimesOut) {
  host_.summary_worker = spawn(wait_forever(never_));
  auto hung = drive();
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().code, shutdown_codes::kSummaryCleanupTimeout);
  EXPECT_EQ(elapsed_, 50s);
  EXPECT_FALSE(store_closed());
}

TEST_F(Shutdown, UnconfirmedCleanupFailsAfterTheStoreIsClosed) {
  record_unconfirmed_cleanup(state_->gate_state.unconfirmed_cleanups, {std::string("w1"), "s1", "r1"});
  auto result = drive();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, shutdown_codes::kProjectCleanupUnconfirmed);
  EXPECT_TRUE(store_closed());
  EXPECT_TRUE(fs::exists(store_->paths.backup));
  EXPECT_TRUE(recorder_.lines->empty());
}

TEST_F(Shutdown, QueueGateHeldPastTheDeadline) {
  auto held = state_->queue_gate_lock.try_acquire();
  ASSERT_TRUE(held.has_value());
  auto result = drive();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, shutdown_codes::kQueueGateTimeout);
  EXPECT_EQ(elapsed_, 50s);
  EXPECT_FALSE(store_closed());
}

TEST_F(Shutdown, QueueGateReleasedInTime) {
  auto held = state_->queue_gate_lock.try_acquire();
  ASSERT_TRUE(held.has_value());
  auto release = [](std::shared_ptr<platform::ManualClock> clock,
                    platform::AsyncSemaphore::Permit permit) -> asio::awaitable<void> {
    co_await clock->wait_for(7s);
    permit.release();
  };
  asio::co_spawn(io_, release(clock_, std::move(*held)), asio::detached);
  ASSERT_TRUE(drive().has_value());
  EXPECT_EQ(elapsed_, 7s);
  EXPECT_TRUE(store_closed());
}

// The closing backup is still pending when the deadline passes: the pool's
// one thread is busy, the clock reaches 55 s, then the thread comes free.
TEST_F(Shutdown, BackupStillPendingAtTheDeadlineIsCut) {
  // An earlier backup whose bytes must survive, of a store that was there
  // before this start (one made new here would keep it without trying).
  store_->created_new = false;
  {
    std::ofstream old(store_->paths.backup, std::ios::binary | std::ios::trunc);
    old << "previous backup";
  }
  std::promise<void> release;
  auto gate = release.get_future().share();
  pool_.post([gate] { gate.wait(); });
  auto result = drive([&] { release.set_value(); });
  ASSERT_TRUE(result.has_value()) << result.error().code;
  EXPECT_EQ(elapsed_, 55s);
  std::ifstream in(store_->paths.backup, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "previous backup");
  ASSERT_EQ(recorder_.lines->size(), 1u);
  EXPECT_TRUE(recorder_.lines->front().starts_with("agent_store_backup_failed: ")) << recorder_.lines->front();
  EXPECT_TRUE(store_closed());
}

}  // namespace
}  // namespace agent::host

namespace agent::host {
namespace {

//! A run that registers 5 s into the shutdown and needs 20 s once cancelled.
asio::awaitable<void> register_during_shutdown(std::shared_ptr<platform::ManualClock> clock,
                                               std::shared_ptr<AgentHostState> state,
                                               std::shared_ptr<LiveRunState> live) {
  co_await clock->wait_for(5s);
  {
    auto guard = co_await state->gate_state.mutex.lock();
    register_live_run(state->gate_state, live);
  }
  auto cancel = live->cancel;
  co_await cancel->wait();
  co_await clock->wait_for(20s);
  live->task_done->set();
}

TEST_F(Shutdown, ARunRegisteredAfterTheStopBeganIsCancelledAndWaitedFor) {
  RunGate first{"engine", "s1", std::nullopt};
  state_->gate_state.run_gates = {first};
  auto started = std::make_shared<platform::Latch>();
  started->set();
  asio::co_spawn(io_, finish_after(clock_, started, 10s, first.finished), asio::detached);
  auto late = new_live_run("s2", std::nullopt, "req", "p", nullptr, std::nullopt, {}, "m");
  asio::co_spawn(io_, register_during_shutdown(clock_, state_, late), asio::detached);
  ASSERT_TRUE(drive().has_value());
  EXPECT_TRUE(late->cancel->is_set());
  EXPECT_EQ(elapsed_, 25s);
  EXPECT_TRUE(store_closed());
}

}  // namespace
}  // namespace agent::host
