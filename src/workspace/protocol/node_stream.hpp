// The wire of the node road, without any I/O: how a command to the Node child
// is written and its answer judged, which module of the child a command goes
// to, how the child's per-project event stream is cut into envelopes and
// handed on as frame text, and how one execution's frames are read back into
// events.
//
// Limits (every reader here takes bytes from the child):
// - project stream: a frame, and the bytes waiting for a frame end, at most
//   67,112,960 bytes (`kProjectFrameLimit`);
// - execution stream: a frame at most 67,108,928 bytes, the data of one
//   event at most 67,108,864 bytes;
// - JSON nesting and duplicate members as the platform parser refuses them;
// - frame ends are searched from 3 bytes before the end of the previous
//   search, so a frame that arrives in many pieces is scanned once.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "workspace/protocol/node_event.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::protocol {

inline constexpr std::size_t kProjectFrameLimit = 0x4001000;
inline constexpr std::size_t kExecutionFrameLimit = 0x4000040;
inline constexpr std::size_t kEventDataLimit = 0x4000000;
//! What an execution's queue carries after its "end" envelope.
inline constexpr std::string_view kEndChunk = "event: end\ndata: {\"reason\":\"closed\"}\n\n";

// ---- commands -------------------------------------------------------------------

//! "compile.stop" and "plugin.stop".
bool is_stop_command_kind(std::string_view kind);

//! The module a command goes to: "compiler" for "compile.*"; "plugin." and
//! the payload's text "plugin" for "plugin.*" (none without one);
//! "production" for "runtime.invoke" of a method beginning "production." or
//! "debug.compiler.", else "simulator"; "simulator" for "channel.*"; none
//! for every other kind.
std::optional<std::string> command_module(std::string_view kind, boost::json::value const& payload);

//! One path segment: ASCII letters, digits and "-_.~" kept, every other
//! byte "%XX" with upper-case digits.
std::string encode_path_segment(std::string_view text);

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

//! One envelope of the project stream, with its event already written as
//! the frame text its execution reads.
struct Envelope {
  RuntimeIdentity identity;
  std::string module;
  //! The event's identity; none when the envelope carries no event.
  std::optional<RuntimeIdentity> event_identity;
  //! "data: <NodeEvent>\n\n" (one data line per line of the text), the
  //! event's payload as the raw JSON text it arrived as; empty without event.
  std::string event_frame;
  bool end = false;
};

//! Reads the joined data of one frame as an `Envelope` (object or array of
//! four; identity, module, event (a `NodeEvent` or null) and end required,
//! other members of the object ignored). Any failure is "invalid_frame".
platform::Result<Envelope> read_envelope(std::string_view data);

//! The chunk an envelope puts into its execution's queue: the end chunk for
//! an envelope without event and `end` true; the event's frame otherwise.
//! "invalid_frame" for no event without end, "identity_mismatch" for an
//! event with `end` or an event of another identity.
platform::Result<std::string> envelope_chunk(Envelope const& envelope);

//! The "data:" values of a frame (lines beginning "data:", the rest with
//! leading Unicode white space removed), joined by "\n".
std::string frame_data(std::string_view frame);

//! Cuts the project stream's body into frames.
class ProjectFrameCutter {
 public:
  //! Appends a body chunk.
  void append(std::string_view chunk) { buffer_.append(chunk); }
  //! The next whole frame (without its delimiter), none when no frame end is
  //! in the buffer yet; "frame_too_large" or "invalid_frame" (not UTF-8).
  //! The view stays valid until the next call.
  platform::Result<std::optional<std::string_view>> next();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  //! Where the unread bytes begin; compacted lazily.
  std::size_t start_ = 0;
  //! Bytes after `start_` already searched for a frame end.
  std::size_t searched_ = 0;
};

// ---- execution stream -------------------------------------------------------------

//! What one chunk of an execution's queue yielded: the events in order, then
//! the error that ended the stream, if one did (the events before it stand).
struct ExecutionFeed {
  std::vector<NodeEvent> events;
  std::optional<std::string> error;
  //! The type of the event that caused `error`, when an event did.
  std::optional<std::string> error_event_type;
};

//! The frame grammar of one execution: frames of "event:"/"data:" lines,
//! "message"/"node" events carrying a `NodeEvent`, one "end" frame, and the
//! order rules (nothing after a terminal event, nothing after the end, the
//! entry's identity only).
class ExecutionFrameReader {
 public:
  ExecutionFrameReader(RuntimeIdentity identity, std::string module)
      : identity_(std::move(identity)), module_(std::move(module)) {}

  //! Feeds one chunk. After an error the reader takes nothing more.
  ExecutionFeed feed(std::string_view chunk);
  //! The queue closed: none after an "end" frame with nothing left over,
  //! else "trailing_partial_frame" or "unexpected_eof".
  std::optional<std::string> finish() const;
  //! An "end" frame was read and nothing is left over: the stream is done.
  bool complete() const { return ended_ && buffer_.size() == start_; }
  bool ended() const { return ended_; }

 private:
  //! One frame's event into `out`; an error code otherwise.
  std::optional<std::string> take_frame(std::string_view frame, ExecutionFeed& out);

  RuntimeIdentity identity_;
  std::string module_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t searched_ = 0;
  bool ended_ = false;
  bool terminal_ = false;
  bool failed_ = false;
};

}  // namespace workspace::protocol
