// What the project settings feature owns of the host state: the two services
// that the restart-class settings commands call. Start-up fills them from
// settings_restart.hpp (`install_settings_restart`), whose operation and
// compiler start sit above the settings commands; tests put stand-ins in.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

class CancelToken;

struct SettingsHost : virtual HostCore {
  //! Runs a restart-class settings command as an admitted "settings.restart"
  //! operation (kind, scope [project id], the five feature claims) and
  //! answers the body's result, or the refused admission as a value. Set by
  //! the operations subsystem; unset, such commands answer
  //! "settings_restart_unavailable" and change nothing.
  std::function<boost::asio::awaitable<platform::Result<boost::json::value>>(
      std::string project_id, std::shared_ptr<CancelToken> cancel,
      std::function<boost::asio::awaitable<platform::Result<boost::json::value>>()> body)>
      settings_operation;
  //! Stops the compiler runtime `identity` through a stop plan and starts it
  //! again with its recorded start request; fails with the inner code
  //! ("runtime_replaced", "owner_conflict", "stop_failed", "stop_timeout",
  //! "runtime_start_unavailable"). Unset: "runtime_start_unavailable".
  std::function<boost::asio::awaitable<platform::Result<void>>(protocol::RuntimeIdentity identity)> restart_compiler;
};

}  // namespace workspace::host
