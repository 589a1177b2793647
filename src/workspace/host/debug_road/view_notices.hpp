// The view notices of a live remote-debug session: "debug." + the notice's
// name with its argument list, to the project's simulator and toolbar views
// of the session's runtime identity, while that runtime is the workspace's
// live one. Notices are handed over one at a time, in the order the session
// gave them, by one pump task per session; failures are ignored.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/array.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

#include "workspace/host/remote_debug/runtime/runtime.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct ClientsHost;

//! Notices waiting for the pump; the newest beyond this are dropped.
inline constexpr std::size_t kViewNoticeBacklog = 256;

//! The view-event sender of a session of `identity`; it holds the host
//! weakly and runs its pump on `executor` (the daemon's state thread).
remote_debug::ViewNotifier make_view_notifier(std::weak_ptr<ClientsHost> host, protocol::RuntimeIdentity identity,
                                              boost::asio::any_io_executor executor);

//! Whether a view of `kind` and `identity` gets a notice of a session of
//! `session_identity`: simulator and toolbar views of exactly that identity.
bool view_takes_notice(std::string_view kind, protocol::RuntimeIdentity const& identity,
                       protocol::RuntimeIdentity const& session_identity);

}  // namespace workspace::host
