// What the DevTools leases read of the host state: the terminals' part (the
// resource routes they sit beside, the clients and the common part) and the
// remote-debug sessions that a lease may bind to. They own no state of
// their own.
#pragma once

#include "workspace/host/debug_road/debug_host.hpp"
#include "workspace/host/terminals/terminals_host.hpp"

namespace workspace::host {

struct DevtoolsHost : virtual TerminalsHost, virtual DebugHost {};

}  // namespace workspace::host
