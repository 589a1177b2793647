// What an execution's task does with each event the project stream handed
// it, in order: events after a terminal one and events of another identity
// end the execution; view-bound messages (simulator frontend and debug
// messages, every plugin message) take the short road (lease check, one
// validation per request, module listeners, views) and are not applied to
// the engine; every other event takes the long road (a compiler exit first
// waits for the identity's other executions, then the engine applies it,
// then module listeners get it).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "workspace/core/runtimes.hpp"
#include "workspace/host/node/node_events.hpp"
#include "workspace/protocol/node_event.hpp"

namespace workspace::host {

struct HostState;

inline constexpr std::string_view kEventRejected = "event_rejected";
inline constexpr std::string_view kSiblingDrainTimeout = "sibling_drain_timeout";

//! The routing state of one execution: its validated requests, the leases
//! of its virtual-device messages and whether a terminal event was applied.
class EventRouter {
 public:
  EventRouter(protocol::RuntimeIdentity identity, std::string module)
      : identity_(std::move(identity)), module_(std::move(module)) {}

  //! Routes one event; the failure that ends the execution, if it does.
  //! `payload_text`: the payload as sent, for module listeners (may be empty).
  boost::asio::awaitable<std::optional<core::StreamFailure>> route(std::shared_ptr<HostState> host,
                                                                   protocol::NodeEvent event,
                                                                   std::string payload_text);

 private:
  boost::asio::awaitable<std::optional<core::StreamFailure>> short_road(std::shared_ptr<HostState> host,
                                                                        protocol::NodeEvent const& event,
                                                                        std::string const& payload_text);
  boost::asio::awaitable<std::optional<core::StreamFailure>> long_road(std::shared_ptr<HostState> host,
                                                                       protocol::NodeEvent event,
                                                                       std::string payload_text);
  core::StreamFailure failure(std::string reason, std::string const& type, std::optional<std::string> code = {}) const;

  protocol::RuntimeIdentity identity_;
  std::string module_;
  std::set<std::string, std::less<>> validated_;
  std::map<std::string, std::string, std::less<>> leases_;
  bool terminal_ = false;
};

}  // namespace workspace::host
