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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <utility>

namespace platform {

namespace asio = boost::asio;

//! Per execution context: the parked spots (so that the context's end can
//! destroy their tasks) and the one deadline timer.
class WaitSpotService final : public asio::execution_context::service {
 public:
  using key_type = WaitSpotService;
  static inline asio::execution_context::id id;

  explicit WaitSpotService(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(WaitSpot* spot, asio::any_io_executor const& executor, WaitSpot::time_point deadline) {
    spot->service_ = this;
    spot->prev_ = nullptr;
    spot->next_ = parked_;
    if (parked_) parked_->prev_ = spot;
    parked_ = spot;
    if (deadline == WaitSpot::time_point::max()) return;
    spot->deadline_at_ = deadlines_.emplace(deadline, spot);
    spot->in_deadlines_ = true;
    if (deadline < armed_) arm(executor, deadline);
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
    if (!spot->in_deadlines_) return;
    deadlines_.erase(spot->deadline_at_);
    spot->in_deadlines_ = false;
    // An earlier fire than needed only re-arms; a timer left waiting with
    // no deadline would keep the context from running out of work.
    if (deadlines_.empty() && timer_ && armed_ != WaitSpot::time_point::max()) {
      armed_ = WaitSpot::time_point::max();
      ++arming_;
      timer_->cancel();
    }
  }

  std::size_t pending_deadlines() const { return deadlines_.size(); }

 private:
  void shutdown() override {
    // The context is going away with tasks parked here: destroy them as the
    // context destroys the operations it holds. Their destructors may end
    // other spots, so each is taken off the list before anything is freed.
    // A deque: its elements never move, and a relocating copy of an erased
    // handler would wrap it in itself.
    std::deque<asio::any_completion_handler<void(WakeEnd)>> dropped;
    while (parked_) {
      auto* spot = parked_;
      remove(spot);
      spot->outcome_ = WakeEnd::cancelled;
      spot->slot_ = {};
      spot->work_ = {};
      dropped.push_back(std::move(spot->handler_));
    }
    timer_.reset();
    dropped.clear();
  }

  void arm(asio::any_io_executor const& executor, WaitSpot::time_point deadline) {
    if (!timer_) timer_.emplace(asio::prefer(executor, asio::execution::outstanding_work.untracked));
    armed_ = deadline;
    auto const arming = ++arming_;
    timer_->expires_at(deadline);
    timer_->async_wait([this, arming](boost::system::error_code) {
      if (arming == arming_) fire();
    });
  }

  void fire() {
    armed_ = WaitSpot::time_point::max();
    auto const now = std::chrono::steady_clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      deadlines_.begin()->second->end(WakeEnd::deadline);
    }
    if (!deadlines_.empty()) arm(timer_->get_executor(), deadlines_.begin()->first);
  }

  WaitSpot* parked_ = nullptr;
  std::multimap<WaitSpot::time_point, WaitSpot*> deadlines_;
  std::optional<asio::steady_timer> timer_;
  //! When the timer is set to fire; max when it is not waiting.
  WaitSpot::time_point armed_ = WaitSpot::time_point::max();
  //! Tells the timer's current wait from ones it replaced.
  std::uint64_t arming_ = 0;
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
void WaitSpot::park(Handler handler, std::shared_ptr<WaitSpot> self, time_point deadline) {
  auto executor = asio::get_associated_executor(handler);
  if (!outcome_ && deadline != time_point::max() && deadline <= std::chrono::steady_clock::now()) {
    outcome_ = WakeEnd::deadline;
  }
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
  asio::use_service<WaitSpotService>(context).add(this, executor, deadline);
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
    parked->park(std::move(handler), std::move(self), deadline);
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
