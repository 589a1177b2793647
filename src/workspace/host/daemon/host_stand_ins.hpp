// What a test, or a test program's daemon, puts in place of the daemon's own
// services when it makes the host state. The state takes them in its
// constructor and keeps them fixed; nothing is swapped in afterwards.
#pragma once

#include "workspace/host/debug_road/debug_host.hpp"
#include "workspace/host/operations/operation_records.hpp"
#include "workspace/host/retirement/retirement_host.hpp"
#include "workspace/host/views/runtime_event_services.hpp"

namespace workspace::host {

//! Every member unset keeps the daemon's own.
struct HostStandIns {
  //! The services the kind runners call (node road, debug methods, compiler
  //! runners, terminal stops).
  OperationStandIns operations;
  //! A debug start's outside world (virtual-device plugin, interfaces, USB
  //! multiplexer, transport start).
  DebugStandIns debug;
  //! The webshell's runtime calls and the virtual-device synchronisation of
  //! simulator views; unset, the composition root gives the daemon's.
  RuntimeEventServices runtime_events;
  //! The body of a retirement's stop plan.
  RetirementStopBody retirement_stop_body;
};

}  // namespace workspace::host
