// What the views own of the host state: where runtime events, plugin calls
// and webshell calls hand work on.
#pragma once

#include <utility>

#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/views/runtime_event_services.hpp"

namespace workspace::host {

struct ViewsHost : virtual ClientsHost {
  //! Where runtime events, plugin calls and webshell calls hand work on;
  //! fixed when the state is made.
  RuntimeEventServices const runtime_event_services;

  ViewsHost() = default;
  explicit ViewsHost(RuntimeEventServices services) : runtime_event_services(std::move(services)) {}
};

}  // namespace workspace::host
