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

#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>

#include "agent/adapter/cli_probe.hpp"
#include "agent/adapter/detection.hpp"
#include "agent/host/config.hpp"
#include "platform/async_lock.hpp"

namespace agent::point {
struct PointStore;
}

namespace agent::host {
class ModelCatalogCache;
}

namespace module_transport {
class MainBridge;
}

namespace agent::host {

//! The lifecycle record; the later lifecycle fields join it here.
struct HostLifecycle {
  //! Set by the stop path; routes that start work refuse while it is set.
  bool stopping = false;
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
  HostLifecycle lifecycle;
  //! Main's one installed connection; emptied when the stop begins.
  std::shared_ptr<module_transport::MainBridge> main_bridge;
  //! Requested when the stop begins; ends every main connection's session.
  std::stop_source shutdown;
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
  //! Bounds of the version probes (tests shorten them).
  adapter::ProbeOptions probe_options;
};

}  // namespace agent::host
