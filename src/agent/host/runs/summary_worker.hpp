// The summary worker: finished runs hand their ids to a bounded queue
// without waiting, and one long-lived task works them off one at a time, in
// order, with the background context job. A full queue drops the id with a
// "summary_queue_full run_id=<id>" line: only a background summary is lost,
// and memory stays bounded. The worker ends at the shutdown signal (checked
// before each next job, so a job in progress finishes first); ids still
// queued then are dropped.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "agent/host/common/state.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/task.hpp"

namespace agent::host {

inline constexpr std::size_t kSummaryQueueCapacity = 64;

//! One summary job; its outcome is the job's own business.
using SummaryJob = std::function<boost::asio::awaitable<void>(std::string run_id, platform::StopReceiver shutdown)>;

//! Puts the run's id on the summary queue without waiting. False when it
//! was dropped: the queue full (the line above goes to the host's notice)
//! or the worker already gone.
bool queue_summary_job(AgentHostState& state, std::string run_id);

//! The background context job of the store behind `state`, through `pool`.
SummaryJob background_summary_job(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool);

//! The worker's loop (see the top of this file).
boost::asio::awaitable<void> summary_worker_loop(std::shared_ptr<AgentHostState> state, platform::StopReceiver shutdown,
                                                 SummaryJob job);

}  // namespace agent::host
