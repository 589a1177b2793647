// Racing coroutines: the first to finish wins and the rest are cancelled.
//
// `race` is Asio's awaitable `||` compiled once, in race.cpp. Every distinct
// pair of awaitable types raced with `||` instantiates Asio's parallel group,
// `co_spawn` and their handlers again in each unit that races them; racing
// `awaitable<void>` through these functions keeps that cost in one unit.
//
// What a race does is exactly what `||` does:
// - the first racer to finish without an exception wins; the others are
//   cancelled (cancellation type `all`) and awaited before the race returns;
// - a racer that throws does not win: the race waits for another to succeed,
//   and when none does it throws `asio::multiple_exceptions`
//   holding the first exception;
// - cancelling the caller cancels every racer.
//
// A racer that produces a value writes it through `result_into` into an
// `std::optional` the caller owns; the value is there when that racer won
// (and sometimes when it finished first among losers, as with `||`). Name
// every racer in a local before the `co_await`: g++ 12 destroys some
// temporaries inside a `co_await` expression twice.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <utility>

#include "platform/asio_fwd.hpp"

namespace platform {

//! The index (0-based, in argument order) of the racer that won.
boost::asio::awaitable<std::size_t> race(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second);
boost::asio::awaitable<std::size_t> race(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second,
                                         boost::asio::awaitable<void> third);
boost::asio::awaitable<std::size_t> race(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second,
                                         boost::asio::awaitable<void> third, boost::asio::awaitable<void> fourth);

//! Waits on `timer` until it expires or is cancelled. It ends without an
//! exception either way, so it wins a race when its timer fires, and also when
//! someone cancels the timer to end the race (a deadline or a wake-up timer).
boost::asio::awaitable<void> timer_done(boost::asio::steady_timer& timer);

//! Runs `work` to its end whatever happens to the caller: a cancellation of
//! the caller neither reaches `work` nor ends the wait for it. For a step
//! that must not be cut midway (a store write and the bookkeeping that
//! follows it); the caller's cancellation takes effect at its next wait.
boost::asio::awaitable<void> run_to_end(boost::asio::awaitable<void> work);

//! Runs `work` and stores its value in `slot`, which must outlive the
//! returned awaitable (a local of the racing coroutine does). Only a
//! coroutine frame per type: no parallel group.
template <class T>
boost::asio::awaitable<void> result_into(boost::asio::awaitable<T> work, std::optional<T>& slot) {
  slot.emplace(co_await std::move(work));
}

}  // namespace platform
