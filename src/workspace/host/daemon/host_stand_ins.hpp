// What a test, or a test program's daemon, puts in place of the daemon's own
// services when it makes the host state. The state takes them in its
// constructor and keeps them fixed; nothing is swapped in afterwards.
#pragma once

#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/debug_road/debug_host.hpp"
#include "workspace/host/operations/operation_records.hpp"
#include "workspace/host/retirement/retirement_host.hpp"
#include "workspace/host/settings/settings_host.hpp"
#include "workspace/host/views/runtime_event_services.hpp"

namespace workspace::host {

//! Every member unset keeps the daemon's own, but for the three runtime
//! services at the end.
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
  //! The runtime methods that the features below the Node runtime road call
  //! (`ClientsHost::runtime_method`) and the two services of the
  //! restart-class settings commands (`SettingsHost`). Unset, a test's state
  //! has none of them (their daemon roads claim operations and wait on the
  //! Node child) unless `daemon_runtime_services` asks for the daemon's.
  RuntimeMethodService runtime_method;
  SettingsOperationService settings_operation;
  CompilerRestartService restart_compiler;
  //! The daemon's own for those of the three left unset: `start_host` sets
  //! it; a test sets it to drive the daemon's runtime method road.
  bool daemon_runtime_services = false;
};

}  // namespace workspace::host
