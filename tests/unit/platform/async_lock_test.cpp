#include "platform/async_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace asio = boost::asio;
using platform::AsyncMutex;
using platform::AsyncSemaphore;
using platform::WakeAllNotifier;

namespace {

using Log = std::vector<std::string>;

// A latch a test opens by hand, so holders keep their hold across awaits
// until the test lets them go.
struct Gate {
  explicit Gate() = default;
  WakeAllNotifier notifier;
  bool open = false;
  void release() {
    open = true;
    notifier.notify_all();
  }
};

asio::awaitable<void> wait_gate(std::shared_ptr<Gate> gate) {
  while (!gate->open) co_await gate->notifier.wait();
}

asio::awaitable<void> reader(AsyncSemaphore& lock, std::shared_ptr<Gate> gate, std::shared_ptr<Log> log, std::string name) {
  auto hold = co_await lock.acquire();
  log->push_back(name + "+");
  co_await wait_gate(gate);
  log->push_back(name + "-");
}

asio::awaitable<void> writer(AsyncSemaphore& lock, std::shared_ptr<Gate> gate, std::shared_ptr<Log> log, std::string name) {
  auto hold = co_await lock.acquire_all();
  log->push_back(name + "+");
  co_await wait_gate(gate);
  log->push_back(name + "-");
}

// Lets every ready handler run without blocking on outstanding work.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

void spawn(asio::io_context& io, asio::awaitable<void> task, std::exception_ptr* failure = nullptr) {
  asio::co_spawn(io, std::move(task), [failure](std::exception_ptr e) {
    if (failure) *failure = e;
  });
}

}  // namespace

TEST(AsyncSemaphore, ReadersShareWritersExcludeInArrivalOrder) {
  asio::io_context io;
  AsyncSemaphore lock;
  auto log = std::make_shared<Log>();
  std::vector<std::shared_ptr<Gate>> gates;
  for (int i = 0; i < 5; ++i) gates.push_back(std::make_shared<Gate>());
  // r1 and r2 read together; w arrives next and waits for them; r3 arrives
  // after w and must wait behind it; w2 comes last.
  spawn(io, reader(lock, gates[0], log, "r1"));
  spawn(io, reader(lock, gates[1], log, "r2"));
  settle(io);
  spawn(io, writer(lock, gates[2], log, "w"));
  settle(io);
  spawn(io, reader(lock, gates[3], log, "r3"));
  spawn(io, writer(lock, gates[4], log, "w2"));
  settle(io);
  EXPECT_EQ(*log, (Log{"r1+", "r2+"}));
  EXPECT_EQ(lock.taken(), 2u);
  EXPECT_EQ(lock.waiting(), 3u);
  EXPECT_FALSE(lock.try_acquire()) << "a waiting writer holds back new readers";

  gates[0]->release();
  settle(io);
  EXPECT_EQ(log->back(), "r1-");
  EXPECT_FALSE(lock.all_taken()) << "the writer waits for every reader";
  gates[1]->release();
  settle(io);
  EXPECT_EQ(*log, (Log{"r1+", "r2+", "r1-", "r2-", "w+"}));
  EXPECT_TRUE(lock.all_taken());
  EXPECT_EQ(lock.taken(), 0u);

  gates[2]->release();
  settle(io);
  EXPECT_EQ(log->back(), "r3+");
  EXPECT_FALSE(lock.all_taken());
  gates[3]->release();
  settle(io);
  EXPECT_EQ(log->back(), "w2+");
  gates[4]->release();
  settle(io);
  EXPECT_EQ(*log, (Log{"r1+", "r2+", "r1-", "r2-", "w+", "w-", "r3+", "r3-", "w2+", "w2-"}));
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_TRUE(lock.try_acquire_all());
}

TEST(AsyncSemaphore, ReaderLimitQueuesFurtherReaders) {
  asio::io_context io;
  AsyncSemaphore lock(2);
  auto log = std::make_shared<Log>();
  auto gate = std::make_shared<Gate>();
  auto last = std::make_shared<Gate>();
  spawn(io, reader(lock, gate, log, "a"));
  spawn(io, reader(lock, gate, log, "b"));
  spawn(io, reader(lock, last, log, "c"));
  settle(io);
  EXPECT_EQ(*log, (Log{"a+", "b+"}));
  EXPECT_EQ(lock.waiting(), 1u);
  gate->release();
  settle(io);
  EXPECT_EQ(log->back(), "c+");
  last->release();
  settle(io);
  EXPECT_EQ(lock.taken(), 0u);
}

TEST(AsyncSemaphore, CancelledWaitersLeaveNoHoldBehind) {
  struct Case {
    char const* name;
    bool cancel_writer;  // otherwise the cancelled waiter is a reader behind a writer
  };
  for (Case const c : {Case{"waiting writer", true}, Case{"waiting reader", false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    AsyncSemaphore lock;
    auto log = std::make_shared<Log>();
    auto first = std::make_shared<Gate>();
    auto cancelled_gate = std::make_shared<Gate>();
    auto behind = std::make_shared<Gate>();
    asio::cancellation_signal cancel;
    std::exception_ptr failure;

    if (c.cancel_writer) {
      spawn(io, reader(lock, first, log, "r1"));
      settle(io);
      asio::co_spawn(io, writer(lock, cancelled_gate, log, "w"),
                     asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { failure = e; }));
      settle(io);
      spawn(io, reader(lock, behind, log, "r2"));
      settle(io);
      EXPECT_EQ(*log, (Log{"r1+"})) << "r2 waits behind the writer";
    } else {
      spawn(io, writer(lock, first, log, "w1"));
      settle(io);
      asio::co_spawn(io, reader(lock, cancelled_gate, log, "r"),
                     asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { failure = e; }));
      settle(io);
      spawn(io, writer(lock, behind, log, "w2"));
      settle(io);
    }
    EXPECT_EQ(lock.waiting(), 2u);
    cancel.emit(asio::cancellation_type::terminal);
    settle(io);
    ASSERT_TRUE(failure) << "the cancelled wait ends in an error";
    // The reader behind a cancelled writer is served at once; the writer
    // behind a cancelled reader still waits for w1.
    EXPECT_EQ(lock.waiting(), c.cancel_writer ? 0u : 1u);
    if (c.cancel_writer) {
      EXPECT_EQ(*log, (Log{"r1+", "r2+"})) << "the reader behind the cancelled writer gets in";
    }
    first->release();
    settle(io);
    behind->release();
    settle(io);
    EXPECT_EQ(lock.taken(), 0u);
    EXPECT_FALSE(lock.all_taken());
    EXPECT_EQ(lock.waiting(), 0u);
    EXPECT_TRUE(lock.try_acquire_all()) << "nothing leaked";
  }
}

TEST(AsyncSemaphore, GrantThatRacesWithCancellationIsGivenBack) {
  asio::io_context io;
  AsyncSemaphore lock;
  auto log = std::make_shared<Log>();
  auto hold = lock.try_acquire_all();
  ASSERT_TRUE(hold);
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool done = false;
  // Whether the waiter ends in its lock wait or at its next await, the
  // grant must not outlive the cancelled task.
  auto closed = std::make_shared<Gate>();
  asio::co_spawn(io, reader(lock, closed, log, "r"), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   failure = e;
                   done = true;
                 }));
  settle(io);
  ASSERT_EQ(lock.waiting(), 1u);
  // Grant and cancel before the waiter runs again.
  hold->release();
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(done);
  EXPECT_TRUE(failure);
  EXPECT_EQ(lock.taken(), 0u);
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_TRUE(lock.try_acquire_all());
}

TEST(AsyncSemaphore, WaiterDestroyedWithItsContextLeavesTheQueue) {
  AsyncSemaphore lock;
  auto hold = lock.try_acquire_all();
  ASSERT_TRUE(hold);
  auto log = std::make_shared<Log>();
  {
    asio::io_context io;
    auto gate = std::make_shared<Gate>();
    spawn(io, reader(lock, gate, log, "r"));
    spawn(io, writer(lock, gate, log, "w"));
    settle(io);
    EXPECT_EQ(lock.waiting(), 2u);
  }  // the suspended coroutine frames are destroyed here
  EXPECT_EQ(lock.waiting(), 0u);
  hold->release();
  EXPECT_FALSE(lock.all_taken());
  EXPECT_EQ(lock.taken(), 0u);
  EXPECT_TRUE(log->empty());

  // Granted, but the context goes away before the waiter resumes: the grant
  // is given back with the frame.
  hold = lock.try_acquire_all();
  ASSERT_TRUE(hold);
  {
    asio::io_context io;
    auto gate = std::make_shared<Gate>();
    spawn(io, reader(lock, gate, log, "late"));
    settle(io);
    ASSERT_EQ(lock.waiting(), 1u);
    hold->release();
    EXPECT_EQ(lock.taken(), 1u) << "granted on release";
  }
  EXPECT_EQ(lock.taken(), 0u);
  EXPECT_TRUE(lock.try_acquire_all());
  EXPECT_TRUE(log->empty());
}

namespace {

asio::awaitable<void> fail_while_holding(AsyncMutex& mutex) {
  auto guard = co_await mutex.lock();
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("task failed");
}

asio::awaitable<void> count_under_mutex(AsyncMutex& mutex, std::shared_ptr<int> inside, std::shared_ptr<int> most) {
  auto guard = co_await mutex.lock();
  ++*inside;
  *most = std::max(*most, *inside);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  --*inside;
}

}  // namespace

TEST(AsyncMutex, ReleasedOnEveryPathAndOneHolderAtATime) {
  asio::io_context io;
  AsyncMutex mutex;
  std::exception_ptr failure;
  spawn(io, fail_while_holding(mutex), &failure);
  auto inside = std::make_shared<int>(0);
  auto most = std::make_shared<int>(0);
  for (int i = 0; i < 4; ++i) spawn(io, count_under_mutex(mutex, inside, most));
  io.run();
  ASSERT_TRUE(failure);
  EXPECT_EQ(*most, 1);
  EXPECT_FALSE(mutex.locked());
  EXPECT_EQ(mutex.waiting(), 0u);
}

namespace {

asio::awaitable<void> wait_and_count(WakeAllNotifier& notifier, std::shared_ptr<int> woken) {
  co_await notifier.wait();
  ++*woken;
}

}  // namespace

TEST(WakeAllNotifier, WakesCurrentWaitersOnlyAndForgetsCancelledOnes) {
  asio::io_context io;
  WakeAllNotifier notifier;
  auto woken = std::make_shared<int>(0);
  notifier.notify_all();  // nobody waits: nothing is kept
  spawn(io, wait_and_count(notifier, woken));
  spawn(io, wait_and_count(notifier, woken));
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  asio::co_spawn(io, wait_and_count(notifier, woken),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { failure = e; }));
  settle(io);
  EXPECT_EQ(*woken, 0);
  EXPECT_EQ(notifier.waiting(), 3u);
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(failure);
  EXPECT_EQ(notifier.waiting(), 2u);
  notifier.notify_all();
  settle(io);
  EXPECT_EQ(*woken, 2);
  EXPECT_EQ(notifier.waiting(), 0u);
}

namespace {

struct Tally {
  int readers = 0;
  bool writer = false;
  int next_arrival = 0;
  std::vector<int> grants;
  bool violated = false;
};

// Marks the hold in the tally for as long as the task keeps it, whichever
// way the task ends.
struct Inside {
  Tally& tally;
  bool exclusive;
  Inside(Tally& t, bool e) : tally(t), exclusive(e) {
    if (tally.writer || (exclusive && tally.readers > 0)) tally.violated = true;
    if (exclusive) {
      tally.writer = true;
    } else {
      ++tally.readers;
    }
  }
  ~Inside() {
    if (exclusive) {
      tally.writer = false;
    } else {
      --tally.readers;
    }
  }
};

asio::awaitable<void> hold_for(AsyncSemaphore& lock, std::shared_ptr<Tally> tally, bool exclusive, int steps) {
  int const me = tally->next_arrival++;
  auto executor = co_await asio::this_coro::executor;
  if (exclusive) {
    auto hold = co_await lock.acquire_all();
    tally->grants.push_back(me);
    Inside inside(*tally, true);
    for (int i = 0; i < steps; ++i) co_await asio::post(executor, asio::use_awaitable);
  } else {
    auto hold = co_await lock.acquire();
    tally->grants.push_back(me);
    Inside inside(*tally, false);
    for (int i = 0; i < steps; ++i) co_await asio::post(executor, asio::use_awaitable);
  }
}

}  // namespace

// Many readers and writers interleaved at every await, some cancelled while
// they wait or while they hold: never a writer beside anyone, every task
// ends (nobody is left stuck behind a cancelled waiter), and the lock is
// free at the end. (Arrival order is checked step by step above; here tasks
// record their grant only when they resume, which may differ from it.)
TEST(AsyncSemaphore, InterleavedTasksWithCancellationsKeepExclusionAndOrder) {
  for (unsigned seed : {1u, 7u, 42u}) {
    SCOPED_TRACE(seed);
    asio::io_context io;
    AsyncSemaphore lock(3);
    auto tally = std::make_shared<Tally>();
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
    std::size_t ended = 0;
    unsigned state = seed;
    auto next = [&state](unsigned bound) {
      state = state * 1103515245u + 12345u;
      return (state >> 16) % bound;
    };
    for (int round = 0; round < 400; ++round) {
      if (next(3) == 0) {
        signals.push_back(std::make_unique<asio::cancellation_signal>());
        asio::co_spawn(io, hold_for(lock, tally, next(4) == 0, static_cast<int>(next(6))),
                       asio::bind_cancellation_slot(signals.back()->slot(), [&ended](std::exception_ptr) { ++ended; }));
      }
      if (next(10) == 0 && !signals.empty()) signals[next(static_cast<unsigned>(signals.size()))]->emit(
          asio::cancellation_type::terminal);
      io.restart();
      io.poll_one();
    }
    io.restart();
    io.run();
    EXPECT_FALSE(tally->violated);
    EXPECT_EQ(ended, signals.size());
    EXPECT_GT(tally->grants.size(), 20u);
    EXPECT_EQ(lock.taken(), 0u);
    EXPECT_FALSE(lock.all_taken());
    EXPECT_EQ(lock.waiting(), 0u);
  }
}

namespace {

asio::awaitable<void> wait_latch(platform::Latch& latch, int& woken) {
  co_await latch.wait();
  ++woken;
}

TEST(Latch, WakesEarlyWaitersAndLetsLateOnesThroughAtOnce) {
  asio::io_context io;
  platform::Latch latch;
  int woken = 0;
  asio::co_spawn(io, wait_latch(latch, woken), asio::detached);
  io.poll();
  EXPECT_EQ(woken, 0);
  latch.set();
  latch.set();  // a second set changes nothing
  io.poll();
  EXPECT_EQ(woken, 1);
  io.restart();  // the loop ran out of work
  asio::co_spawn(io, wait_latch(latch, woken), asio::detached);
  io.poll();
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(latch.is_set());
}

asio::awaitable<void> wait_idle(std::shared_ptr<platform::InFlightGate> gate, bool& idle) {
  co_await gate->wait_idle();
  idle = true;
}

TEST(InFlightGate, StopWaitsUntilTheLastPassIsLeft) {
  asio::io_context io;
  auto gate = std::make_shared<platform::InFlightGate>();
  bool idle = false;
  {
    auto first = platform::InFlightGate::enter(gate);
    auto second = platform::InFlightGate::enter(gate);
    EXPECT_EQ(gate->in_flight(), 2u);
    asio::co_spawn(io, wait_idle(gate, idle), asio::detached);
    io.poll();
    first.leave();
    io.poll();
    EXPECT_FALSE(idle) << "one task is still in flight";
    auto moved = std::move(second);
    EXPECT_EQ(gate->in_flight(), 1u);
  }
  io.poll();
  EXPECT_TRUE(idle);
  EXPECT_EQ(gate->in_flight(), 0u);
  bool again = false;
  io.restart();  // the loop ran out of work
  asio::co_spawn(io, wait_idle(gate, again), asio::detached);
  io.poll();
  EXPECT_TRUE(again) << "an idle gate lets a waiter through at once";
}

}  // namespace

// ---- n permits at a time ---------------------------------------------------------------

namespace {

//! Takes `n` permits, logs what came and keeps the hold until `gate` opens.
asio::awaitable<void> counted(AsyncSemaphore& lock, std::uint32_t n, std::shared_ptr<Gate> gate,
                              std::shared_ptr<Log> log, std::string name) {
  auto hold = co_await lock.acquire(n);
  if (!hold) {
    log->push_back(name + " refused");
    co_return;
  }
  log->push_back(name + "+" + std::to_string(hold->count()));
  co_await wait_gate(gate);
  log->push_back(name + "-");
}

}  // namespace

TEST(AsyncSemaphorePermits, MixedSizesAreServedInArrivalOrder) {
  asio::io_context io;
  AsyncSemaphore lock(10);
  auto a = lock.try_acquire(4u);
  auto b = lock.try_acquire(4u);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(lock.try_acquire(4u)) << "only 2 permits are left";
  EXPECT_EQ(lock.available(), 2u);
  auto log = std::make_shared<Log>();
  auto gate = std::make_shared<Gate>();
  spawn(io, counted(lock, 8, gate, log, "big"));
  settle(io);
  spawn(io, counted(lock, 1, gate, log, "small"));
  settle(io);
  EXPECT_TRUE(log->empty()) << "the 1 fits, but waits behind the 8 that came first";
  EXPECT_FALSE(lock.try_acquire(1u)) << "no try ahead of a waiter";
  a->release();
  settle(io);
  EXPECT_TRUE(log->empty()) << "6 free: still short of the head's 8";
  b->release();
  settle(io);
  EXPECT_EQ(*log, (Log{"big+8", "small+1"}));
  EXPECT_EQ(lock.taken(), 9u);
  gate->release();
  settle(io);
  EXPECT_EQ(lock.taken(), 0u);
  EXPECT_EQ(lock.available(), 10u);
}

TEST(AsyncSemaphorePermits, CancelledWaiterTakesNothingAndTheNextIsServed) {
  asio::io_context io;
  AsyncSemaphore lock(10);
  auto held = lock.try_acquire(7u);
  ASSERT_TRUE(held);
  auto log = std::make_shared<Log>();
  auto gate = std::make_shared<Gate>();
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  asio::co_spawn(io, counted(lock, 5, gate, log, "five"),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { failure = e; }));
  settle(io);
  spawn(io, counted(lock, 3, gate, log, "three"));
  settle(io);
  EXPECT_EQ(lock.waiting(), 2u);
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(failure) << "a cancelled wait throws";
  EXPECT_EQ(*log, (Log{"three+3"})) << "once the 5 left the head, the 3 fits";
  EXPECT_EQ(lock.taken(), 10u);
  held->release();
  gate->release();
  settle(io);
  EXPECT_EQ(lock.taken(), 0u) << "the cancelled wait gave nothing back twice";
  EXPECT_EQ(lock.available(), 10u);
}

TEST(AsyncSemaphorePermits, CloseFailsEveryWaiterAndEveryLaterRequest) {
  asio::io_context io;
  AsyncSemaphore lock(10);
  auto held = lock.try_acquire(10u);
  ASSERT_TRUE(held);
  auto log = std::make_shared<Log>();
  auto gate = std::make_shared<Gate>();
  spawn(io, counted(lock, 2, gate, log, "x"));
  spawn(io, counted(lock, 9, gate, log, "y"));
  std::exception_ptr single_failure;
  spawn(io, [](AsyncSemaphore& s) -> asio::awaitable<void> { (void)co_await s.acquire(); }(lock), &single_failure);
  settle(io);
  EXPECT_EQ(lock.waiting(), 3u);
  lock.close();
  settle(io);
  EXPECT_EQ(*log, (Log{"x refused", "y refused"}));
  EXPECT_TRUE(single_failure) << "a one-permit wait fails by throwing";
  EXPECT_EQ(lock.waiting(), 0u);
  held->release();
  EXPECT_EQ(lock.available(), 10u) << "a hold taken before the close still gives its permits back";
  EXPECT_FALSE(lock.try_acquire(1u));
  EXPECT_FALSE(lock.try_acquire());
  spawn(io, counted(lock, 1, gate, log, "late"));
  settle(io);
  EXPECT_EQ(log->back(), "late refused");
}

TEST(AsyncSemaphorePermits, HoldsReleaseOnceAndSizesAreChecked) {
  asio::io_context io;
  AsyncSemaphore lock(10);
  {
    auto first = lock.try_acquire(6u);
    ASSERT_TRUE(first);
    AsyncSemaphore::Permits second(std::move(*first));
    AsyncSemaphore::Permits third;
    third = std::move(second);
    EXPECT_FALSE(first->held());
    EXPECT_FALSE(second.held());
    EXPECT_EQ(third.count(), 6u);
    EXPECT_EQ(lock.available(), 4u);
    third.release();
    third.release();
    EXPECT_EQ(lock.available(), 10u);
  }
  EXPECT_EQ(lock.available(), 10u) << "moved-from holds give nothing back";
  EXPECT_EQ(lock.taken(), 0u);
  auto log = std::make_shared<Log>();
  auto gate = std::make_shared<Gate>();
  struct Row {
    std::uint32_t n;
    bool fits;
  };
  for (auto const row : {Row{0, false}, Row{11, false}, Row{10, true}}) {
    EXPECT_EQ(lock.try_acquire(row.n).has_value(), row.fits) << row.n;
  }
  spawn(io, counted(lock, 11, gate, log, "over"));
  settle(io);
  EXPECT_EQ(*log, (Log{"over refused"})) << "above the count is refused at once, not queued";
  EXPECT_EQ(lock.waiting(), 0u);
}

namespace {

// One `wait_any` over two notifiers and a stop token, its end recorded
// whichever way it ends (a value, or an exception).
struct WaitAnyRun {
  std::optional<platform::WakeEnd> end;
  std::exception_ptr failure;
  bool finished = false;
};

asio::awaitable<void> wait_any_into(std::vector<WakeAllNotifier*> notifiers, std::stop_token token,
                                    std::chrono::steady_clock::time_point deadline, std::shared_ptr<WaitAnyRun> run) {
  try {
    // Named first: nothing temporary inside the co_await expression.
    auto waiting = WakeAllNotifier::wait_any(std::move(notifiers), std::move(token), deadline);
    run->end = co_await std::move(waiting);
  } catch (...) {
    run->failure = std::current_exception();
  }
  run->finished = true;
}

}  // namespace

// Each source ends the one wait with its own answer, a cancelled wait ends
// without an exception, and however it ends the waiter is off every list
// (a second notify must not find it).
TEST(WakeAllNotifier, WaitAnyEndsAtTheFirstSourceAndLeavesEveryList) {
  using platform::WakeEnd;
  auto const never = std::chrono::steady_clock::time_point::max();
  enum class How { notify_first, notify_second, stop_while_waiting, stopped_before, deadline_passed, cancelled };
  struct Row {
    How how;
    WakeEnd expected;
    char const* name;
  };
  Row const rows[] = {
      {How::notify_first, WakeEnd::woken, "first notifier"},
      {How::notify_second, WakeEnd::woken, "second notifier"},
      {How::stop_while_waiting, WakeEnd::woken, "stop during the wait"},
      {How::stopped_before, WakeEnd::woken, "token stopped before the wait"},
      {How::deadline_passed, WakeEnd::deadline, "deadline"},
      {How::cancelled, WakeEnd::cancelled, "cancelled"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    WakeAllNotifier first;
    WakeAllNotifier second;
    std::stop_source stop;
    if (row.how == How::stopped_before) stop.request_stop();
    auto const deadline =
        row.how == How::deadline_passed ? std::chrono::steady_clock::now() - std::chrono::seconds(1) : never;
    auto run = std::make_shared<WaitAnyRun>();
    asio::cancellation_signal cancel;
    asio::co_spawn(io, wait_any_into({&first, &second}, stop.get_token(), deadline, run),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    settle(io);
    if (row.how == How::stopped_before) {
      EXPECT_TRUE(run->finished) << "a stopped token ends the wait at once";
    } else if (row.how != How::deadline_passed) {
      EXPECT_FALSE(run->finished);
      EXPECT_EQ(first.waiting(), 1u);
      EXPECT_EQ(second.waiting(), 1u);
    }
    switch (row.how) {
      case How::notify_first: first.notify_all(); break;
      case How::notify_second: second.notify_all(); break;
      case How::stop_while_waiting: stop.request_stop(); break;
      case How::cancelled: cancel.emit(asio::cancellation_type::terminal); break;
      case How::stopped_before:
      case How::deadline_passed: break;
    }
    // A passed deadline fires through the timer queue, not in one poll.
    for (int i = 0; i < 1000 && !run->finished; ++i) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(run->finished);
    EXPECT_FALSE(run->failure) << "no source ends the wait by throwing";
    EXPECT_EQ(run->end, row.expected);
    EXPECT_EQ(first.waiting(), 0u);
    EXPECT_EQ(second.waiting(), 0u);
  }
}

// A wait whose frame is destroyed while it waits (its io_context goes away)
// leaves both lists, so a later notify touches nothing freed.
TEST(WakeAllNotifier, WaitAnyDestroyedWhileWaitingLeavesEveryList) {
  WakeAllNotifier first;
  WakeAllNotifier second;
  auto run = std::make_shared<WaitAnyRun>();
  {
    asio::io_context io;
    asio::co_spawn(io,
                   wait_any_into({&first, &second}, std::stop_token{}, std::chrono::steady_clock::time_point::max(), run),
                   asio::detached);
    settle(io);
    EXPECT_EQ(first.waiting(), 1u);
    EXPECT_EQ(second.waiting(), 1u);
  }
  EXPECT_FALSE(run->finished);
  EXPECT_EQ(first.waiting(), 0u);
  EXPECT_EQ(second.waiting(), 0u);
  first.notify_all();
  second.notify_all();
}
