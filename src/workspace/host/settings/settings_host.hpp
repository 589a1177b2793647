// What the project settings feature owns of the host state: the two services
// that the restart-class settings commands call. They are given when the
// state is made: the daemon's from settings_restart.hpp, whose operation and
// compiler start sit above the settings commands (the composition root),
// or a test's fakes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/error.hpp"
#include "workspace/core/operation_model.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

class CancelToken;

//! Runs a restart-class settings command as an admitted "settings.restart"
//! operation (kind, scope [project id], the five feature claims, the
//! command's caller) and answers the body's result, or the refused admission
//! as a value.
using SettingsOperationService = std::function<boost::asio::awaitable<platform::Result<boost::json::value>>(
    std::string project_id, core::OperationCaller caller, std::shared_ptr<CancelToken> cancel,
    std::function<boost::asio::awaitable<platform::Result<boost::json::value>>()> body)>;
//! Stops the compiler runtime `identity` through a stop plan and starts it
//! again with its recorded start request; fails with the inner code
//! ("runtime_replaced", "owner_conflict", "stop_failed", "stop_timeout",
//! "runtime_start_unavailable").
using CompilerRestartService =
    std::function<boost::asio::awaitable<platform::Result<void>>(protocol::RuntimeIdentity identity)>;

//! Stands on the clients' part: the command route reads its caller from
//! the desktop client registry.
struct SettingsHost : virtual ClientsHost {
  //! Unset, such commands answer "settings_restart_unavailable" and change
  //! nothing.
  SettingsOperationService const settings_operation;
  //! Unset: "runtime_start_unavailable".
  CompilerRestartService const restart_compiler;

  SettingsHost() = default;
  SettingsHost(SettingsOperationService operation, CompilerRestartService restart)
      : settings_operation(std::move(operation)), restart_compiler(std::move(restart)) {}
};

}  // namespace workspace::host
