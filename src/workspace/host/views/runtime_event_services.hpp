// The services that applying runtime events and the webshell calls hand
// work to, each owned by a feature above the views. The views' part of the
// state gets them when the state is made: the composition root gives the
// daemon's own, tests give fakes. Unset (a part made alone), each answers as
// its comment says.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "platform/error.hpp"
#include "workspace/protocol/node_event.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct ViewRecord;

struct RuntimeEventServices {
  //! "runtime.invoke" for a runtime: identity, request id, method, params
  //! and time limit; the runtime's answer object. Unset: "node_unavailable".
  std::function<boost::asio::awaitable<platform::Result<boost::json::value>>(
      protocol::RuntimeIdentity identity, std::string request_id, std::string method, boost::json::array params,
      std::chrono::seconds limit)>
      runtime_invoke;
  //! The virtual-device synchronisation of a simulator view after a plugin
  //! event (the view as delivered, the event's payload): the daemon's is
  //! `synchronise_virtual_device`; unset: nothing.
  std::function<boost::asio::awaitable<void>(ViewRecord view, boost::json::value payload)> virtual_device_sync;
};

}  // namespace workspace::host
