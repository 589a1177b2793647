// What the event streams own of the host state: the clock of the workspace
// event stream's keep-alive. Their routes read no more than this, the
// clients and the common part.
#pragma once

#include <memory>

#include "platform/clock.hpp"
#include "workspace/host/clients/clients_host.hpp"

namespace workspace::host {

struct StreamsHost : virtual ClientsHost {
  //! What the workspace event stream's keep-alive waits on; unset, the
  //! stream's own timer. Tests hand in a `platform::ManualClock`.
  std::shared_ptr<platform::Clock> event_stream_clock;
};

}  // namespace workspace::host
