// The engine's records of the Node child's compiler and plugin runtimes:
// their JSON forms as the event log writes them, the resource each holds in
// its project's record, and the engine's step of the node loss.
//
// Both tables are keyed by the execution scope key of the record's identity
// and move with their project (engine.hpp, `for_each_table`).
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "workspace/core/engine.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::core {

//! The failure text of runtimes that the loss of the Node child left unknown.
inline constexpr std::string_view kNodeServiceExitedReason = "node_service_exited";

//! `Runtime`: {"identity","phase","compileStatus","metadata","error"}, the
//! metadata's members sorted.
boost::json::object runtime_json(RuntimeRecord const& record);
//! `Plugin`: {"identity","plugin","phase","metadata","error"}.
boost::json::object plugin_json(RuntimeRecord const& record);

//! The resource a runtime holds in its project's record: its scope key, its
//! kind, its epoch as generation, its phase, and "node-runtime" (compiler
//! table) or "node-plugin" (plugin table) as owner.
protocol::Resource runtime_resource(RuntimeRecord const& record, bool plugin);

//! Writes the record's resource into its project's record and publishes
//! "runtime.changed" {"runtime"} or "plugin.changed" {"plugin"} there. The
//! errors of the upsert or the publication (a project without an open
//! workspace has neither).
Result<void> publish_runtime_state(Engine& engine, RuntimeRecord const& record, bool plugin);

//! The engine's step of the node loss: clears `node_available`, empties the
//! in-flight Node executions, gives every runtime that is not stopped the
//! phase unknown with the error "node_service_exited" (compiler table, then
//! plugin table), writes and publishes each, then rebuilds the stop-key set
//! and wakes the engine's waiters.
void on_node_service_exited(Engine& engine);

//! Identities of the runtimes whose phase is unknown: compiler runtimes,
//! then (unless `compiler_only`) plugin runtimes, each table in key order.
std::vector<protocol::RuntimeIdentity> unknown_runtimes(Engine const& engine, bool compiler_only);

//! The project's compiler runtime that is not stopped, if any.
std::optional<RuntimeRecord> live_compiler_runtime(Engine const& engine, std::string_view project_id);

}  // namespace workspace::core
