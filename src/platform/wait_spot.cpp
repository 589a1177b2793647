#include "platform/wait_spot.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <map>
#include <utility>

namespace platform {

namespace asio = boost::asio;

//! The deadlines of one clock in one context, and the one wait on that
//! clock that serves them.
struct WaitSpot::ClockDeadlines {
  std::shared_ptr<Clock> clock;
  //! Where the clock's waits run. Untracked: kept here for the context's
  //! life, it must not keep the context running (a running wait counts as
  //! work by itself).
  asio::any_io_executor executor;
  std::multimap<WaitSpot::time_point, WaitSpot*> pending;
  //! The deadline the running wait ends at; max when none runs.
  WaitSpot::time_point armed = WaitSpot::time_point::max();
  //! Cancels the running wait. Shared with the wait's completion handler,
  //! which tells by it whether it is still the running one, and which
  //! keeps the signal alive for as long as the wait is bound to it.
  std::shared_ptr<asio::cancellation_signal> stop;
};

//! Per execution context: the parked spots (so that the context's end can
//! destroy their tasks) and, per clock, the deadlines with their one wait.
class WaitSpotService final : public asio::execution_context::service {
 public:
  using key_type = WaitSpotService;
  static inline asio::execution_context::id id;

  explicit WaitSpotService(asio::execution_context& context) : asio::execution_context::service(context) {}

  //! `clock` is read only for a deadline.
  void add(WaitSpot* spot, asio::any_io_executor const& executor, WaitSpot::time_point deadline,
           std::shared_ptr<Clock> const* clock) {
    spot->service_ = this;
    spot->prev_ = nullptr;
    spot->next_ = parked_;
    if (parked_) parked_->prev_ = spot;
    parked_ = spot;
    if (deadline != WaitSpot::time_point::max()) add_deadline(spot, executor, deadline, *clock);
  }

  //! Out of line: most waits have no deadline, and their `add` stays small
  //! enough to be inlined where they park.
  [[gnu::noinline]] void add_deadline(WaitSpot* spot, asio::any_io_executor const& executor,
                                      WaitSpot::time_point deadline, std::shared_ptr<Clock> const& clock) {
    auto& deadlines = clocks_[clock.get()];
    if (!deadlines.clock) {
      deadlines.clock = clock;
      deadlines.executor = asio::prefer(executor, asio::execution::outstanding_work.untracked);
    }
    spot->deadline_at_ = deadlines.pending.emplace(deadline, spot);
    spot->deadlines_ = &deadlines;
    if (deadline < deadlines.armed) arm(deadlines, deadline);
  }

  void remove(WaitSpot* spot) {
    if (spot->prev_) {
      spot->prev_->next_ = spot->next_;
    } else {
      parked_ = spot->next_;
    }
    if (spot->next_) spot->next_->prev_ = spot->prev_;
    spot->prev_ = spot->next_ = nullptr;
    spot->service_ = nullptr;
    auto* deadlines = std::exchange(spot->deadlines_, nullptr);
    if (deadlines == nullptr) return;
    deadlines->pending.erase(spot->deadline_at_);
    // A wait ending earlier than needed only starts the next; a wait left
    // running with no deadline would keep the context from running out of
    // work.
    if (deadlines->pending.empty()) disarm(*deadlines);
  }

  std::size_t pending_deadlines() const {
    std::size_t count = 0;
    for (auto const& [clock, deadlines] : clocks_) count += deadlines.pending.size();
    return count;
  }

 private:
  void shutdown() override {
    // The context is going away with tasks parked here: destroy them as the
    // context destroys the operations it holds. Their destructors may end
    // other spots, so each is taken off the list before anything is freed.
    // A deque: its elements never move, and a relocating copy of an erased
    // handler would wrap it in itself. The clocks' waits are the context's
    // own operations, destroyed by it without being run.
    std::deque<asio::any_completion_handler<void(WakeEnd)>> dropped;
    while (parked_) {
      auto* spot = parked_;
      remove(spot);
      spot->outcome_ = WakeEnd::cancelled;
      spot->slot_ = {};
      spot->work_ = {};
      dropped.push_back(std::move(spot->handler_));
    }
    dropped.clear();
  }

  //! Replaces the running wait (if any) by one that ends at `deadline`.
  void arm(WaitSpot::ClockDeadlines& deadlines, WaitSpot::time_point deadline) {
    disarm(deadlines);
    deadlines.armed = deadline;
    auto stop = std::make_shared<asio::cancellation_signal>();
    deadlines.stop = stop;
    auto waiting = deadlines.clock->wait_until_quietly(deadline);
    auto& slot_owner = *stop;
    asio::co_spawn(deadlines.executor, std::move(waiting),
                   asio::bind_cancellation_slot(slot_owner.slot(), [this, &deadlines, stop](std::exception_ptr, bool) {
                     if (deadlines.stop == stop) fire(deadlines);
                   }));
  }

  void disarm(WaitSpot::ClockDeadlines& deadlines) {
    deadlines.armed = WaitSpot::time_point::max();
    if (auto stop = std::exchange(deadlines.stop, nullptr)) stop->emit(asio::cancellation_type::terminal);
  }

  void fire(WaitSpot::ClockDeadlines& deadlines) {
    // The wait that ended is no longer one to cancel.
    deadlines.stop = nullptr;
    deadlines.armed = WaitSpot::time_point::max();
    auto const now = deadlines.clock->now();
    while (!deadlines.pending.empty() && deadlines.pending.begin()->first <= now) {
      deadlines.pending.begin()->second->end(WakeEnd::deadline);
    }
    if (!deadlines.pending.empty()) arm(deadlines, deadlines.pending.begin()->first);
  }

  WaitSpot* parked_ = nullptr;
  //! Per clock; map nodes stay where they are, so spots and waits may point
  //! at them for the context's life.
  std::map<Clock const*, WaitSpot::ClockDeadlines> clocks_;
};

namespace {

// A parked task's resumption, posted to its executor. Move-only by hand: the
// erased handler's converting constructor would otherwise let a copy wrap
// the handler in itself without end.
struct SpotResumption {
  asio::any_completion_handler<void(WakeEnd)> handler;
  asio::cancellation_slot slot;
  WakeEnd how;

  SpotResumption(asio::any_completion_handler<void(WakeEnd)> h, asio::cancellation_slot s, WakeEnd w)
      : handler(std::move(h)), slot(s), how(w) {}
  SpotResumption(SpotResumption&& other) noexcept = default;
  SpotResumption(SpotResumption const&) = delete;
  SpotResumption& operator=(SpotResumption const&) = delete;
  SpotResumption& operator=(SpotResumption&&) = delete;

  void operator()() {
    // Cleared here, not at the end: the end may run inside the slot's own
    // handler.
    if (slot.is_connected()) slot.clear();
    std::move(handler)(how);
  }
};

}  // namespace

WaitSpot::~WaitSpot() {
  // Only a spot nobody parks on is destroyed: a parked one is kept alive by
  // its own task's frame, which its handler holds.
  if (service_) service_->remove(this);
}

template <class Handler>
void WaitSpot::park(Handler handler, std::shared_ptr<WaitSpot> self, time_point deadline,
                    std::shared_ptr<Clock> const* clock) {
  auto executor = asio::get_associated_executor(handler);
  std::shared_ptr<Clock> steady;
  if (deadline != time_point::max() && (clock == nullptr || !*clock)) {
    steady = steady_clock();
    clock = &steady;
  }
  if (!outcome_ && deadline != time_point::max() && deadline <= (*clock)->now()) outcome_ = WakeEnd::deadline;
  if (outcome_) {
    // Ended before the wait: answered at once, through the queue as ever.
    auto how = *outcome_;
    asio::post(executor, [handler = std::move(handler), how]() mutable { std::move(handler)(how); });
    return;
  }
  work_ = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  // Swapped in: this Asio's move assignment of an erased handler copies it
  // into itself without end.
  asio::any_completion_handler<void(WakeEnd)>(std::move(handler)).swap(handler_);
  // The erased handler took over the task's cancellation slot and forwards
  // to its own: listen there.
  slot_ = asio::get_associated_cancellation_slot(handler_);
  if (slot_.is_connected()) {
    slot_.assign([self](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) self->end(WakeEnd::cancelled);
    });
  }
  auto& context = asio::query(executor, asio::execution::context);
  asio::use_service<WaitSpotService>(context).add(this, executor, deadline, clock);
}

void WaitSpot::end(WakeEnd how) {
  if (outcome_) return;
  outcome_ = how;
  if (handler_) resume(how);
}

void WaitSpot::resume(WakeEnd how) {
  if (service_) service_->remove(this);
  auto executor = std::exchange(work_, {});
  asio::post(executor, SpotResumption(std::move(handler_), std::exchange(slot_, {}), how));
}

asio::awaitable<WakeEnd> WaitSpot::wait(std::shared_ptr<WaitSpot> spot, time_point deadline) {
  auto initiation = [deadline](auto handler, std::shared_ptr<WaitSpot> self) {
    auto* parked = self.get();
    parked->park(std::move(handler), std::move(self), deadline, nullptr);
  };
  auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void(WakeEnd)>(initiation, asio::use_awaitable,
                                                                                    std::move(spot));
  co_return co_await std::move(waiting);
}

asio::awaitable<WakeEnd> WaitSpot::wait(std::shared_ptr<WaitSpot> spot, time_point deadline,
                                        std::shared_ptr<Clock> clock) {
  // `clock` stays in this frame for as long as the wait is parked.
  auto initiation = [deadline, on = &clock](auto handler, std::shared_ptr<WaitSpot> self) {
    auto* parked = self.get();
    parked->park(std::move(handler), std::move(self), deadline, on);
  };
  auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void(WakeEnd)>(initiation, asio::use_awaitable,
                                                                                    std::move(spot));
  co_return co_await std::move(waiting);
}

std::size_t WaitSpot::pending_deadlines(asio::any_io_executor const& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<WaitSpotService>(context)) return 0;
  return asio::use_service<WaitSpotService>(context).pending_deadlines();
}

}  // namespace platform
