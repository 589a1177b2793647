// Start of the IDE's Node.js runtime child: the path check, the command
// (program = executable, one argument = modulePath, a process group of its
// own, output to /dev/null, the token variables and NODE_OPTIONS removed from
// its environment), the one bootstrap line written to its standard input,
// and the hand-over of the running child to its supervision task
// (node_service.hpp). The daemon does not wait for the child to read the
// line: the start is complete once the line is in the pipe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "workspace/host/common/config.hpp"
#include "workspace/host/node/node_service.hpp"

namespace workspace::host {

struct HostState;

//! The bootstrap line's JSON (no line feed): members in ascending byte order,
//! "httpTransport" true, the runtime token (never the bootstrap token), and
//! absent optional members written as null.
std::string node_bootstrap_json(NodeRuntimeConfig const& runtime, std::string const& endpoint,
                                std::string const& instance_id);

//! How the child is started: [executable, modulePath], standard input a
//! pipe, output and error to /dev/null, the seven token variables and
//! NODE_OPTIONS removed, ELECTRON_RUN_AS_NODE=1 when `run_as_node`, killed
//! with its group when the daemon lets go of it.
platform::process::SpawnOptions node_spawn_options(NodeRuntimeConfig const& runtime);

//! Starts the child, writes its bootstrap line and spawns
//! `supervise_node_service`. Errors: "invalid_node_path" (nothing started),
//! the spawn error, "node_bootstrap_pipe_missing", or the write error (the
//! child is killed and reaped first).
boost::asio::awaitable<platform::Result<NodeOwner>> start_node_runtime(NodeRuntimeConfig runtime,
                                                                       std::string endpoint,
                                                                       std::string instance_id,
                                                                       std::shared_ptr<HostState> host,
                                                                       NodeServiceTimings timings = {});

}  // namespace workspace::host
