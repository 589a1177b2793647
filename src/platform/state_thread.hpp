// The one-thread rule of a daemon's state, checked where the state is
// entered. A state owner keeps a `StateThreadCheck` and calls it at each of
// its entry points: the first call binds it to the calling thread, and in a
// debug build every later call asserts that it runs on that same thread.
// Release builds check nothing (the member stays, so every build agrees on
// the owner's layout).
#pragma once

#include <cassert>
#include <thread>

namespace platform {

class StateThreadCheck {
 public:
  void operator()() const {
#ifndef NDEBUG
    auto const self = std::this_thread::get_id();
    if (owner_ == std::thread::id{}) owner_ = self;
    assert(owner_ == self && "daemon state entered off its state thread");
#endif
  }

 private:
  mutable std::thread::id owner_{};
};

}  // namespace platform
