// Applying what the Node child reports about its runtimes to the workspaces:
// a lost event stream marks its runtime and cleans it up, and each compiler
// runtime event changes the runtime record, keeps the compiler log status in
// step, is published to the workspace's event log, and ends or detaches what
// depended on the runtime. The node event reader calls in here; nothing here
// reads the wire. The record changes themselves live in the engine
// (workspace/core/runtimes.hpp); this layer takes the locks in the order the
// registry asks for and runs the follow-ups after they are given back.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "platform/error.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/protocol/node_event.hpp"

namespace workspace::host {

struct HostState;

//! A runtime's event stream ended abnormally: under the project's workspace
//! access the runtime is marked lost and published; afterwards a runtime of
//! the runtime table is cleaned up (started, or joined, and waited for),
//! any other has its toolbar sessions released. A stopped runtime, one of
//! another identity, or a failed owner check or publication: nothing more.
boost::asio::awaitable<void> handle_lost_event_stream(std::shared_ptr<HostState> host, std::string project_id,
                                                      protocol::RuntimeIdentity identity, core::StreamFailure failure);

//! Applies one event of a compiler runtime. Errors: the admission's
//! ("owner_conflict", "stale_epoch", "request_conflict"), "invalid_event",
//! the owner check's and the publication's, and those of the plugin event
//! handling for events of plugin runtimes. The caller must not hold a
//! workspace access.
boost::asio::awaitable<platform::Result<void>> apply_compiler_event(std::shared_ptr<HostState> host,
                                                                    protocol::NodeEvent event);

}  // namespace workspace::host
