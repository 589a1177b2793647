// The production build of a project in its Node.js runtime as an operation
// of its own ("production.native"): the resource command route's
// "production.start" is admitted against the project's compiler claim,
// answered at once with the admission, and the build is followed in the
// background until it succeeds, fails, times out or is cancelled. A build
// that does not end in success is cancelled in the runtime, and whether
// that cancel was confirmed decides between "operation_failed" and
// "result_unknown".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "workspace/core/cancellation.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/host/node/runtime_method_entries.hpp"

namespace workspace::host {

struct HostState;

inline constexpr char const* kProductionBuildKind = "production.native";

//! The times the runtime and Main rely on.
struct ProductionBuildTimings {
  std::chrono::seconds start_limit{30};
  std::chrono::seconds status_limit{20};
  std::chrono::seconds cancel_limit{120};
  std::chrono::milliseconds poll_period{100};
  std::chrono::seconds deadline{600};
};

//! One runtime call of the follower: method, payload, request id, limit.
using ProductionRuntimeCall = std::function<boost::asio::awaitable<ApiValue>(
    std::string method, boost::json::value payload, std::string request_id, std::chrono::seconds limit)>;

//! What the follower needs besides the start command.
struct ProductionBuildSteps {
  //! The runtime calls, in the operation's context.
  ProductionRuntimeCall call;
  //! True while the runtime is still the one admitted and not going.
  std::function<boost::asio::awaitable<bool>()> runtime_current;
  std::shared_ptr<platform::Clock> clock;
  ProductionBuildTimings timings;
};

//! The result object of a runtime answer: its "result" member when it is an
//! object holding one, else the answer itself.
boost::json::value production_result_object(boost::json::value const& answer);

//! The "buildId" of a start answer's result; none when it is missing, not
//! text or empty.
std::optional<std::string> production_build_id(boost::json::value const& answer);

//! A status answer's result read for one build.
struct ProductionBuildStatus {
  boost::json::value result;
  //! "running", "succeeded", "failed" or any other text the runtime sent.
  std::string state;
  //! The result's "error" when it is text.
  std::optional<std::string> error;
};

//! None when the result's "buildId" is not `build_id` or its "state" is not
//! text.
std::optional<ProductionBuildStatus> read_production_status(boost::json::value const& answer,
                                                            std::string_view build_id);

//! The operation body: the runtime check, the start, the polling and the
//! cleanup, as the outcomes table of the operation describes.
boost::asio::awaitable<core::OperationOutcome> follow_production_build(ProductionBuildSteps steps,
                                                                      RuntimeMethodRequest start,
                                                                      core::CancellationToken token);

//! The entry of "production.start": the runtime under `call.runtime_key`
//! (404 "runtime_not_found" when none), then the admission of a
//! "production.native" operation; the answer is the admission as a JSON
//! object with "workspaces" (the project's snapshots), accepted or not.
boost::asio::awaitable<ApiValue> start_production_build(RuntimeMethodCall call, core::OperationCaller caller,
                                                        std::optional<core::OperationContext> calling);

}  // namespace workspace::host
