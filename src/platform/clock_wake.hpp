// A wait for a wake-up or a deadline on a `Clock`, for a reader that waits
// once per message (a live event stream) and must also look again after a
// quiet while.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/async_lock.hpp"
#include "platform/clock.hpp"

namespace platform {

//! Ends at the first of: a `notify_all` of `notifier`, `clock` reaching
//! `deadline` (`WakeEnd::deadline`), a cancellation of the caller
//! (`WakeEnd::cancelled`; it never throws). On the process's steady clock
//! it is `WakeAllNotifier::wait_any`: one timer, no task, no race; on any
//! other clock (a test's hand-moved one) a race of the two waits.
boost::asio::awaitable<WakeEnd> wait_notified_until(Clock& clock, WakeAllNotifier& notifier,
                                                    Clock::time_point deadline);

}  // namespace platform
