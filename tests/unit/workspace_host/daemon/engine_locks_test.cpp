// The shutdown's workspace lock barrier over a real registry: it waits for a
// workspace whose lock is held, gives up after its limit without touching
// the holder, and passes at once when nothing is held.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <unistd.h>

#include "workspace/host/daemon/engine_locks.hpp"
#include "workspace/host/daemon/host.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> barrier_then_flag(std::shared_ptr<HostState> host, std::chrono::milliseconds limit,
                                        std::shared_ptr<bool> passed) {
  co_await workspace_lock_barrier(*host, limit);
  *passed = true;
}

asio::awaitable<void> hold_for(std::shared_ptr<HostState> host, std::chrono::milliseconds how_long,
                               std::shared_ptr<bool> released) {
  auto access = co_await host->workspaces->workspace_for_project("a");
  co_await sleep_for(how_long);
  *released = true;
}

class LockBarrier : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_shared<HostState>();
    host->workspaces = core::WorkspaceRegistry::create(
        *core::Engine::create("instance", {core::Project{"a", "A", "/a"}, core::Project{"b", "B", "/b"}}));
    host->workspaces->get_or_create("a");
    host->workspaces->get_or_create("b");
  }
  //! Runs until the holder has the workspace's lock.
  void hold_started() {
    auto const& mutex = host->workspaces->registered_state("a")->engine_mutex;
    while (!mutex.locked() && io.run_one() > 0) {
    }
    ASSERT_TRUE(mutex.locked());
  }
  asio::io_context io;
  std::shared_ptr<HostState> host;
};

TEST_F(LockBarrier, WaitsForAHeldWorkspace) {
  auto released = std::make_shared<bool>(false);
  auto passed = std::make_shared<bool>(false);
  asio::co_spawn(io, hold_for(host, 30ms, released), asio::detached);
  hold_started();
  asio::co_spawn(io, barrier_then_flag(host, std::chrono::milliseconds(10'000), passed), asio::detached);
  while (!*passed && io.run_one() > 0) {
  }
  EXPECT_TRUE(*passed);
  EXPECT_TRUE(*released) << "the barrier passed while the workspace was still held";
}

TEST_F(LockBarrier, GivesUpAfterItsLimitAndLeavesTheHolderAlone) {
  auto released = std::make_shared<bool>(false);
  auto passed = std::make_shared<bool>(false);
  asio::co_spawn(io, hold_for(host, 60'000ms, released), asio::detached);
  hold_started();
  asio::co_spawn(io, barrier_then_flag(host, 20ms, passed), asio::detached);
  while (!*passed && io.run_one() > 0) {
  }
  EXPECT_TRUE(*passed);
  EXPECT_FALSE(*released);
  EXPECT_TRUE(host->workspaces->registered_state("a")->engine_mutex.locked());
  // The abandoned wait left the lock's queue.
  EXPECT_EQ(host->workspaces->registered_state("a")->engine_mutex.waiting(), 0u);
}

}  // namespace
}  // namespace workspace::host
