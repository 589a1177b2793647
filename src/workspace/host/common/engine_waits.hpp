// The one wait of the runners that follow an engine record until it
// changes: it ends at the first of a cancellation, a change notification of
// the workspace engines (every publication and commit raises one) and a
// time on the host's clock. Callers look at the record again after every
// wake, whatever woke them, and pass a `until` that is never far off, so a
// change made without a notification is still seen soon.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "platform/clock.hpp"
#include "workspace/core/cancellation.hpp"

namespace workspace::host {

struct HostCore;

enum class EngineWake { cancelled, changed, timer };

//! Ends at the first of: `token` cancelled, the registry's change
//! notification, the host clock reaching `until`. Holds no engine access.
boost::asio::awaitable<EngineWake> wait_engine_change(std::shared_ptr<HostCore> host, core::CancellationToken token,
                                                      platform::Clock::time_point until);

}  // namespace workspace::host
