// The wire of the node road, without any I/O: how a command to the Node child
// is written and its answer judged, which module of the child a command goes
// to, how the child's per-project event stream is cut into envelopes and
// handed on to its execution already parsed, and how a module listener's
// frame of an event is written.
//
// Limits (every reader here takes bytes from the child):
// - project stream: a frame, and the bytes waiting for a frame end, at most
//   67,112,960 bytes (`kProjectFrameLimit`);
// - one event's JSON text at most 67,108,864 bytes (`kEventDataLimit`;
//   the project stream breaks only that event's execution for it);
// - JSON nesting and duplicate members as the platform parser refuses them;
// - frames are cut as every event stream is (`platform/net/sse_cut.hpp`):
//   at an empty line, a line ending in a line feed or a carriage return and
//   a line feed; a frame that arrives in many pieces is scanned once.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/net/sse_cut.hpp"
#include "workspace/protocol/node_event.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::protocol {

inline constexpr std::size_t kProjectFrameLimit = 0x4001000;
inline constexpr std::size_t kEventDataLimit = 0x4000000;

// ---- commands -------------------------------------------------------------------

//! "compile.stop" and "plugin.stop".
bool is_stop_command_kind(std::string_view kind);

//! The module a command goes to: "compiler" for "compile.*"; "plugin." and
//! the payload's text "plugin" for "plugin.*" (none without one);
//! "production" for "runtime.invoke" of a method beginning "production." or
//! "debug.compiler.", else "simulator"; "simulator" for "channel.*"; none
//! for every other kind.
std::optional<std::string> command_module(std::string_view kind, boost::json::value const& payload);

//! "/internal/workspaces/{project}/modules/{module}/executions/{epoch}/commands".
std::string command_target(std::string_view project_id, std::string_view module, std::uint64_t epoch);
//! "/internal/workspaces/{project}/events".
std::string events_target(std::string_view project_id);

//! The command body: {"requestId","kind","identity","payload"} in this
//! order, the identity in its declared order, the payload's members sorted.
std::string write_node_command(std::string_view request_id, std::string_view kind, RuntimeIdentity const& identity,
                               boost::json::value const& payload);

//! The child's answer: an object with exactly one member, "result" with a
//! 2xx status or "error" holding a text with any status. Anything else is
//! none (the outcome is unknown).
std::optional<boost::json::object> read_command_answer(unsigned status, std::string_view body);

// ---- project event stream ---------------------------------------------------------

//! The five modules an envelope may name.
bool is_envelope_module(std::string_view module);

//! One envelope of the project stream, read once: its event is handed to
//! its execution already parsed.
struct Envelope {
  RuntimeIdentity identity;
  std::string module;
  //! None when the envelope carries no event.
  std::optional<NodeEvent> event;
  //! The event's payload as the raw JSON text it arrived as; kept only for
  //! the plugin modules, whose events go on to module listeners as sent.
  std::string payload_text;
  //! The length of the event's JSON text in the frame (0 without event).
  std::size_t event_bytes = 0;
  bool end = false;
};

//! Reads the joined data of one frame as an `Envelope` (object or array of
//! four; identity, module, event (a `NodeEvent` or null) and end required,
//! other members of the object ignored). Any failure is "invalid_frame".
platform::Result<Envelope> read_envelope(std::string_view data);

//! What an envelope may not be, whatever execution it goes to:
//! "invalid_frame" for no event without end, "identity_mismatch" for an
//! event with `end` or an event of another identity; none otherwise.
std::optional<std::string_view> envelope_fault(Envelope const& envelope);

//! The module stream's frame of an event: "data: " and the `NodeEvent`
//! {"requestId","identity","type","payload"} (the payload as `payload_text`
//! when given, else written compact), then a blank line; a line break in the
//! payload text starts a second "data: " line, which a reader joins back.
std::string write_node_event_frame(NodeEvent const& event, std::string_view payload_text);

//! The "data:" values of a frame (lines beginning "data:", the rest with
//! leading Unicode white space removed), joined by "\n".
std::string frame_data(std::string_view frame);
//! The same text without a copy when the frame has one "data:" line (a view
//! into `frame`); otherwise joined into `scratch`, which the view then
//! points into.
std::string_view frame_data(std::string_view frame, std::string& scratch);

//! Cuts the project stream's body into frames (the event-stream cutter
//! with this stream's bound and refusals).
class ProjectFrameCutter {
 public:
  //! Appends a body chunk.
  void append(std::string_view chunk) { cutter_.append(chunk); }
  //! The next whole frame (without its delimiter), none when no frame end is
  //! in the buffer yet; "frame_too_large" or "invalid_frame" (not UTF-8).
  //! The view stays valid until the next call.
  platform::Result<std::optional<std::string_view>> next();
  std::size_t buffered() const { return cutter_.buffered(); }

 private:
  platform::net::SseBlockCutter cutter_{kProjectFrameLimit};
};

}  // namespace workspace::protocol
