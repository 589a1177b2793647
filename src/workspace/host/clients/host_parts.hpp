// The parts of the host state that the features above the clients reach
// without including the whole state (the toolbar's account code): the
// workspace registry, the desktop client registry, the blocking pool, the
// operation registry, the host clock and the workspace data root.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/blocking_pool.hpp"
#include "platform/race.hpp"
#include "workspace/core/cancellation.hpp"

namespace platform {
class Clock;
}  // namespace platform

namespace workspace::core {
class WorkspaceRegistry;
class Operations;
}  // namespace workspace::core

namespace workspace::host {

class DesktopClients;
struct ClientsHost;
struct HostState;

struct HostParts {
  core::WorkspaceRegistry& workspaces;
  DesktopClients& clients;
  //! Unset in tests that run file work in place.
  platform::BlockingPool* blocking_pool;
  //! The operation registry; unset while the daemon stops.
  std::shared_ptr<core::Operations> operations;
  //! What the toolbar jobs' deadlines and polls wait on.
  std::shared_ptr<platform::Clock> clock;
  //! The workspace data root, when the daemon has one.
  std::optional<std::filesystem::path> data_root;
};

//! The parts of a host whose registry is made (after start-up).
HostParts host_parts(ClientsHost& host);
HostParts host_parts(HostState& host);

//! The clients' part of a host state that the caller holds as an opaque
//! handle (the toolbars), for the functions of the features below that take
//! no more than that part.
ClientsHost& clients_part(HostState& host);

//! Runs blocking file work on `pool`, or in place without one (tests).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on_pool(platform::BlockingPool* pool, F job) {
  if (pool != nullptr) {
    auto value = co_await pool->run(std::move(job));
    co_return value;
  }
  co_return job();
}

//! `run_on_pool` raced with `token`: nothing once the token is cancelled
//! first. The job runs on to its end on the pool, but a job stuck there (a
//! read that never ends) no longer holds the caller.
namespace detail {

//! The job's value into `slot`, or what it threw into `failure`: a job that
//! throws still ends its side of the race.
template <class F>
boost::asio::awaitable<void> pool_job_into(platform::BlockingPool* pool, F job,
                                           std::optional<std::invoke_result_t<F&>>& slot, std::exception_ptr& failure) {
  try {
    slot.emplace(co_await pool->run(std::move(job)));
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_on_pool_until(platform::BlockingPool* pool,
                                                                                core::CancellationToken token,
                                                                                F job) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> value;
  if (token.is_cancelled()) co_return value;
  if (pool == nullptr) {
    value.emplace(job());
    co_return value;
  }
  std::exception_ptr failure;
  auto working = detail::pool_job_into(pool, std::move(job), value, failure);
  auto cancelled = token.cancelled();
  auto const won = co_await platform::race(std::move(working), std::move(cancelled));
  if (won != 0) {
    value.reset();
    co_return value;
  }
  if (failure) std::rethrow_exception(failure);
  co_return value;
}

}  // namespace workspace::host
