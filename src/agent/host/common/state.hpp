// agent_host: the agent daemon's frame. It owns the process entry (input
// line, mode choice, the start-up race against the stop orders, ready and
// failure lines, exit status), the start configuration and its checks, the
// host start-up (providers, store, loopback listener) and the route table
// with its request layers (host/origin guard, bearer check, body limits).
//
// This header holds `AgentHostState`, the host's shared state: created once
// by the host start-up, held by reference counting by every handler, task and
// the stop path, and touched only on the daemon's state thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/adapter/common/cli_probe.hpp"
#include "agent/adapter/common/detection.hpp"
#include "agent/host/common/config.hpp"
#include "agent/host/common/gate_state.hpp"
#include "agent/host/common/queue_gates.hpp"
#include "platform/async_lock.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/task.hpp"

namespace agent::point {
struct PointStore;
}

namespace agent::host {
class ModelCatalogCache;
class EventHub;
}

namespace module_transport {
class MainBridge;
}

namespace agent::host {

//! The summary worker's shared state: its compaction record per session id
//! (nothing compacts any more; the status report still shows the empty
//! map) and its queue of finished runs' ids, bounded by
//! `kSummaryQueueCapacity` (summary_worker.hpp). `queue_ready` is set when an
//! id arrives and replaced by the worker once the queue is empty; `closed`
//! once the worker ended (ids given after that are dropped).
struct SummaryWorkerState {
  platform::AsyncMutex mutex;
  boost::json::object compactions;
  std::deque<std::string> queue;
  std::shared_ptr<platform::Latch> queue_ready = std::make_shared<platform::Latch>();
  bool closed = false;
};

struct AgentHostState {
  //! After start-up: canonical cwd, provider map settled.
  AgentHostConfig config;
  //! "http://" and the listen address.
  std::string endpoint;
  //! Random version-4 UUID of this start, lower case.
  std::string instance_id;
  //! "127.0.0.1:<port>", what the Host header must name.
  std::string listen_address;
  //! The open store; shared with blocking work on the store's threads.
  std::shared_ptr<point::PointStore> store;
  //! The admission record. Mutable: every holder, const or not, changes it
  //! only under its mutex.
  mutable GateState gate_state;
  //! The managed-workspaces setting: on exactly when the bootstrap names a
  //! workspace source (set by the host start-up).
  bool managed_workspaces = false;
  //! Main's one installed connection; emptied when the stop begins.
  std::shared_ptr<module_transport::MainBridge> main_bridge;
  //! The receiving side of the shutdown signal (the sender is the running
  //! host's): set when the stop begins, or when the sender goes away.
  std::shared_ptr<platform::Latch> shutdown_watch = std::make_shared<platform::Latch>();
  //! The host's cancellation token: requested when the stop begins; ends
  //! every main connection's session.
  std::stop_source shutdown;
  //! The queue dispatcher's token and the pruning of its idle per-session
  //! entries; the shutdown cancels the one and calls the other.
  std::stop_source dispatcher_cancel;
  std::function<void()> prune_dispatch_entries;
  //! Held for reading by every per-session queue gate; the shutdown takes
  //! it for writing (all permits) before it closes the store.
  mutable platform::AsyncSemaphore queue_gate_lock;
  //! The per-session queue gates under `queue_gate_lock`.
  mutable QueueGates queue_gates;
  //! The event hub: stream slots, session and run feeds (event_hub.hpp).
  //! Set by the host start-up; the shutdown stops its producers.
  std::shared_ptr<EventHub> event_hub;
  //! Withdraws the daemon's agent scopes at the MCP daemon; called by the
  //! shutdown only when an MCP identity source is configured.
  std::function<boost::asio::awaitable<platform::Result<void>>()> revoke_mcp_identities;
  //! What the shutdown's deadlines are measured on.
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  //! Receives the host's diagnostic lines (without line end); standard error
  //! by default.
  std::function<void(std::string_view line)> notice;
  //! Given when the stop begins; ends the detection tasks (their probes stop
  //! their own children).
  adapter::CancelReceiver stop_watch = std::make_shared<adapter::CancelWatch>();

  //! What is known of every enabled provider; read by the status report.
  adapter::ProviderDetectionState provider_detection;
  //! Guards `provider_detection`; held only to copy, replace or merge.
  platform::AsyncMutex provider_detection_lock;
  //! One detection or refresh at a time: the one-permit semaphore.
  platform::AsyncMutex detection_permit;
  //! Raised after every change to `provider_detection`.
  platform::WakeAllNotifier detection_changed;
  //! Drops the cached model catalogs of the changed providers after a
  //! refresh (set by the host start-up to the cache's own drop).
  std::function<void(std::set<std::string> const& changed)> drop_model_catalogs;
  //! The model catalogs per (provider id, folder); the detection route
  //! empties it whole.
  std::shared_ptr<ModelCatalogCache> model_catalogs;
  SummaryWorkerState summary_worker;
  //! Bounds of the version probes (tests shorten them).
  adapter::ProbeOptions probe_options;
  //! How a run's provider group is stopped (tests make the stop unconfirmed).
  platform::process::TerminateOptions provider_terminate;
  //! How long one run's provider session may go on before it is stopped as
  //! timed out (tests shorten it through the start environment).
  std::chrono::nanoseconds run_turn_limit = std::chrono::hours(4);
  //! Called before a run's driver parses a long line of its program
  //! (`adapter::LongFrameHook`); a test build holds the parse there.
  std::function<void(std::size_t frame_bytes)> before_long_parse;
  //! Raised when a run ended so that the queue dispatcher may start the next
  //! queued input; `queue_wakes` counts the raises, so a wake given while
  //! the dispatcher was busy is not lost.
  std::uint64_t queue_wakes = 0;
  platform::WakeAllNotifier queue_notification;
  void raise_queue_notification() {
    ++queue_wakes;
    queue_notification.notify_all();
  }
};

}  // namespace agent::host
