// A shared, cooperative cancellation token: cancelling sets it for good and
// cancels every child made from it; a child's cancellation leaves its parent
// alone. Bodies of operations read it between steps or wait on it. Used on
// the daemon's one state thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "platform/async_lock.hpp"

namespace workspace::core {

class CancellationToken {
 public:
  //! A new token of its own, not cancelled.
  CancellationToken() : state_(std::make_shared<State>()) {}

  //! A new token that is cancelled with this one (at once when this one is).
  CancellationToken child() const {
    CancellationToken out;
    if (state_->latch.is_set()) {
      out.cancel();
    } else {
      state_->children.push_back(out.state_);
    }
    return out;
  }

  void cancel() const {
    if (state_->latch.is_set()) return;
    state_->latch.set();
    auto children = std::move(state_->children);
    state_->children.clear();
    for (auto const& weak : children) {
      if (auto child = weak.lock()) CancellationToken(child).cancel();
    }
  }

  bool is_cancelled() const { return state_->latch.is_set(); }

  //! Ends once the token is cancelled.
  boost::asio::awaitable<void> cancelled() const {
    auto state = state_;
    co_await state->latch.wait();
  }

  friend bool operator==(CancellationToken const& a, CancellationToken const& b) { return a.state_ == b.state_; }

 private:
  struct State {
    platform::Latch latch;
    std::vector<std::weak_ptr<State>> children;
  };
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace workspace::core
