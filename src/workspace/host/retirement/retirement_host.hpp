// What project retirement owns of the host state: the body of its stop plan.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <utility>

#include "workspace/core/operations.hpp"
#include "workspace/host/common/host_core.hpp"

namespace workspace::host {

//! The body of a retirement's "stop.plan" operation for a plan id.
using RetirementStopBody =
    std::function<boost::asio::awaitable<core::OperationOutcome>(std::string plan_id, core::OperationContext context)>;

struct RetirementHost : virtual HostCore {
  //! Unset, the stop plan runner of the operations route; tests hand in
  //! their own when they make the state.
  RetirementStopBody const retirement_stop_body;

  RetirementHost() = default;
  explicit RetirementHost(RetirementStopBody stop_body) : retirement_stop_body(std::move(stop_body)) {}
};

}  // namespace workspace::host
