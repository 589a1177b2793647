// What project retirement owns of the host state: the body of its stop plan.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "workspace/core/operations.hpp"
#include "workspace/host/common/host_core.hpp"

namespace workspace::host {

struct RetirementHost : virtual HostCore {
  //! The body of a retirement's "stop.plan" operation for a plan id; unset,
  //! the stop plan runner of the operations route. Tests hand in their own.
  std::function<boost::asio::awaitable<core::OperationOutcome>(std::string plan_id, core::OperationContext context)>
      retirement_stop_body;
};

}  // namespace workspace::host
