// What the Node child reports about its runtimes, as read from one frame of
// its text/event-stream connections: the `NodeEvent` record, the runtime
// identity inside it, how frames and their lines are cut, and the labels the
// reader's diagnostics name event kinds by.
//
// Limits: a frame is read whole by the caller; nesting and duplicate members
// are refused by the JSON parser (platform/json.hpp); nothing here allocates
// more than the frame's own size.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::protocol {

struct NodeEvent {
  std::string request_id;
  RuntimeIdentity identity;
  //! The kind as sent ("started", "ready", ... or any other text).
  std::string type;
  boost::json::value payload;
  friend bool operator==(NodeEvent const&, NodeEvent const&) = default;
};

//! {"requestId","identity","type","payload"}, the payload's members sorted.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, NodeEvent const& event);
//! The same, moving the event's values (its payload may be large).
boost::json::value node_event_value(NodeEvent event);

//! An object or the four values as an array; all four members required, none
//! other allowed ("missing field", "unknown field" with the member's name).
platform::Result<NodeEvent> read_node_event(boost::json::value const& value);
//! The frame's text parsed first (a repeated member is "duplicate field").
platform::Result<NodeEvent> read_node_event(std::string_view frame);

//! Object or array form; the five members required, others ignored; the
//! epoch an unsigned 64-bit number.
platform::Result<RuntimeIdentity> read_runtime_identity(boost::json::value const& value);
platform::Result<RuntimeIdentity> read_runtime_identity(std::string_view frame);
//! The same reader, for records that hold an identity as a member.
platform::Result<RuntimeIdentity> tag_invoke(platform::json::decode_tag<RuntimeIdentity>,
                                             boost::json::value const& value);

//! "started", "ready", "message", "channel.data", "build.failed",
//! "build.succeeded", "failed", "exited" or "result" as they stand; anything
//! else "unsupported".
std::string_view event_kind_label(std::string_view type);

}  // namespace workspace::protocol
