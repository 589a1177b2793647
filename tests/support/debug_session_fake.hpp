// A remote-debug session planted in the daemon's remote-debug registry for a
// runtime identity, whose teardown the test decides: the session's clean-up
// task ends with the failure the test gives `finish` (none for a confirmed
// close), and not before. A runtime cleanup of that identity revokes the session and
// waits for that teardown, so a session never released keeps the cleanup's
// result pending. Revocations are written, in order, into a shared log.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/async_lock.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/remote_debug/session/control.hpp"

namespace test_support {

struct PlantedDebugSession {
  std::shared_ptr<workspace::host::remote_debug::RuntimeRecord> record;
  std::shared_ptr<workspace::host::remote_debug::DebugSession> session;
  //! Set it to let the session's teardown end with `*failure`.
  std::shared_ptr<platform::Latch> release = std::make_shared<platform::Latch>();
  std::shared_ptr<std::optional<std::string>> failure = std::make_shared<std::optional<std::string>>();
  //! Writes the identity's scope key into the log when the session is revoked.
  std::shared_ptr<std::stop_callback<std::function<void()>>> on_revoke;

  //! Lets the teardown end with `outcome` (none: the close is confirmed).
  void finish(std::optional<std::string> outcome) const {
    *failure = std::move(outcome);
    release->set();
  }
};

inline boost::asio::awaitable<std::optional<std::string>> planted_session_cleanup(
    std::shared_ptr<platform::Latch> release, std::shared_ptr<std::optional<std::string>> failure) {
  co_await release->wait();
  co_return *failure;
}

//! Plants the session; its teardown waits for `finish`.
inline PlantedDebugSession plant_debug_session(boost::asio::any_io_executor executor,
                                               workspace::host::HostState& host,
                                               workspace::protocol::RuntimeIdentity const& identity,
                                               std::shared_ptr<std::vector<std::string>> revoked_log = nullptr) {
  namespace rd = workspace::host::remote_debug;
  PlantedDebugSession planted;
  planted.record = std::make_shared<rd::RuntimeRecord>();
  planted.record->identity = identity;
  planted.record->key = rd::runtime_key(identity);
  planted.session = std::make_shared<rd::DebugSession>();
  planted.session->cleanup = platform::TaskHandle<std::optional<std::string>>::spawn(
      executor, planted_session_cleanup(planted.release, planted.failure));
  planted.record->session = planted.session;
  host.remote_debug.project_entry(identity.project_id)->records[planted.record->key] = planted.record;
  if (revoked_log) {
    auto key = workspace::protocol::execution_scope_key(identity);
    planted.on_revoke = std::make_shared<std::stop_callback<std::function<void()>>>(
        planted.session->lease_token.get_token(),
        std::function<void()>([revoked_log, key] { revoked_log->push_back(key); }));
  }
  return planted;
}

}  // namespace test_support
