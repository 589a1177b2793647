// What the views own of the host state: where runtime events, plugin calls
// and webshell calls hand work on.
#pragma once

#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/views/runtime_event_seams.hpp"

namespace workspace::host {

struct ViewsHost : virtual ClientsHost {
  //! Where runtime events, plugin calls and webshell calls hand work on.
  RuntimeEventSeams runtime_event_seams;
};

}  // namespace workspace::host
