// The summary worker with a job the test holds: ids in order, one job at a
// time, the shutdown while idle and while a job runs, the full queue that
// drops an id with one line and never waits, and the id a finished run
// leaves.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "agent/host/runs/summary_worker.hpp"
#include "platform/async_lock.hpp"
#include "platform/task.hpp"
#include "support/run_task.hpp"

namespace agent::host {
namespace {

namespace asio = boost::asio;

//! What the held job saw: the ids in the order they ran, and the most jobs
//! that ever ran at once.
struct HeldJobs {
  std::vector<std::string> started;
  std::vector<std::string> ended;
  int running = 0;
  int most_at_once = 0;
  //! Each job waits for this before it ends; replaced to hold the next.
  std::shared_ptr<platform::Latch> release = std::make_shared<platform::Latch>();
};

asio::awaitable<void> held_summary(std::shared_ptr<HeldJobs> jobs, std::string run_id) {
  jobs->started.push_back(run_id);
  ++jobs->running;
  jobs->most_at_once = std::max(jobs->most_at_once, jobs->running);
  auto release = jobs->release;
  co_await release->wait();
  --jobs->running;
  jobs->ended.push_back(std::move(run_id));
}

class SummaryWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->notice = [lines = lines_](std::string_view line) { lines->emplace_back(line); };
  }
  //! Spawns the worker; `done_` turns true when it ends.
  void start() {
    SummaryJob job = [jobs = jobs_](std::string run_id, platform::StopReceiver) {
      return held_summary(jobs, std::move(run_id));
    };
    asio::co_spawn(io_, summary_worker_loop(state_, platform::StopReceiver(shutdown_), std::move(job)),
                   [done = done_](std::exception_ptr error) {
                     EXPECT_FALSE(error);
                     *done = true;
                   });
    settle();
  }
  //! Runs whatever is ready now.
  void settle() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  std::shared_ptr<AgentHostState> state_ = std::make_shared<AgentHostState>();
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<platform::Latch> shutdown_ = std::make_shared<platform::Latch>();
  std::shared_ptr<HeldJobs> jobs_ = std::make_shared<HeldJobs>();
  std::shared_ptr<bool> done_ = std::make_shared<bool>(false);
};

TEST_F(SummaryWorker, JobsRunOneAtATimeInTheOrderQueued) {
  start();
  for (auto const* id : {"r1", "r2", "r3"}) EXPECT_TRUE(queue_summary_job(*state_, id));
  settle();
  EXPECT_EQ(jobs_->started, (std::vector<std::string>{"r1"}));
  // Released jobs end and the next starts; the latch stays set for all.
  jobs_->release->set();
  test_support::run_until(io_, [&] { return jobs_->ended.size() == 3; });
  EXPECT_EQ(jobs_->ended, (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(jobs_->most_at_once, 1);
  // Idle again, a later id still reaches it.
  EXPECT_TRUE(queue_summary_job(*state_, "r4"));
  test_support::run_until(io_, [&] { return jobs_->ended.size() == 4; });
  EXPECT_EQ(jobs_->ended.back(), "r4");
  EXPECT_FALSE(*done_);
  shutdown_->set();
  test_support::run_until(io_, [&] { return *done_; });
  EXPECT_TRUE(*done_);
}

TEST_F(SummaryWorker, AShutdownWhileIdleEndsItAtOnce) {
  start();
  EXPECT_FALSE(*done_);
  shutdown_->set();
  settle();
  EXPECT_TRUE(*done_);
  // Gone: later ids are dropped without a line.
  EXPECT_FALSE(queue_summary_job(*state_, "late"));
  EXPECT_TRUE(lines_->empty());
}

TEST_F(SummaryWorker, AShutdownDuringAJobEndsItRightAfterThatJob) {
  start();
  EXPECT_TRUE(queue_summary_job(*state_, "r1"));
  EXPECT_TRUE(queue_summary_job(*state_, "r2"));
  settle();
  ASSERT_EQ(jobs_->started, (std::vector<std::string>{"r1"}));
  shutdown_->set();
  settle();
  EXPECT_FALSE(*done_);
  jobs_->release->set();
  test_support::run_until(io_, [&] { return *done_; });
  EXPECT_TRUE(*done_);
  EXPECT_EQ(jobs_->ended, (std::vector<std::string>{"r1"}));
  EXPECT_TRUE(state_->summary_worker.queue.empty());
}

TEST_F(SummaryWorker, AFullQueueDropsTheIdWithOneLineAndNeverWaits) {
  start();
  // The first id is taken at once and held; 64 more fill the queue.
  EXPECT_TRUE(queue_summary_job(*state_, "held"));
  settle();
  ASSERT_EQ(jobs_->started.size(), 1u);
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(queue_summary_job(*state_, "r" + std::to_string(i))) << i;
  EXPECT_FALSE(queue_summary_job(*state_, "r64"));
  EXPECT_EQ(*lines_, (std::vector<std::string>{"summary_queue_full run_id=r64"}));
  jobs_->release->set();
  test_support::run_until(io_, [&] { return jobs_->ended.size() == 65; });
  EXPECT_EQ(jobs_->ended.size(), 65u);
  EXPECT_EQ(jobs_->ended.back(), "r63");
  shutdown_->set();
  test_support::run_until(io_, [&] { return *done_; });
}

}  // namespace
}  // namespace agent::host
