// The engine's records of the Node child's compiler and plugin runtimes:
// their JSON forms as the event log writes them, the resource each holds in
// its project's record, and the engine's step of the node loss.
//
// Both tables are keyed by the execution scope key of the record's identity
// and move with their project (engine.hpp, `for_each_table`).
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/core/engine.hpp"
#include "workspace/protocol/node_event.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::core {

//! The failure text of runtimes that the loss of the Node child left unknown.
inline constexpr std::string_view kNodeServiceExitedReason = "node_service_exited";

//! Codes after which a runtime's state is not known, rather than failed.
bool leaves_unknown(std::string_view code);

//! The record's metadata object, made one first when it is not.
boost::json::object& metadata_object(RuntimeRecord& record);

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

//! Which of a project's compiler runtimes may be the current one.
struct CurrentRuntimeRule {
  //! Only runtimes that are not stopped.
  bool live_only = false;
  //! Only runtimes of this checkout.
  std::optional<std::string> checkout_id;
};

//! The project's current compiler runtime: of its runtimes that `rule`
//! allows, the one with the highest epoch (as a number). The one rule for
//! every caller that asks which runtime of a project is current.
std::optional<RuntimeRecord> current_compiler_runtime(Engine const& engine, std::string_view project_id,
                                                      CurrentRuntimeRule const& rule = {});

//! The project's newest compiler runtime that is not stopped, if any.
std::optional<RuntimeRecord> live_compiler_runtime(Engine const& engine, std::string_view project_id);

// ---- events of the Node child -------------------------------------------------------

inline constexpr std::string_view kStaleEpochCode = "stale_epoch";
inline constexpr std::string_view kRequestConflictCode = "request_conflict";
inline constexpr std::string_view kInvalidEventCode = "invalid_event";
inline constexpr std::string_view kEventStreamLost = "event_stream_lost";

//! Whether an event of a runtime may be applied: none when admitted, else
//! "owner_conflict" (no record of the event's scope, or another identity),
//! "stale_epoch" (stopped; unknown unless an "exited" or "message" of an own
//! request) or "request_conflict" (not one of the workspace's requests).
std::optional<std::string_view> admit_node_event(Engine const& engine, protocol::NodeEvent const& event);

//! How a runtime's event stream broke, as the node event reader saw it.
struct StreamFailure {
  std::string module;
  std::string reason;
  std::optional<std::string> event_type;
  std::optional<std::string> code;
};

//! What marking a lost stream did.
struct LostStream {
  enum class Marked { nothing, compiler, plugin } marked = Marked::nothing;
  //! The runtime table holds the identity and the plugin table does not.
  bool runtime_owned = false;
};

//! Marks the runtime of `identity` unknown with "event_stream_lost", keeping
//! the first failure in metadata.eventStreamFailure, and publishes it:
//! "runtime.changed" {"runtime"} and, the first time only, a stderr
//! diagnostic "runtime.message"; for a plugin "plugin.changed" {"plugin"}.
//! A stopped runtime or none of that identity: nothing. The owner check's
//! and the publication's errors are given back (the record stays marked).
Result<LostStream> mark_event_stream_lost(Engine& engine, protocol::RuntimeIdentity const& identity,
                                          StreamFailure const& failure);

//! A failure text as failure records keep it: trimmed, control characters
//! other than tab and line feed dropped (DEL and U+0080-U+009F too), trimmed
//! again, at most 2,048 characters; none when nothing but white space is left.
std::optional<std::string> clean_failure_text(std::string_view text);

//! The failure record {"code","message"[,"source"]} of an event payload;
//! `default_code` when payload.error is no code of 1-128 of [A-Za-z0-9_.:-].
boost::json::object failure_record(boost::json::value const& payload, std::string_view default_code);

//! The change that a compiler runtime event of kind `event.type` makes to
//! its record; "invalid_event" for a kind compiler runtimes do not send.
//! `answers_compile_stop`: the event's request is an open "compile.stop".
Result<void> change_compiler_record(RuntimeRecord& record, protocol::NodeEvent const& event,
                                    bool answers_compile_stop);

//! The workspace event a compiler runtime event is published as:
//! "runtime.message", "runtime.channel" or "runtime.changed".
std::string_view compiler_event_name(std::string_view type);

//! {"runtime": Runtime, "event": NodeEvent}, compact.
std::string runtime_event_body(RuntimeRecord const& record, protocol::NodeEvent const& event);

}  // namespace workspace::core
