// Per-session queue gates: one session serialises, two sessions run side by
// side, the whole gate lock waits for every holder and keeps later shared
// requests behind it, and idle entries are pruned only past the bound.
#include "agent/host/common/queue_gates.hpp"
#include "support/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace agent::host {
namespace {

namespace asio = boost::asio;

struct GatesFixture {
  asio::io_context io;
  platform::AsyncSemaphore lock;
  QueueGates gates;
  std::vector<std::string> log;
  //! Released by the test to let holders finish.
  platform::Latch go;

  asio::awaitable<void> hold_session(std::string name, std::string session) {
    auto gate = co_await acquire_session_queue_gate(lock, gates, session);
    log.push_back(name + "+");
    co_await go.wait();
    log.push_back(name + "-");
  }
  asio::awaitable<void> hold_all(std::string name) {
    auto all = co_await acquire_all_queue_gates(lock);
    log.push_back(name + "+");
    log.push_back(name + "-");
  }
  void spawn(asio::awaitable<void> task) { asio::co_spawn(io, std::move(task), asio::detached); }
  //! Runs everything that can run now; waiters stay parked.
  void settle() {
    io.restart();
    io.poll();
  }
};

TEST(QueueGates, OneSessionSerialisesAndTwoSessionsHoldAtOnce) {
  GatesFixture f;
  f.spawn(f.hold_session("a1", "s1"));
  f.spawn(f.hold_session("a2", "s1"));
  f.spawn(f.hold_session("b", "s2"));
  f.settle();
  EXPECT_EQ(f.log, (std::vector<std::string>{"a1+", "b+"}));
  f.go.set();
  f.settle();
  EXPECT_EQ(f.log, (std::vector<std::string>{"a1+", "b+", "a1-", "b-", "a2+", "a2-"}));
}

TEST(QueueGates, WholeLockWaitsForHoldersAndLaterSharedRequestsQueueBehindIt) {
  GatesFixture f;
  f.spawn(f.hold_session("a", "s1"));
  f.spawn(f.hold_session("b", "s2"));
  f.settle();
  f.spawn(f.hold_all("all"));
  f.settle();
  f.spawn(f.hold_session("c", "s3"));
  f.settle();
  EXPECT_EQ(f.log, (std::vector<std::string>{"a+", "b+"}));
  f.go.set();
  f.settle();
  EXPECT_EQ(f.log, (std::vector<std::string>{"a+", "b+", "a-", "b-", "all+", "all-", "c+", "c-"}));
}

TEST(QueueGates, IdleEntriesArePrunedOnlyPastTheBound) {
  QueueGates gates;
  for (std::size_t i = 0; i < kQueueGatePruneAbove; ++i) gates.gate_for(test_support::cat("s", std::to_string(i)));
  auto held = gates.gate_for("busy");  // 1025 entries, one referenced outside
  EXPECT_EQ(gates.size(), kQueueGatePruneAbove + 1);
  gates.gate_for("fresh");
  // Past the bound: every idle entry goes, the referenced one stays, the
  // requested one is (re)created.
  EXPECT_EQ(gates.size(), 2u);
  EXPECT_EQ(gates.gate_for("busy"), held);
}

}  // namespace
}  // namespace agent::host
