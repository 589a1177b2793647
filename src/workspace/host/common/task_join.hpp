// A bounded wait for a spawned task: the session teardown and the daemon's
// shutdown wait at most 2.5 s for each task they stop. Apart from tasks.hpp
// so that the awaitable operators stay out of the files that only spawn.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>

#include "platform/clock.hpp"
#include "platform/race.hpp"
#include "workspace/host/common/tasks.hpp"

namespace workspace::host {

//! How long `join_task_with_limit` waits unless told otherwise.
inline constexpr std::chrono::milliseconds kJoinTaskLimit{2500};

//! Waits for `task` at most `limit` on `clock`: its outcome (at once when it
//! has finished, even past the limit), or nothing when the time ran out. The
//! task is neither cancelled nor detached; what happens to it is the
//! caller's decision.
template <class T>
asio::awaitable<std::optional<TaskOutcome<T>>> join_task_with_limit(TaskHandle<T> task, platform::Clock& clock,
                                                                    platform::Clock::duration limit = kJoinTaskLimit) {
  std::optional<TaskOutcome<T>> result;
  if (task.finished()) {
    result = co_await task.join();
    co_return result;
  }
  auto joined = platform::result_into(task.join(), result);
  auto timer = clock.wait_for(limit);
  auto const won = co_await platform::race(std::move(joined), std::move(timer));
  if (won == 0) co_return result;
  co_return std::nullopt;
}

}  // namespace workspace::host
