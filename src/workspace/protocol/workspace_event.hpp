// The bodies of workspace events, in the six shapes a project's event log
// carries: a runtime's event, a runtime's state, a plugin's event, a
// plugin's state, the start of a stop plan, and any other value as it is.
//
// Publishers hand the engine a body as JSON text; the log reads it into the
// shape its kind names and writes it back, so every event reaches a window
// in one form whoever published it: the shapes' members in the order given
// here, and every free value (a shape of its own, "metadata", a node event's
// "payload") with the members of each object in ascending byte order.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "workspace/protocol/node_event.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::protocol {

//! A compiler runtime as events carry it.
struct Runtime {
  RuntimeIdentity identity;
  ResourcePhase phase = ResourcePhase::starting;
  std::string compile_status;
  boost::json::value metadata = nullptr;
  std::optional<std::string> error;
};

//! A plugin runtime as events carry it.
struct Plugin {
  RuntimeIdentity identity;
  std::string plugin;
  ResourcePhase phase = ResourcePhase::starting;
  boost::json::value metadata = nullptr;
  std::optional<std::string> error;
};

//! "runtime.message", "runtime.result", "runtime.channel".
struct RuntimeEventPayload {
  Runtime runtime;
  NodeEvent event;
};

//! "runtime.changed".
struct RuntimeStatePayload {
  Runtime runtime;
};

//! "plugin.event". Absent members are written as null.
struct PluginEventPayload {
  std::string resource_id;
  std::string plugin;
  boost::json::value lease_id = nullptr;
  boost::json::value event = nullptr;
  boost::json::value payload = nullptr;
  std::optional<std::string> state;
  boost::json::value exit = nullptr;
};

//! "plugin.changed".
struct PluginStatePayload {
  Plugin plugin;
};

//! "stop.started".
struct StopStartedPayload {
  std::string plan_id;
};

//! Written without a tag. The last alternative is a free value: any event
//! of another kind, or a body that does not have its kind's shape.
using WorkspaceEventPayload = std::variant<RuntimeEventPayload, RuntimeStatePayload, PluginEventPayload,
                                           PluginStatePayload, StopStartedPayload, boost::json::value>;

//! {"identity","phase","compileStatus","metadata","error"}.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, Runtime const& runtime);
//! {"identity","plugin","phase","metadata","error"}.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, Plugin const& plugin);
//! The chosen shape's members in their order; a free value sorted. (Not a
//! `value_from` conversion: Boost converts a variant itself, and would take
//! the free value as it is.)
boost::json::value write_workspace_event_payload(WorkspaceEventPayload payload);

//! The body of an event of kind `kind` in its shape. The runtime kinds
//! ("runtime.*") carry a runtime's event or its state, the plugin kinds
//! ("plugin.event", "plugin.changed") a plugin's event or its state,
//! "stop.started" its plan; every other kind a free value. Never fails: a
//! body that lacks a member of such a shape, has one of the wrong type or
//! one the shape does not name is kept whole as a free value.
WorkspaceEventPayload read_workspace_event_payload(std::string_view kind, boost::json::value body);

//! The body read into its shape and written again: the form the log keeps
//! and the event stream writes.
boost::json::value workspace_event_body(std::string_view kind, boost::json::value body);

}  // namespace workspace::protocol
