// What the Node runtime road owns of the host state: the node event state
// of every project (its event stream and executions).
#pragma once

#include "workspace/host/common/host_core.hpp"
#include "workspace/host/node/node_events.hpp"

namespace workspace::host {

struct NodeHost : virtual HostCore {
  NodeEvents node_events;
};

}  // namespace workspace::host
