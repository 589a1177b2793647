// The two services the project settings commands of the restart class call:
// the "settings.restart" operation that a command runs under, and the
// restart of the project's compiler runtime after the new settings are
// written (stop through a stop plan, then the compiler start again with the
// start the runtime was made with). The composition root gives both to the
// settings' part of the state when it makes the state (`*_of`).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "workspace/core/operation_model.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct HostState;
class CancelToken;

inline constexpr std::chrono::milliseconds kRestartStopPoll{50};
inline constexpr int kRestartStopPolls = 200;

//! Stops the compiler runtime `identity` (still "ready" or "failed") through
//! a stop plan, polled every 50 ms for 10 s until it has completed and no
//! command of the runtime is in flight, and starts the compiler again
//! with its recorded start, without waiting for it to be ready. Codes
//! "runtime_replaced", "runtime_start_unavailable", "owner_conflict",
//! "stop_failed", "stop_timeout", and those of the compiler start; all with
//! status 409.
boost::asio::awaitable<platform::Result<void>> restart_compiler_runtime(std::shared_ptr<HostState> host,
                                                                        protocol::RuntimeIdentity identity);

//! Runs `body` as the body of an admitted "settings.restart" operation on
//! the project (the five compiler runtime claims, owned by `caller`) and
//! answers its result; a refused admission answers the admission with
//! "workspaces" as a value. A cancelled `cancel` asks the registry to cancel
//! the operation; the body runs on. After a successful body the operation
//! stays active until a compiler start it began has finished. A body that
//! ends without a result answers 400 "settings_operation_failed".
boost::asio::awaitable<platform::Result<boost::json::value>> run_settings_restart_operation(
    std::shared_ptr<HostState> host, std::string project_id, core::OperationCaller caller,
    std::shared_ptr<CancelToken> cancel,
    std::function<boost::asio::awaitable<platform::Result<boost::json::value>>()> body);

//! The two for the state that `host` names (the daemon's
//! `SettingsHost::restart_compiler` and `settings_operation`): once the
//! state is gone, "runtime_start_unavailable" and the workspace's stopping
//! code.
boost::asio::awaitable<platform::Result<void>> restart_compiler_of(std::weak_ptr<HostState> host,
                                                                   protocol::RuntimeIdentity identity);
boost::asio::awaitable<platform::Result<boost::json::value>> run_settings_restart_operation_of(
    std::weak_ptr<HostState> host, std::string project_id, core::OperationCaller caller,
    std::shared_ptr<CancelToken> cancel,
    std::function<boost::asio::awaitable<platform::Result<boost::json::value>>()> body);

}  // namespace workspace::host
